#pragma once
// The three small settings files of the extra listeners, as records:
//   kb-mcp.json          KbRecord      the knowledge-base MCP integration
//   remote-listener.json ServerRecord  the remote listener's address and start policy
//   remote-devices.json  DevicesFile   the paired remote devices (hashes of their tokens only)
//
// Reading is strict: one JSON value (an object, or an array of the values in key order),
// nothing but white space after it, no key twice in one object, every value of its type;
// keys a record does not name are skipped and never written back. Writers produce indented
// JSON (two spaces per level, no final line feed) and replace the file atomically.
#include "store/atomic.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

struct KbRecord {
  bool enabled = false;
  std::optional<std::uint16_t> port;  // written only when set
  std::optional<std::string> token;   // written only when set (no credential store)
};

struct ServerRecord {
  bool autostart = false;
  std::string host = "0.0.0.0";
  std::uint16_t port = 8700;
};

struct DeviceRecord {
  std::string name;
  std::string token_sha256;                 // 64 lower-case hex digits
  std::string created_at;                   // timestamp text
  std::optional<std::string> last_seen_at;  // written as null when unset
};

struct DevicesFile {
  std::vector<DeviceRecord> devices;
  // Names of devices whose removal is in the file but whose folder flush failed (a power loss
  // may bring them back): a retry once the disk works is told that the revocation holds now.
  // Written as "revokedUnflushed" only when not empty; at most kMostUnflushedRevocations.
  std::vector<std::string> revoked_unflushed;
};
inline constexpr std::size_t kMostUnflushedRevocations = 32;

// Parsing fails with a Corrupt error (no path) whose reason names the problem.
[[nodiscard]] std::expected<KbRecord, StoreError> parse_kb_record(std::string_view text);
[[nodiscard]] std::expected<ServerRecord, StoreError> parse_server_record(std::string_view text);
[[nodiscard]] std::expected<DevicesFile, StoreError> parse_devices_file(std::string_view text);

std::string kb_record_text(const KbRecord& record);
std::string server_record_text(const ServerRecord& record);
std::string devices_file_text(const DevicesFile& file);

// Missing, unreadable or malformed files read as the defaults, silently.
KbRecord read_kb_record(const std::filesystem::path& path);
// The same telling a failure apart: a missing file is the defaults; a read failure is an Io
// error at the path, content that does not parse a Corrupt one.
[[nodiscard]] std::expected<KbRecord, StoreError> read_kb_record_strict(const std::filesystem::path& path);
// For a writer, which must not replace what it could not read (without a keychain the file
// holds the token): a missing file is the defaults; content that does not parse is moved aside
// ("kb-mcp.json.corrupt-<time>", logged) and reads as the defaults; a read failure, or a
// damaged file that cannot be moved, is an Io error at the path.
[[nodiscard]] std::expected<KbRecord, StoreError> read_kb_record_for_change(const std::filesystem::path& path);
ServerRecord read_server_record(const std::filesystem::path& path);

// kb-mcp.json may hold the bearer token, so it is always written 0600.
[[nodiscard]] std::expected<void, StoreError> save_kb_record(const std::filesystem::path& path, const KbRecord& record);
[[nodiscard]] std::expected<void, StoreError> save_server_record(const std::filesystem::path& path,
                                                                 const ServerRecord& record);

// A missing device file is an empty list; any other read failure answers the system's text,
// a malformed file the parser's message.
[[nodiscard]] std::expected<DevicesFile, StoreError> read_devices_file(const std::filesystem::path& path);
// Written 0600: the hashes are what a token is checked against. Answers whether the write is
// known to outlast a power loss (a revocation is told as done only then).
[[nodiscard]] std::expected<Durability, StoreError> save_devices_file(const std::filesystem::path& path,
                                                                      const DevicesFile& file);

}  // namespace corvanel::store
