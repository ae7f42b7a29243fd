/*
 * Reads two JSON documents, a release manifest and an update feed, into typed records, and parses
 * and orders version numbers. Both readers start with parse_object, then pull out fields through
 * small typed readers, and the first failure ends the reading with a text for the caller.
 * check_signed_manifest compares an already parsed manifest with the pins; no signature is
 * examined in this code. The version comparison relies on parse_release_version having refused
 * malformed identifiers.
 */
#include "providers/connections/release_manifest.h"

#include "base/json.h"
#include "base/unicode.h"
#include "platform/target.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvanel::providers::connections {
namespace {

// The outermost object opens at depth 0, so 128 nested levels pass and the 129th is refused.
constexpr int kMaxDepth = 128;

template <typename T>
using Result = std::expected<T, std::string>;

// Thrown to stop the parse from inside the callback, whose false result would only drop a value
// and carry on.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON object, refusing a key repeated in any object and nesting beyond the limit.
Result<Json> parse_object(std::string_view bytes) {
  // One set of seen keys for each open object, innermost last. The same key at different levels is
  // fine, as in {"a":{"a":1}}, while {"a":1,"a":2} fails; without this check the parser would
  // silently keep one of the two values.
  std::vector<std::set<std::string>> open_objects;
  Json value;
  try {
    value = Json::parse(bytes, [&](int depth, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (depth >= kMaxDepth) throw ReadFailure("recursion limit exceeded");
          if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
          break;
        case Json::parse_event_t::key: {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) throw ReadFailure("duplicate field `" + key + "`");
          break;
        }
        case Json::parse_event_t::object_end:
          // Only objects push a set, so only the end of an object pops one; popping at the end of
          // an array would lose the keys of the object around it.
          open_objects.pop_back();
          break;
        default:
          break;
      }
      // True keeps the value just parsed; false would remove it from the result.
      return true;
    });
  } catch (const std::exception& e) {
    // Turns both the parser's own syntax errors and ReadFailure into an error text, so callers
    // need no exception handling for bad input.
    return std::unexpected(std::string(e.what()));
  }
  // Well-formed JSON of another kind ends here: [] gives "invalid type: array, expected a map".
  if (!value.is_object()) return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a map");
  return value;
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view key, std::string_view expected) {
  return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) +
                         " at `" + std::string(key) + "`");
}
std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected("missing field `" + std::string(key) + "`");
}

// An explicit null counts as a wrong type here, not as a missing field, whereas nullable_text
// accepts both as no value.
Result<std::string> required_text(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (v == nullptr) return missing_field(key);
  if (!v->is_string()) return invalid_type(*v, key, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> nullable_text(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  // Only absence and null mean no value. A number or an object in this place is an error and fails
  // the whole document.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type(*v, key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> nullable_count(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  // The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 1.0 and "12"
  // are all refused, while 0 is a valid count.
  if (!v->is_number_unsigned()) return invalid_type(*v, key, "u64");
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

// Reads each member of a "platforms" object with `read_entry`, ordered by platform name.
template <typename Entry, typename Read>
Result<std::map<std::string, Entry, std::less<>>> platform_map(const Json& platforms, Read read_entry) {
  std::map<std::string, Entry, std::less<>> out;
  for (const auto& [name, value] : platforms.items()) {
    if (!value.is_object()) return invalid_type(value, name, "a platform entry");
    auto entry = read_entry(value);
    // One unreadable entry fails the whole map, even when it belongs to a platform this build does
    // not use.
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.emplace(name, std::move(*entry));
  }
  return out;
}

// Size may be absent, in which case download_limit supplies a cap. The checksum is kept exactly as
// written; its form is not examined here, only compared later with the pin.
Result<ManifestPlatformEntry> read_manifest_entry(const Json& object) {
  ManifestPlatformEntry entry;
  auto binary = required_text(object, "binary");
  if (!binary) return std::unexpected(binary.error());
  auto size = nullable_count(object, "size");
  if (!size) return std::unexpected(size.error());
  auto checksum = required_text(object, "checksum");
  if (!checksum) return std::unexpected(checksum.error());
  return ManifestPlatformEntry{std::move(*binary), *size, std::move(*checksum)};
}

Result<FeedPlatformEntry> read_feed_entry(const Json& object) {
  auto url = nullable_text(object, "url");
  if (!url) return std::unexpected(url.error());
  auto download = nullable_text(object, "download");
  if (!download) return std::unexpected(download.error());
  // Only the desktop updater reads the signature: one that is not a text is no signature, and
  // leaves the update check's reading of the feed as it was.
  const Json* signature = find_member(object, "signature");
  std::optional<std::string> signature_text;
  if (signature && signature->is_string()) signature_text = signature->get<std::string>();
  return FeedPlatformEntry{std::move(*url), std::move(*download), std::move(signature_text)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  // The empty check matters because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Yields a number only for its one canonical spelling that fits 64 bits: "0" and "10" pass, while
// "", "01" and "18446744073709551616" give nullopt.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading
// zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier covers a leading, doubled or trailing dot: "rc." leaves an empty piece
    // after its last dot and is refused.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // This also refuses digit runs too large for 64 bits. Afterwards a pre-release identifier for
    // which numeric_part gives nullopt must contain a letter or a hyphen, which
    // compare_pre_release depends on. Build metadata may keep forms such as "01".
    if (pre_release && all_digits(id) && !numeric_part(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Empty pieces are kept, so "1..2" gives three parts and an empty text gives one empty part. The
// parts are views into the argument, whose characters must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // An empty text means no pre-release, and that ranks higher: 1.0.0 comes after 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto pa = split_dots(a);
  const auto pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const auto na = numeric_part(pa[i]);
    const auto nb = numeric_part(pb[i]);
    if (na && nb) {
      // Compared as numbers, so "rc.2" comes before "rc.10"; comparing bytes would reverse them.
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (const int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// Two all-digit identifiers by value, however long; equal values: the one with fewer digits
// (fewer leading zeros) first.
int compare_digit_runs(std::string_view a, std::string_view b) {
  const auto value_of = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    // A run of zeros only becomes an empty value, so "0" and "00" are equal in value and are told
    // apart by length at the end.
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  const std::string_view va = value_of(a);
  const std::string_view vb = value_of(b);
  // With leading zeros gone, more digits means a larger number, and at equal length byte order is
  // numeric order. "010" against "9" compares "10" with "9" and gives 1. Nothing is converted to
  // an integer, so nothing can overflow.
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (const int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Build metadata, which decides between versions that are otherwise equal: none is smallest;
// then identifier by identifier, all-digit ones by value and below any other, others by bytes,
// a list that agrees as far as it goes and is shorter first.
int compare_build(std::string_view a, std::string_view b) {
  // The opposite of compare_pre_release: 1.0.0+1 ranks above 1.0.0, while 1.0.0-1 ranks below it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  const auto pa = split_dots(a);
  const auto pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    // all_digits is used instead of numeric_part because build identifiers may have leading zeros
    // or exceed 64 bits, and numeric_part would report those as not numeric.
    const bool da = all_digits(pa[i]);
    const bool db = all_digits(pb[i]);
    int c = 0;
    if (da && db) {
      c = compare_digit_runs(pa[i], pb[i]);
    } else if (da || db) {
      c = da ? -1 : 1;
    } else {
      c = pa[i].compare(pb[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

bool is_calendar_date(std::string_view text) {
  // The length test comes first because the indexing here and below needs all ten characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return false;
  }
  // The digit check above guarantees that std::stoi has a number to read and does not throw.
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const unsigned month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // ok() rejects days the calendar lacks: "2023-02-29" has the right shape but fails here, while
  // "2024-02-29" passes.
  return year >= 1970 && date.ok();
}

}  // namespace

// Both version and platforms are required, and members with other names are ignored. The version
// stays plain text, since check_signed_manifest compares it exactly and not as a version number.
std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object) return std::unexpected(object.error());
  ReleaseManifest manifest;
  auto version = required_text(*object, "version");
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);
  const Json* platforms = find_member(*object, "platforms");
  if (platforms == nullptr) return missing_field("platforms");
  if (!platforms->is_object()) return invalid_type(*platforms, "platforms", "a map");
  auto entries = platform_map<ManifestPlatformEntry>(*platforms, read_manifest_entry);
  if (!entries) return std::unexpected(entries.error());
  manifest.platforms = std::move(*entries);
  return manifest;
}

// Only a missing size gets the cap; a stated size of 0 gives a limit of 0.
std::uint64_t download_limit(const ManifestPlatformEntry& entry) { return entry.size.value_or(kUnsizedDownloadCap); }

std::string verification_failure_message(std::string reason) {
  return "download failed verification (" + std::move(reason) + ")";
}

std::expected<ManifestPlatformEntry, std::string> check_signed_manifest(const ReleaseManifest& manifest,
                                                                        std::string_view pinned_version,
                                                                        std::string_view pinned_checksum) {
  const std::string platform(platform::kClaudeManifestPlatform);
  const std::string expected_binary(platform::kClaudeBinaryName);
  // A manifest of another release is refused before its entries are looked at. The match is by
  // exact text, so "v1.2.3" does not match a pin of "1.2.3".
  if (manifest.version != pinned_version) {
    return std::unexpected("signed manifest is for " + manifest.version + ", not the pinned " +
                           std::string(pinned_version));
  }
  const auto entry = manifest.platforms.find(platform);
  if (entry == manifest.platforms.end()) return std::unexpected("signed manifest lists no " + platform + " binary");
  if (entry->second.binary != expected_binary) {
    return std::unexpected("signed manifest names " + entry->second.binary + " for " + platform + ", not " +
                           expected_binary);
  }
  // Only surrounding white space in the manifest's checksum is forgiven; letter case must match
  // the pin.
  if (base::trim(entry->second.checksum) != pinned_checksum) {
    return std::unexpected(std::string("the signed manifest's checksum disagrees with Corvanel's pin"));
  }
  // The copy still holds the checksum untrimmed, so a caller that compares it with a computed hash
  // has to trim it too.
  return entry->second;
}

std::expected<Feed, std::string> read_feed(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object) return std::unexpected(object.error());
  Feed feed;
  auto version = required_text(*object, "version");
  if (!version) return std::unexpected(version.error());
  feed.version = std::move(*version);
  auto notes = nullable_text(*object, "notes");
  if (!notes) return std::unexpected(notes.error());
  feed.notes = std::move(*notes);
  // A feed without platforms is valid and leaves the map empty, but an explicit null is refused
  // because it is not an object.
  if (const Json* platforms = find_member(*object, "platforms")) {
    if (!platforms->is_object()) return invalid_type(*platforms, "platforms", "a map");
    auto entries = platform_map<FeedPlatformEntry>(*platforms, read_feed_entry);
    if (!entries) return std::unexpected(entries.error());
    feed.platforms = std::move(*entries);
  }
  auto build_date = nullable_text(*object, "buildDate");
  if (!build_date) return std::unexpected(build_date.error());
  feed.build_date = std::move(*build_date);
  auto pub_date = nullable_text(*object, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  feed.pub_date = std::move(*pub_date);
  return feed;
}

// Splits from the right-hand parts inward: "v1.4.0-rc.2+build.7" gives build "build.7", then
// pre-release "rc.2", then the numbers 1, 4 and 0. Any malformed part makes the whole result
// nullopt.
std::optional<SemVer> parse_release_version(std::string_view text) {
  text = base::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemVer version;
  // The build part must be cut off before the search for a dash, since it may contain one: in
  // "1.2.3+a-b" the dash does not start a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    // A bare "+" at the end is refused here, as is a bare "-" below, so an empty field in a
    // returned SemVer always means that the part was absent.
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto numbers = split_dots(text);
  if (numbers.size() != 3) return std::nullopt;
  const auto major = numeric_part(numbers[0]);
  const auto minor = numeric_part(numbers[1]);
  const auto patch = numeric_part(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (const int order = compare_pre_release(a.pre_release, b.pre_release); order != 0) return order;
  return compare_build(a.build, b.build);
}

std::optional<std::string> pick_platform_link(const FeedPlatformEntry& entry) {
  // The order of this list is the preference: url is used only when download is absent or blank.
  for (const auto* link : {&entry.download, &entry.url}) {
    if (!*link) continue;
    const std::string_view stripped = base::trim(**link);
    if (!stripped.empty()) return std::string(stripped);
  }
  return std::nullopt;
}

std::optional<std::string> feed_download_link(const Feed& feed) {
  const auto entry = feed.platforms.find(platform::kUpdateFeedPlatform);
  // The caller gets the same nullopt for a platform the feed does not list and for one listed
  // without a usable link.
  if (entry == feed.platforms.end()) return std::nullopt;
  return pick_platform_link(entry->second);
}

std::optional<std::string> feed_release_date(const Feed& feed) {
  if (feed.build_date) {
    const std::string_view date = base::trim(*feed.build_date);
    // The build date must be a bare date; anything else is passed over without an error and the
    // publication date is tried.
    if (is_calendar_date(date)) return std::string(date);
  }
  if (feed.pub_date) {
    const std::string_view published = base::trim(*feed.pub_date);
    // Only the first ten characters count, so "2024-05-06T23:30:00Z" gives "2024-05-06". The rest
    // is not checked, and no time zone is applied.
    if (published.size() >= 10 && is_calendar_date(published.substr(0, 10))) return std::string(published.substr(0, 10));
  }
  return std::nullopt;
}

}  // namespace corvanel::providers::connections
