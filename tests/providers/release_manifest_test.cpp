/*
 * These tests pin how a release manifest and an update feed are read from JSON, and how their
 * versions, dates and links are then chosen. Small builders splice JSON text around the platform
 * names this build uses, so the same rows hold on each target. Most tests are tables: a row gives
 * an input and the expected value or error, and a loop runs the row through the reader. Readers
 * return either a value or an error, so a test asserts which one it got before it looks inside.
 * Reading and judging are tested apart: check_signed_manifest, feed_release_date and
 * pick_platform_link get structs filled by hand, without any JSON.
 */
#include "providers/connections/release_manifest.h"

#include "platform/target.h"

#include <gtest/gtest.h>

namespace corvanel::providers::connections {
namespace {

// 64 characters is the length of a SHA-256 digest in hex.
const std::string kChecksum(64, 'a');

// The platforms argument is pasted in as raw JSON, so a caller can pass text that a JSON writer
// would not produce, such as the same key twice.
std::string manifest_json(const std::string& platforms) {
  return R"({"version": "2.0.1", "buildDate": "2025-06-18", "platforms": )" + platforms + "}";
}

// The size is pasted without quotes, so "1234" becomes a number, "null" a JSON null, and a caller
// who wants a string must bring the quotes. The \n after the checksum sits in a raw string, so it
// reaches the parser as a JSON escape and is decoded to a real line end there.
std::string entry_json(const std::string& binary, const std::string& size) {
  return R"({"binary": ")" + binary + R"(", "size": )" + size + R"(, "checksum": "  )" + kChecksum + R"(\n"})";
}

TEST(ReleaseManifest, ReadsPlatformsAndSkipsUnknownKeys) {
  const std::string platform(platform::kClaudeManifestPlatform);
  // White space after the closing brace must be accepted, since a downloaded file may end in a
  // line break. Other text there is refused, as the " x" row of the next test shows.
  auto manifest = read_release_manifest(manifest_json(R"({")" + platform + R"(": )" + entry_json("claude", "1234") +
                                                     R"(, "darwin-arm64": )" + entry_json("claude", "null") + "}") +
                                        "\n\t ");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "2.0.1");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  // The entry was written second but comes first. This needs a build platform whose name sorts
  // after darwin-arm64; on an equal name the two entries would clash as duplicates.
  EXPECT_EQ(manifest->platforms.begin()->first, "darwin-arm64");  // ordered by name
  const ManifestPlatformEntry& mine = manifest->platforms.at(platform);
  EXPECT_EQ(mine.size, 1234u);
  EXPECT_EQ(download_limit(mine), 1234u);
  const ManifestPlatformEntry& unsized = manifest->platforms.at("darwin-arm64");
  EXPECT_FALSE(unsized.size.has_value());
  // A null size reads as no size instead of failing, and the download is then bounded by the fixed
  // cap, so a missing size does not mean an unlimited download.
  EXPECT_EQ(download_limit(unsized), kUnsizedDownloadCap);
}

TEST(ReleaseManifest, RefusesMalformedDocuments) {
  struct Case {
    std::string bytes;
    std::string error_part;
  };
  const std::string ok_entry = entry_json("claude", "1");
  // Each row breaks one rule. A size must be a whole, non-negative JSON number, so "12", -1 and
  // 1.5 are refused by type. A repeated key is an error both at the top level and among the
  // platforms; it does not let the last one win. The 200 nested arrays must end in an error from
  // the depth limit, not in an exhausted stack.
  const std::vector<Case> cases = {
      {R"({"version": "1"})", "missing field `platforms`"},
      {R"({"platforms": {}})", "missing field `version`"},
      {manifest_json(R"({"linux-x64": {"size": 1, "checksum": "x"}})"), "missing field `binary`"},
      {manifest_json(R"({"linux-x64": {"binary": "claude", "size": 1}})"), "missing field `checksum`"},
      {manifest_json(R"({"linux-x64": {"binary": "claude", "size": "12", "checksum": "x"}})"), "invalid type: string"},
      {manifest_json(R"({"linux-x64": {"binary": "claude", "size": -1, "checksum": "x"}})"), "invalid type: number"},
      {manifest_json(R"({"linux-x64": {"binary": "claude", "size": 1.5, "checksum": "x"}})"), "invalid type: number"},
      {manifest_json(R"({"linux-x64": )" + ok_entry + R"(, "linux-x64": )" + ok_entry + "}"),
       "duplicate field `linux-x64`"},
      {R"({"version": "1", "version": "2", "platforms": {}})", "duplicate field `version`"},
      {manifest_json("{}") + " x", "parse error at line 1"},
      {"[1]", "invalid type: array"},
      {"", "parse error"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
  };
  for (const Case& c : cases) {
    auto manifest = read_release_manifest(c.bytes);
    ASSERT_FALSE(manifest.has_value()) << c.bytes;
    // Only a part of the message is compared, so the reader may add details such as a position
    // around it.
    EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << manifest.error();
  }
}

TEST(ReleaseManifest, InstallerChecksInOrder) {
  const std::string platform(platform::kClaudeManifestPlatform);
  ReleaseManifest manifest;
  manifest.version = "2.0.1";
  // The padded checksum must match the bare pin, so white space around it is dropped before the
  // comparison.
  manifest.platforms[platform] = {"claude", 10, "  " + kChecksum + "\n"};
  EXPECT_TRUE(check_signed_manifest(manifest, "2.0.1", kChecksum).has_value());

  struct Case {
    std::string pinned_version, pinned_checksum, binary, platform_key, error;
  };
  // A row departs from the accepted manifest in one respect, so its exact message tells which
  // check refused it. The win32-x64 row needs a build platform of another name, or the lookup
  // would succeed.
  const std::vector<Case> cases = {
      {"2.0.2", kChecksum, "claude", platform, "signed manifest is for 2.0.1, not the pinned 2.0.2"},
      {"2.0.1", kChecksum, "claude", "win32-x64", "signed manifest lists no " + platform + " binary"},
      {"2.0.1", kChecksum, "claude.exe", platform,
       "signed manifest names claude.exe for " + platform + ", not claude"},
      {"2.0.1", std::string(64, 'b'), "claude", platform, "the signed manifest's checksum disagrees with Corvanel's pin"},
  };
  for (const Case& c : cases) {
    ReleaseManifest m;
    // The manifest stays at 2.0.1 in all rows; a version mismatch comes from changing the pin.
    m.version = "2.0.1";
    m.platforms[c.platform_key] = {c.binary, 10, kChecksum};
    auto checked = check_signed_manifest(m, c.pinned_version, c.pinned_checksum);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(ReleaseFeed, ReadsTheFeedAndItsLinkAndDate) {
  const std::string key(platform::kUpdateFeedPlatform);
  auto feed = read_feed(R"({"version": " v1.2.0 ", "notes": "Fixes.", "pub_date": "2025-06-18T12:00:00Z",
      "platforms": {")" + key + R"(": {"url": "https://x/u", "download": "  https://x/d  ", "signature": "sig"},
                    "windows-x86_64": {"url": "https://x/w"}}})");
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_EQ(feed->notes, "Fixes.");
  // The link comes from the entry for this build's feed platform. Its download is taken before its
  // url and loses the spaces around it.
  EXPECT_EQ(feed_download_link(*feed), "https://x/d");
  // With no buildDate in the feed, the date is the first ten characters of pub_date:
  // 2025-06-18T12:00:00Z gives 2025-06-18.
  EXPECT_EQ(feed_release_date(*feed), "2025-06-18");
  EXPECT_EQ(feed->platforms.at(key).signature, "sig");
  // A signature that is not a text is none, and the feed still reads for the update check.
  auto odd_signature = read_feed(R"({"version": "1.0.0", "platforms": {")" + key + R"(": {"url": "u", "signature": 5}}})");
  ASSERT_TRUE(odd_signature.has_value()) << odd_signature.error();
  EXPECT_FALSE(odd_signature->platforms.at(key).signature.has_value());

  // A version alone makes a valid feed. Everything else may be missing, and the helpers then
  // answer with nothing instead of an error.
  auto bare = read_feed(R"({"version": "1.0.0"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_TRUE(bare->platforms.empty());
  EXPECT_FALSE(feed_download_link(*bare).has_value());
  EXPECT_FALSE(feed_release_date(*bare).has_value());

  // For these optional texts null means the same as a missing key.
  auto nulls = read_feed(R"({"version": "1.0.0", "notes": null, "buildDate": null,
      "platforms": {")" + key + R"(": {"url": null, "download": null}}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(feed_download_link(*nulls).has_value());

  // A blank download counts as absent, so the url is used, trimmed from " u " to "u".
  auto url_only = read_feed(R"({"version": "1.0.0", "platforms": {")" + key + R"(": {"url": " u ", "download": " "}}})");
  ASSERT_TRUE(url_only.has_value());
  EXPECT_EQ(feed_download_link(*url_only), "u");
}

TEST(ReleaseFeed, RefusesMalformedFeeds) {
  // These mark the limits of that leniency: version must be a text, platforms may be missing but
  // not null, and a url or notes of the wrong type refuses the whole feed, unlike a signature of
  // the wrong type.
  for (const std::string bytes : {
           R"({"notes": "x"})",
           R"({"version": null})",
           R"({"version": "1.0.0", "platforms": null})",
           R"({"version": "1.0.0", "platforms": {"a": {"url": 1}}})",
           R"({"version": "1.0.0", "platforms": {"a": {}, "a": {}}})",
           R"({"version": "1.0.0", "notes": 3})",
       }) {
    EXPECT_FALSE(read_feed(bytes).has_value()) << bytes;
  }
}

TEST(ReleaseFeed, ReleaseDateRules) {
  struct Case {
    std::optional<std::string> build_date, pub_date, date;
  };
  // The build date is tried first and the publication date second, each trimmed and judged by its
  // first ten characters. "2024-02-29 leap" therefore reads, because 2024 has that day, while
  // 2023-02-29 does not. Dates before 1970 give nothing, and neither do unpadded months or days.
  const std::vector<Case> cases = {
      {"2025-06-18", "2024-01-01T00:00:00Z", "2025-06-18"},
      {" 2025-06-18 ", std::nullopt, "2025-06-18"},
      {"2025-02-30", "2024-01-01T00:00:00Z", "2024-01-01"},  // not a real date: falls back
      {"1969-12-31", std::nullopt, std::nullopt},
      {"2025/06/18", std::nullopt, std::nullopt},
      {"2025-6-18", "2025-06-1", std::nullopt},
      {std::nullopt, "2024-02-29 leap", "2024-02-29"},
      {std::nullopt, "2023-02-29", std::nullopt},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.build_date = c.build_date;
    feed.pub_date = c.pub_date;
    EXPECT_EQ(feed_release_date(feed), c.date) << c.build_date.value_or("-") << " " << c.pub_date.value_or("-");
  }
}

TEST(ReleaseVersion, ParsingTable) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Outer white space and any run of lower-case v is dropped before parsing. Leading zeros are
  // refused in the three main numbers and in numeric pre-release parts, but allowed in build
  // metadata. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, and
  // must be refused, not wrapped to 0.
  const std::vector<Case> cases = {
      {"1.2.3", true},          {" v1.2.3\n", true},    {"vvv1.2.3", true},         {"V1.2.3", false},
      {"1.2", false},           {"1.2.3.4", false},     {"01.2.3", false},          {"1.2.3-alpha.1", true},
      {"1.2.3-01", false},      {"1.2.3-", false},      {"1.2.3+build.001", true},  {"1.2.3-rc.1+b", true},
      {"1.2.3+", false},        {"1.2.x", false},       {"18446744073709551616.0.0", false},
      {"", false},              {"1.2.3-a..b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_release_version(c.text).has_value(), c.reads) << c.text;
}

TEST(ReleaseVersion, PrecedenceThenBuildMetadataWhenAllElseIsEqual) {
  struct Case {
    std::string a, b;
    int order;
  };
  // Numeric parts compare by value, so beta.2 is below beta.11, and a numeric part is below a
  // textual one. Semantic Versioning ignores build metadata, but here it breaks ties, with none
  // ranking lowest. Its numbers may exceed 64 bits, so they cannot be compared through an integer
  // type, and 007 ranks above 7 so that different texts do not compare equal.
  const std::vector<Case> cases = {
      {"1.0.0", "2.0.0", -1},
      {"2.1.0", "2.0.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.2", "1.0.0+build.1", 1},
      {"v1.0.0", "1.0.0+anything", -1},
      {"1.0.0-rc.1+a", "1.0.0-rc.1+b", -1},
      {"1.3.0+2", "1.3.0", 1},
      {"1.3.0+10", "1.3.0+9", 1},
      {"1.3.0+007", "1.3.0+7", 1},
      {"1.3.0+7", "1.3.0+7", 0},
      {"1.3.0+7", "1.3.0+a", -1},
      {"1.3.0+a", "1.3.0+a.1", -1},
      {"1.3.0+99999999999999999999999", "1.3.0+100000000000000000000000", -1},
      {"1.3.1", "1.3.0+999", 1},
      {"1.3.0-beta.1+9", "1.3.0", -1},
  };
  for (const Case& c : cases) {
    auto a = parse_release_version(c.a);
    auto b = parse_release_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the exact opposite, as sorting or an update check would otherwise
    // depend on argument order. Results are compared exactly, so they have to be -1, 0 or 1.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(PickPlatformLink, Table) {
  using Text = std::optional<std::string>;
  // The white space to strip includes Unicode spaces such as U+00A0 and U+3000, so an ASCII-only
  // trim would fail these rows.
  struct Case {
    std::string name;
    Text download, url, link;
  } cases[] = {
      {"download preferred", "https://x/d", "https://x/u", "https://x/d"},
      {"blank download, url with spaces", "   ", "  https://x/u \n", "https://x/u"},
      {"one visible character", "d", "https://x/u", "d"},
      {"one visible character, no url", "d", std::nullopt, "d"},
      {"unicode white space stripped", "\u00a0\u3000https://x/d\u2003", std::nullopt, "https://x/d"},
      {"inner spaces kept", " a b ", std::nullopt, "a b"},
      {"only url", std::nullopt, "https://x/u", "https://x/u"},
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
      {"both blank", "\t", "\u00a0 ", std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The entry is filled by position with url first, the reverse of the table's column order.
    EXPECT_EQ(pick_platform_link(FeedPlatformEntry{c.url, c.download}), c.link) << c.name;
  }
}

TEST(VerificationFailureMessage, WrapsTheReason) {
  EXPECT_EQ(verification_failure_message("sha256 mismatch"), "download failed verification (sha256 mismatch)");
  EXPECT_EQ(verification_failure_message(""), "download failed verification ()");
}

}  // namespace
}  // namespace corvanel::providers::connections
