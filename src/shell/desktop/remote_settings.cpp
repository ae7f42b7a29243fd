/*
 * Turns what a person types or pastes for a remote server into checked values, and moves those
 * values between memory, a JSON file in the data folder and the token's store. The validators all
 * begin with trim_white_space, which decodes UTF-8 scalar by scalar, and return either the
 * normalised value or a sentence ready to show. Nothing is cached: each read goes back to the disk
 * or the keychain, so a save is visible to the next read. The address check only records whether
 * https was used; whether plain http is acceptable is a separate question answered by
 * plain_http_allowed.
 */
#include "shell/desktop/remote_settings.h"

#include "api/remote/policy.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "net/web_url.h"
#include "store/atomic.h"
#include "store/jsonio.h"

#include <boost/asio/ip/address.hpp>

#include <system_error>

namespace corvanel::shell::desktop {
namespace {

// The settings file and the token file are small; anything past this is not ours.
constexpr std::size_t kRemoteFileLimit = 64 * 1024;

// One UTF-8 scalar at `i`: its code point and length (a stray byte is U+FFFD of length 1).
std::pair<char32_t, std::size_t> remote_scalar_at(std::string_view text, std::size_t i) {
  // The caller must pass `i` below text.size(), because the lead byte is read before any length
  // check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto lead = byte(0);
  // The lead byte alone picks the length; 0 marks a continuation byte (0x80 to 0xBF), which can't
  // start a scalar.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // This test has to come before the loop below, which reads up to i + n - 1. A sequence cut off
  // by the end of the text counts as one stray byte, so callers still advance and their loops end.
  if (n == 0 || i + n > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(k) & 0xC0) != 0x80) return {0xFFFD, 1};
  if (n == 1) return {lead, 1};
  if (n == 2) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  // For example, the bytes E2 80 A8 give 0x2000 | 0x000 | 0x28 = U+2028 with length 3.
  if (n == 3) return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                (byte(3) & 0x3F)),
          4};
}

// Takes decoded code points, not bytes: U+0085 and U+00A0 take two bytes in UTF-8, and their
// second bytes also occur inside ordinary letters.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Folds every failure of the read into "nothing", so callers can't tell a missing file from one
// that could not be read.
std::optional<std::string> read_small_remote_file(const std::filesystem::path& file) {
  auto text = store::detail::read_file(file, kRemoteFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A file-system failure without the path, for the logs and the sentences built on it.
std::string remote_io_reason(const store::StoreError& error) { return error.cause_text(); }

std::string secret_reason(const store::secrets::SecretError& error) { return error.text(); }

}  // namespace

// Scans forwards only, since scalars are decoded from their lead byte. For "  a b " the first loop
// stops at begin = 2; the second moves `end` to 3 after "a", leaves it there for the inner space,
// and moves it to 5 after "b", giving "a b". Text that is all white space leaves `end` equal to
// `begin` and gives an empty string.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = remote_scalar_at(text, begin);
    if (!is_unicode_white_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;  // just past the last scalar that is not white space
  for (std::size_t i = begin; i < text.size();) {
    auto [c, n] = remote_scalar_at(text, i);
    i += n;
    if (!is_unicode_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string remote_config_text(const RemoteConfig& config) {
  Json record = Json::object();
  record["url"] = config.url;
  record["deviceName"] = config.device_name;
  record["active"] = config.active;
  return base::encode_json_pretty(record);
}

// Checks the JSON shape only; the address and name rules of the validators are not applied here.
// `url` and `deviceName` are required, while a missing `active` keeps its default of false.
std::expected<RemoteConfig, std::string> parse_remote_config(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("the settings are not a JSON object");
  RemoteConfig config;
  const Json* url = find_member(*parsed, "url");
  if (url == nullptr || !url->is_string()) return std::unexpected("`url` must be a string");
  const Json* name = find_member(*parsed, "deviceName");
  if (name == nullptr || !name->is_string()) return std::unexpected("`deviceName` must be a string");
  config.url = url->get<std::string>();
  config.device_name = name->get<std::string>();
  if (const Json* active = find_member(*parsed, "active")) {
    if (!active->is_boolean()) return std::unexpected("`active` must be a boolean");
    config.active = active->get<bool>();
  }
  return config;
}

std::optional<RemoteConfig> read_remote_config(const std::filesystem::path& data_dir) {
  auto text = read_small_remote_file(data_dir / kRemoteConfigFile);
  if (!text) return std::nullopt;
  auto config = parse_remote_config(*text);
  // Damaged settings are treated like absent ones, so the caller sees one "no remote server" case;
  // the warning is the only trace of the difference.
  if (!config) {
    log::warn(kRemoteLog, "remote-server.json is unreadable; running locally error={}", config.error());
    return std::nullopt;
  }
  return std::move(*config);
}

std::expected<void, std::string> write_remote_config(const std::filesystem::path& data_dir,
                                                     const RemoteConfig& config) {
  auto written = store::write_file_atomic(data_dir / kRemoteConfigFile, remote_config_text(config));
  if (!written) return std::unexpected(remote_io_reason(written.error()));
  return {};
}

std::expected<ServerAddress, std::string> validate_server_address(std::string_view typed) {
  const auto trimmed = trim_white_space(typed);
  if (trimmed.empty()) return std::unexpected("Enter the server's address.");
  auto url = net::WebUrl::parse(trimmed);
  if (!url) return std::unexpected("That isn't a web address \u2014 it should look like https://host:port.");
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected("The address must start with http:// or https://.");
  if (!url->username().empty() || !url->password().empty())
    return std::unexpected("Leave names and passwords out of the address \u2014 the device token is the credential.");
  // The serialised form keeps a bare "?" or "#"; neither can stand anywhere else in it.
  if (url->href().find_first_of("?#") != std::string::npos)
    return std::unexpected("The address can't contain ? or # parts.");
  if (url->hostname().empty()) return std::unexpected("The address needs a host name.");
  ServerAddress address;
  address.base = url->href();
  while (!address.base.empty() && address.base.back() == '/') address.base.pop_back();
  // The brackets of an IPv6 host belong to URL syntax, and make_address in plain_http_allowed
  // doesn't accept them. "[fd00::1]" has 9 characters, so substr(1, 7) leaves "fd00::1".
  address.host = std::string(url->hostname());
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  address.https = url->scheme() == "https";
  return address;
}

// Works on a normalised copy: trailing dots dropped and ASCII letters lowered, so "LocalHost."
// compares equal to "localhost".
bool plain_http_allowed(std::string_view host) {
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(name, ec);
  // For an IP literal this answer is final; the name rules below apply only to text that doesn't
  // parse as an address.
  if (!ec) return api::remote::is_private_address(ip);
  if (name == "localhost") return true;
  // The strict size test refuses the bare suffix: ".ts.net" is 7 characters and fails, "a.ts.net"
  // is 8 and passes. The suffix's own leading dot keeps "xts.net" out.
  return name.size() > kTailnetSuffix.size() && name.ends_with(kTailnetSuffix);
}

std::expected<std::string, std::string> validate_device_name(std::string_view typed) {
  auto name = trim_white_space(typed);
  if (name.empty()) return std::unexpected("Enter the device name the token was issued for.");
  // The limit counts scalars, not bytes: 64 two-byte letters make 128 bytes and still pass. The
  // loop returns at the 65th, so longer input is not scanned to its end.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, n] = remote_scalar_at(name, i);
    i += n;
    ++characters;
    if (characters > 64 || is_control_character(c))
      return std::unexpected("The device name must be 64 characters or fewer, on one line.");
  }
  return name;
}

std::expected<std::string, std::string> validate_device_token(std::string_view pasted) {
  auto token = trim_white_space(pasted);
  // Unlike the device name, the length here is in bytes. A wrong length makes `clean` false at
  // once, and the loop below is then skipped.
  bool clean = token.size() >= 16 && token.size() <= 512;
  for (std::size_t i = 0; clean && i < token.size();) {
    auto [c, n] = remote_scalar_at(token, i);
    i += n;
    if (is_unicode_white_space(c) || is_control_character(c)) clean = false;
  }
  if (!clean) return std::unexpected("That doesn't look like a device token \u2014 paste the whole token, with no spaces.");
  return token;
}

std::optional<std::string> read_device_token(const DeviceTokenStore& store) {
  // A configured keychain is the sole source: when it fails or holds no token, the file is not
  // consulted.
  if (store.keychain) {
    auto value = store::secrets::read_app_secret(store.keychain, kDeviceTokenAccount);
    if (!value) {
      log::warn(kRemoteLog, "the device token could not be read from the keychain reason={}", secret_reason(value.error()));
      return std::nullopt;
    }
    // The outer result says whether the read worked, the inner optional whether an entry exists.
    // An empty entry counts as no token.
    if (!*value || (*value)->empty()) return std::nullopt;
    return **value;
  }
  auto text = read_small_remote_file(store.data_dir / kDeviceTokenFile);
  if (!text) return std::nullopt;
  // Trimming lets a token file that ends in a newline still give the bare token.
  auto token = trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

std::expected<void, std::string> save_device_token(const DeviceTokenStore& store, std::string_view token) {
  // A keychain failure ends the save with an error and never falls back to the token file. Too
  // large a token gets its own sentence, because unlocking and trying again would not help with
  // that.
  if (store.keychain) {
    auto saved = store::secrets::write_app_secret_verified(store.keychain, kDeviceTokenAccount, token);
    if (saved) return {};
    log::warn(kRemoteLog, "the device token could not be saved to the keychain reason={}", secret_reason(saved.error()));
    if (saved.error().is<store::secrets::SecretError::TooLarge>())
      return std::unexpected("That token is too long for the system keychain.");
    return std::unexpected("The system keychain refused the token \u2014 unlock it and try again.");
  }
  auto written = store::write_file_atomic(store.data_dir / kDeviceTokenFile, token, store::FileMode::secret);
  if (written) return {};
  log::warn(kRemoteLog, "the device token file could not be written error={}", remote_io_reason(written.error()));
  return std::unexpected("The token couldn't be saved.");
}

void remove_device_token(const DeviceTokenStore& store) {
  // A failed keychain removal is only logged, so the file below is still removed. The file goes
  // even when a keychain is in use, which clears one left from a time without it.
  if (store.keychain) {
    if (auto removed = store::secrets::delete_app_secret(store.keychain, kDeviceTokenAccount); !removed)
      log::warn(kRemoteLog, "the device token could not be removed from the keychain reason={}",
                secret_reason(removed.error()));
  }
  // Flushed out of its folder: a forgotten token does not come back after a power loss.
  (void)store::remove_file_durable(store.data_dir / kDeviceTokenFile);
}

}  // namespace corvanel::shell::desktop
