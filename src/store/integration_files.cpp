/*
 * Turns the text of three small JSON files into checked records and back. Reading goes through one
 * path: a size-capped read, a simdjson parse, a duplicate-key search over the whole document, then
 * a per-record builder that picks fields by name or position and checks their types. Builders
 * report plain text reasons, which become Corrupt errors without a path; the file-level readers
 * add the path or fall back to defaults. Writing builds a separate Json value and replaces the
 * file atomically.
 */
#include "store/integration_files.h"

#include "base/json.h"
#include "store/jsonio.h"

#include <simdjson.h>

#include <array>
#include <unordered_set>

namespace corvanel::store {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// These files are a few hundred bytes; anything near this size is not ours.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Copies out of the result, which a range-for would otherwise leave dangling.
simdjson::dom::object as_object(element value) { return value.get_object().value_unsafe(); }
// The unchecked access is valid only after is_array() has held, which each caller tests first.
simdjson::dom::array as_array(element value) { return value.get_array().value_unsafe(); }

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Searches depth first with a fresh set for each object, so a key may recur at different levels:
// {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} is reported. Values under keys that no record
// names are searched too.
std::optional<std::string> find_duplicate_key(element value) {
  if (value.is_object()) {
    std::unordered_set<std::string_view> seen;
    for (auto field : as_object(value)) {
      if (!seen.insert(field.key).second) return "duplicate key " + quoted(field.key);
      if (auto dup = find_duplicate_key(field.value)) return dup;
    }
  } else if (value.is_array()) {
    for (auto item : as_array(value)) {
      if (auto dup = find_duplicate_key(item)) return dup;
    }
  }
  return std::nullopt;
}

// The values of a record's keys, taken from an object (by name) or from an array (by
// position); keys the record does not name are skipped.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::optional<element>, N>, std::string> record_fields(
    element value, const std::array<std::string_view, N>& names) {
  // An empty slot means the key was absent. A JSON null fills its slot with a null element, so the
  // field helpers can treat the two differently.
  std::array<std::optional<element>, N> fields;
  if (value.is_object()) {
    for (auto field : as_object(value)) {
      for (std::size_t i = 0; i < N; ++i) {
        // A repeated key would silently overwrite the earlier value here; parse_document has
        // already refused such documents.
        if (field.key == names[i]) fields[i] = field.value;
      }
    }
    return fields;
  }
  if (value.is_array()) {
    std::size_t i = 0;
    for (auto item : as_array(value)) {
      // A shorter array leaves the remaining slots empty, a longer one is refused. With three
      // names, [true, 8700] fills the first two and a fourth value is an error.
      if (i == N) return std::unexpected("too many values: the record has " + std::to_string(N));
      fields[i++] = item;
    }
    return fields;
  }
  return std::unexpected(std::string("expected a JSON object"));
}

std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid value for " + quoted(key) + ": expected " + std::string(expected);
}

// Only an absent value takes the fallback; an explicit null is a type error.
[[nodiscard]] std::expected<bool, std::string> bool_field(std::optional<element> v, std::string_view key,
                                                          bool fallback) {
  if (!v) return fallback;
  if (!v->is_bool()) return std::unexpected(wrong_type(key, "a boolean"));
  return v->get_bool().value_unsafe();
}

// simdjson gives integers that fit a signed 64-bit value the type INT64, so larger ones and
// decimals such as 8700.0 are refused by type alone. Of the rest, 0 and 65535 pass, while -1 and
// 65536 do not.
[[nodiscard]] std::expected<std::uint16_t, std::string> port_value(element v, std::string_view key) {
  if (v.type() == element_type::INT64) {
    auto n = v.get_int64().value_unsafe();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return std::unexpected(wrong_type(key, "an integer from 0 to 65535"));
}

[[nodiscard]] std::expected<std::string, std::string> string_value(element v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(wrong_type(key, "a string"));
  // The parser's view points into its own document, so the text is copied to outlive it.
  return std::string(v.get_string().value_unsafe());
}

[[nodiscard]] std::expected<std::string, std::string> required_string(std::optional<element> v, std::string_view key) {
  if (!v) return std::unexpected("missing key " + quoted(key));
  return string_value(*v, key);
}

// Absent and null both read as "not set".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(std::optional<element> v,
                                                                                     std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = string_value(*v, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Runs the steps shared by the three parsers and turns each failure into a Corrupt error with an
// empty path. The parser owns the memory behind every element and is destroyed on return, so build
// must give back a record that holds its own copies.
template <class Record, class Build>
[[nodiscard]] std::expected<Record, StoreError> parse_document(std::string_view text, Build build) {
  auto refused = [](std::string reason) { return std::unexpected(StoreError::corrupt({}, std::move(reason))); };
  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input, so the text is copied into a buffer with
  // the padding it needs.
  simdjson::padded_string padded(text);
  auto doc = parser.parse(padded);
  if (doc.error()) return refused(std::string(simdjson::error_message(doc.error())));
  // This has to precede build, which would otherwise keep the last of two equal keys without
  // notice.
  if (auto dup = find_duplicate_key(doc.value_unsafe())) return refused(std::move(*dup));
  std::expected<Record, std::string> built = build(doc.value_unsafe());
  if (!built) return refused(std::move(built.error()));
  return std::move(*built);
}

// The first three fields are required and may not be null; only the last may be absent or null. In
// array form, three strings are therefore a complete device.
[[nodiscard]] std::expected<DeviceRecord, std::string> device_record(element value) {
  static constexpr std::array<std::string_view, 4> names{"name", "tokenSha256", "createdAt", "lastSeenAt"};
  auto f = record_fields(value, names);
  if (!f) return std::unexpected(f.error());
  DeviceRecord record;
  auto name = required_string((*f)[0], names[0]);
  if (!name) return std::unexpected(name.error());
  auto hash = required_string((*f)[1], names[1]);
  if (!hash) return std::unexpected(hash.error());
  auto created = required_string((*f)[2], names[2]);
  if (!created) return std::unexpected(created.error());
  auto seen = optional_string((*f)[3], names[3]);
  if (!seen) return std::unexpected(seen.error());
  return DeviceRecord{std::move(*name), std::move(*hash), std::move(*created), std::move(*seen)};
}

// The replace handler substitutes invalid UTF-8 with the replacement character; the default
// handler would throw while saving.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return detail::read_file(path, kMaxFileBytes);
}

}  // namespace

std::expected<KbRecord, StoreError> parse_kb_record(std::string_view text) {
  return parse_document<KbRecord>(text, [](element doc) -> std::expected<KbRecord, std::string> {
    static constexpr std::array<std::string_view, 3> names{"enabled", "port", "token"};
    auto f = record_fields(doc, names);
    if (!f) return std::unexpected(f.error());
    KbRecord record;
    auto enabled = bool_field((*f)[0], names[0], false);
    if (!enabled) return std::unexpected(enabled.error());
    record.enabled = *enabled;
    // A null port counts as unset here, whereas parse_server_record refuses one.
    if ((*f)[1] && !(*f)[1]->is_null()) {
      auto port = port_value(*(*f)[1], names[1]);
      if (!port) return std::unexpected(port.error());
      record.port = *port;
    }
    auto token = optional_string((*f)[2], names[2]);
    if (!token) return std::unexpected(token.error());
    record.token = std::move(*token);
    return record;
  });
}

std::expected<ServerRecord, StoreError> parse_server_record(std::string_view text) {
  return parse_document<ServerRecord>(text, [](element doc) -> std::expected<ServerRecord, std::string> {
    static constexpr std::array<std::string_view, 3> names{"autostart", "host", "port"};
    auto f = record_fields(doc, names);
    if (!f) return std::unexpected(f.error());
    ServerRecord record;
    auto autostart = bool_field((*f)[0], names[0], false);
    if (!autostart) return std::unexpected(autostart.error());
    record.autostart = *autostart;
    // An absent host or port keeps the default from the struct's initialisers. Null is not absent:
    // it reaches the type check and fails.
    if ((*f)[1]) {
      auto host = string_value(*(*f)[1], names[1]);
      if (!host) return std::unexpected(host.error());
      record.host = std::move(*host);
    }
    if ((*f)[2]) {
      auto port = port_value(*(*f)[2], names[2]);
      if (!port) return std::unexpected(port.error());
      record.port = *port;
    }
    return record;
  });
}

std::expected<DevicesFile, StoreError> parse_devices_file(std::string_view text) {
  return parse_document<DevicesFile>(text, [](element doc) -> std::expected<DevicesFile, std::string> {
    static constexpr std::array<std::string_view, 2> names{"devices", "revokedUnflushed"};
    auto f = record_fields(doc, names);
    if (!f) return std::unexpected(f.error());
    DevicesFile file;
    // An absent list leaves the record's list empty, but a null one is refused.
    if ((*f)[0]) {
      if (!(*f)[0]->is_array()) return std::unexpected(wrong_type(names[0], "an array of devices"));
      for (auto item : as_array(*(*f)[0])) {
        auto record = device_record(item);
        // One malformed device refuses the whole file, so no caller gets a partial list that a
        // later save would make permanent.
        if (!record) return std::unexpected(record.error());
        file.devices.push_back(std::move(*record));
      }
    }
    if ((*f)[1]) {
      if (!(*f)[1]->is_array()) return std::unexpected(wrong_type(names[1], "an array of device names"));
      for (auto item : as_array(*(*f)[1])) {
        // The type is checked before the bound applies, so a number in 40th place still refuses
        // the file.
        auto name = string_value(item, names[1]);
        if (!name) return std::unexpected(name.error());
        // Only a hint for a retry's words: what passes the bound is left out, not refused.
        if (file.revoked_unflushed.size() < kMostUnflushedRevocations) file.revoked_unflushed.push_back(std::move(*name));
      }
    }
    return file;
  });
}

// Unset options are left out altogether, and the parser reads their absence back as unset.
std::string kb_record_text(const KbRecord& record) {
  Json j = Json::object();
  j["enabled"] = record.enabled;
  if (record.port) j["port"] = *record.port;
  if (record.token) j["token"] = *record.token;
  return pretty(j);
}

std::string server_record_text(const ServerRecord& record) {
  Json j = Json::object();
  j["autostart"] = record.autostart;
  j["host"] = record.host;
  j["port"] = record.port;
  return pretty(j);
}

std::string devices_file_text(const DevicesFile& file) {
  Json devices = Json::array();
  for (const auto& d : file.devices) {
    Json row = Json::object();
    row["name"] = d.name;
    row["tokenSha256"] = d.token_sha256;
    row["createdAt"] = d.created_at;
    // Written as null where the kb record would omit the key; optional_string reads both as unset,
    // so the value survives a round trip.
    row["lastSeenAt"] = d.last_seen_at ? Json(*d.last_seen_at) : Json(nullptr);
    devices.push_back(std::move(row));
  }
  Json j = Json::object();
  j["devices"] = std::move(devices);
  if (!file.revoked_unflushed.empty()) j["revokedUnflushed"] = file.revoked_unflushed;
  return pretty(j);
}

KbRecord read_kb_record(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  // The parser's reason is dropped here; callers that need it use the strict reader.
  return parse_kb_record(*text).value_or(KbRecord{});
}

namespace {

// The file parsed by `parse`; a missing file reads as the empty record, any other failure to
// read is Io, and a text that does not parse is the parser's error in this file.
template <class T, class Parse>
std::expected<T, StoreError> read_strictly(const std::filesystem::path& path, Parse parse) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return T{};
    return std::unexpected(StoreError::io(path, text.error()));
  }
  // The parser knows no path, so its error is given one below, before it leaves this function.
  auto record = parse(*text);
  if (!record) return std::unexpected(std::move(record.error()).in_file(path));
  return std::move(*record);
}

}  // namespace

std::expected<KbRecord, StoreError> read_kb_record_strict(const std::filesystem::path& path) {
  return read_strictly<KbRecord>(path, parse_kb_record);
}

std::expected<KbRecord, StoreError> read_kb_record_for_change(const std::filesystem::path& path) {
  auto record = read_kb_record_strict(path);
  // Success and Io errors go back unchanged. Only a file that was read but did not parse may be
  // moved: after a failed read, its contents may still be good.
  if (record || record.error().kind() != StoreError::Kind::corrupt) return record;
  auto moved = detail::set_aside_damaged_and_warn(path, record.error().reason());
  // Without this stop, the caller would get a blank record and its save would replace the damaged
  // file, along with any token still in it.
  if (!moved) return std::unexpected(StoreError::io(path, moved.error()));
  return KbRecord{};
}

ServerRecord read_server_record(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  return parse_server_record(*text).value_or(ServerRecord{});
}

std::expected<void, StoreError> save_kb_record(const std::filesystem::path& path, const KbRecord& record) {
  return write_file_atomic(path, kb_record_text(record), FileMode::secret);
}

// This record carries no token or hash, so it is saved with the default file mode, unlike the
// other two.
std::expected<void, StoreError> save_server_record(const std::filesystem::path& path, const ServerRecord& record) {
  return write_file_atomic(path, server_record_text(record));
}

std::expected<DevicesFile, StoreError> read_devices_file(const std::filesystem::path& path) {
  return read_strictly<DevicesFile>(path, parse_devices_file);
}

std::expected<Durability, StoreError> save_devices_file(const std::filesystem::path& path, const DevicesFile& file) {
  return write_file_atomic_durability(path, devices_file_text(file), FileMode::secret);
}

}  // namespace corvanel::store
