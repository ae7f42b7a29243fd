// The two release documents read from the network (the signed release manifest and the product's
// release feed) and the version texts in them, on any bytes. Version comparison is an order:
// a version equals itself, and swapping the two sides turns the sign.
#include "fuzz/fuzz_check.h"
#include "providers/connections/release_manifest.h"

using namespace corvanel;
namespace connections = corvanel::providers::connections;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

void check_version(std::string_view text, const std::optional<connections::SemVer>& other) {
  auto version = connections::parse_release_version(text);
  if (!version) return;
  FUZZ_REQUIRE(connections::compare_versions(*version, *version) == 0);
  if (other) {
    FUZZ_REQUIRE(sign(connections::compare_versions(*version, *other)) ==
                 -sign(connections::compare_versions(*other, *version)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (auto manifest = connections::read_release_manifest(text)) {
    for (const auto& [platform, entry] : manifest->platforms) {
      FUZZ_REQUIRE(connections::download_limit(entry) > 0 || entry.size == 0);
      if (!entry.size) FUZZ_REQUIRE(connections::download_limit(entry) == connections::kUnsizedDownloadCap);
      (void)connections::check_signed_manifest(*manifest, manifest->version, entry.checksum);
    }
    (void)connections::check_signed_manifest(*manifest, "1.0.0", "00");
    check_version(manifest->version, connections::parse_release_version("1.2.3-rc.1"));
  } else {
    FUZZ_REQUIRE(!manifest.error().empty());
  }
  if (auto feed = connections::read_feed(text)) {
    (void)connections::feed_download_link(*feed);
    if (auto date = connections::feed_release_date(*feed)) FUZZ_REQUIRE(date->size() == 10);
    for (const auto& [platform, entry] : feed->platforms) {
      if (auto link = connections::pick_platform_link(entry)) FUZZ_REQUIRE(!link->empty());
    }
    check_version(feed->version, connections::parse_release_version("0.9.0"));
  }
  // The input's halves as two version texts.
  std::string_view first = text.substr(0, text.size() / 2);
  std::string_view second = text.substr(text.size() / 2);
  check_version(first, connections::parse_release_version(second));
  check_version(text, std::nullopt);
  return 0;
}
