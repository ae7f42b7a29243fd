#pragma once
// The two documents about releases that the core reads from the network:
//   - the Claude Code release manifest (read after its OpenPGP signature has been verified),
//   - the product's release feed (read by the update check).
// Both are one JSON object; unknown keys are skipped, a key repeated in any object (a platform
// included) fails the read, and so do a wrong JSON type, a missing required key and anything
// but whitespace after the object. The failure text is the reader's message.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::connections {

struct ManifestPlatformEntry {
  std::string binary;                 // the program's file name in the release
  std::optional<std::uint64_t> size;  // bytes; null or absent gives none
  std::string checksum;               // SHA-256, lower-case hex; compared trimmed
};

struct ReleaseManifest {
  std::string version;
  std::map<std::string, ManifestPlatformEntry, std::less<>> platforms;
};

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view bytes);

// The most bytes a download of this entry may bring: its size, or, for a manifest that gives
// none, a fixed cap so that no signed manifest allows an unbounded download.
inline constexpr std::uint64_t kUnsizedDownloadCap = 1024ull * 1024 * 1024;
std::uint64_t download_limit(const ManifestPlatformEntry& entry);

// "download failed verification (<reason>)": the installer's text for a download or a
// manifest that failed one of its checks.
std::string verification_failure_message(std::string reason);

// The checks the installer makes of a verified manifest before downloading, in order. The
// failure is the reason the installer words with verification_failure_message:
//   "signed manifest is for <v>, not the pinned <pinned>"
//   "signed manifest lists no <platform> binary"
//   "signed manifest names <binary> for <platform>, not <expected>"
//   "the signed manifest's checksum disagrees with Corvanel's pin"
std::expected<ManifestPlatformEntry, std::string> check_signed_manifest(const ReleaseManifest& manifest,
                                                                        std::string_view pinned_version,
                                                                        std::string_view pinned_checksum);

struct FeedPlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> download;  // preferred over url
  // The signed form of the feed (the desktop updater's): the base64 of the package's minisign
  // signature file; `url` is then the package itself. None when absent or not a text.
  std::optional<std::string> signature;
};

// The entry's "download" stripped of Unicode white space at both ends when something is left,
// else "url" the same way, else none.
std::optional<std::string> pick_platform_link(const FeedPlatformEntry& entry);

struct Feed {
  std::string version;  // semantic version, optionally with leading "v"
  std::optional<std::string> notes;
  std::map<std::string, FeedPlatformEntry, std::less<>> platforms;
  std::optional<std::string> build_date;  // YYYY-MM-DD
  std::optional<std::string> pub_date;    // a timestamp; its first ten characters as a date
};

std::expected<Feed, std::string> read_feed(std::string_view bytes);

// A semantic version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

// The text trimmed of surrounding whitespace and then of leading "v" characters, read as
// MAJOR.MINOR.PATCH[-PRE][+BUILD]; none when it does not read.
std::optional<SemVer> parse_release_version(std::string_view text);
// <0, 0 or >0 by precedence: numbers, then pre-release (a release ranks above its
// pre-releases); then, where precedence sees them equal, build metadata decides, so that a
// rebuild of one version is offered as an update: none is smallest, identifiers compare one
// by one (all-digit ones by value, fewer digits first on equal values, and below any other;
// others by bytes), a shorter list that agrees as far as it goes first.
int compare_versions(const SemVer& a, const SemVer& b);

// The link of the feed's entry for this platform (pick_platform_link); none without an entry.
std::optional<std::string> feed_download_link(const Feed& feed);
// "buildDate" trimmed when it is a real YYYY-MM-DD date from 1970 on, else the first ten
// characters of the trimmed "pub_date" when they are one, else none.
std::optional<std::string> feed_release_date(const Feed& feed);

}  // namespace corvanel::providers::connections
