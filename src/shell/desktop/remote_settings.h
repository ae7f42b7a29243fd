#pragma once
// What remote mode keeps and how it checks what the learner types: the saved server
// (remote-server.json in the data folder), the device token (the system keychain, or the file
// remote-device-token when the machine has none; never both from one save), the checks of
// the address, the device name and the token with their sentences, and where plain http
// may go. Everything here is synchronous and does its file and keychain work on the caller's
// thread; failures are values (a sentence for the page, or nothing read).
//
//   auto address = validate_server_address("  HTTPS://192.168.1.20:8700/ ");
//   address->base -> "https://192.168.1.20:8700"   address->host -> "192.168.1.20"
//   plain_http_allowed("fd00::1") -> true          plain_http_allowed("example.com") -> false
#include "store/secrets/secret_backend.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

inline constexpr std::string_view kRemoteLog = "corvanel_shell::remote";
inline constexpr std::string_view kRemoteConfigFile = "remote-server.json";
inline constexpr std::string_view kDeviceTokenFile = "remote-device-token";
inline constexpr std::string_view kDeviceTokenAccount = "remote-client/device-token";
// The names the Tailscale VPN gives its devices end with this.
inline constexpr std::string_view kTailnetSuffix = ".ts.net";

inline constexpr std::string_view kPlainHttpRefusal =
    "Plain http:// is only allowed to a private IP address (home or office LAN, Tailscale), localhost, or a name "
    "under .ts.net. Use https:// for this server.";
inline constexpr std::string_view kSettingsNotSaved = "The server settings couldn't be saved.";
inline constexpr std::string_view kSaveTokenFirst = "Save the device token first.";

struct RemoteConfig {
  std::string url;
  std::string device_name;
  bool active = false;
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// The file's text: pretty JSON, two spaces, keys url, deviceName, active, no final newline.
std::string remote_config_text(const RemoteConfig& config);
// Only the known keys are read; a duplicate key, a wrong type or trailing text fails.
std::expected<RemoteConfig, std::string> parse_remote_config(std::string_view text);

// Missing or unreadable: nothing, silently; unparsable: nothing and a warning.
std::optional<RemoteConfig> read_remote_config(const std::filesystem::path& data_dir);
// Replaces the file atomically; the error is the file system's reason.
std::expected<void, std::string> write_remote_config(const std::filesystem::path& data_dir,
                                                     const RemoteConfig& config);

struct ServerAddress {
  std::string base;  // serialised, trailing "/" removed: the prefix of every request path
  std::string host;  // IPv6 without its brackets
  bool https = false;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

std::expected<ServerAddress, std::string> validate_server_address(std::string_view typed);
// Only asked for http addresses: private IP addresses, localhost and names under the tailnet.
bool plain_http_allowed(std::string_view host);
// The trimmed name (at most 64 characters, one line), or the sentence.
std::expected<std::string, std::string> validate_device_name(std::string_view typed);
// The trimmed token (16..512 bytes, no white space or control characters), or the sentence.
std::expected<std::string, std::string> validate_device_token(std::string_view pasted);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

// Where the device token lives: the keychain when the machine has one, else the data folder.
struct DeviceTokenStore {
  std::filesystem::path data_dir;
  store::secrets::SecretStore keychain;  // null: no usable keychain
};

// The shell's own state once the data folder and the keychain are known.
struct ShellDataState {
  std::filesystem::path data_dir;
  DeviceTokenStore tokens;
};

std::optional<std::string> read_device_token(const DeviceTokenStore& store);
// `token` is already checked by validate_device_token.
std::expected<void, std::string> save_device_token(const DeviceTokenStore& store, std::string_view token);
// Removes both places; failures are logged (keychain) or ignored (file).
void remove_device_token(const DeviceTokenStore& store);

}  // namespace corvanel::shell::desktop
