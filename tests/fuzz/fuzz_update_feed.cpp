// The desktop updater's reading of the signed release feed on any bytes: the feed as fetched
// and the running program's version, cut at "\n--\n". None may crash; an offer is of a release
// newer than the program, names a package address and carries the signature file that the
// feed's base64 decodes to, which the signature check reads without crashing.
#include "fuzz/fuzz_check.h"
#include "platform/target.h"
#include "providers/connections/release_manifest.h"
#include "shell/updater/minisign.h"
#include "shell/updater/update_offer.h"

using namespace corvanel;
namespace connections = corvanel::providers::connections;
namespace updater = corvanel::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto pieces = fuzz::split_input(text, "\n--\n");
  const std::string_view feed_text = pieces[0];
  const std::string_view running = pieces.size() > 1 ? pieces[1] : std::string_view("1.0.0");

  auto feed = connections::read_feed(feed_text);
  if (!feed) {
    FUZZ_REQUIRE(!feed.error().empty());
    return 0;
  }
  for (std::string_view version : {running, std::string_view("0.0.0"), std::string_view(feed->version)}) {
    auto offer = updater::read_update_offer(*feed, version);
    if (!offer) {
      FUZZ_REQUIRE(!offer.error().empty());
      continue;
    }
    const auto latest = connections::parse_release_version(feed->version);
    const auto current = connections::parse_release_version(version);
    FUZZ_REQUIRE(latest && current);
    if (!*offer) {
      FUZZ_REQUIRE(connections::compare_versions(*latest, *current) <= 0);
      continue;
    }
    const updater::UpdateOffer& found = **offer;
    FUZZ_REQUIRE(connections::compare_versions(*latest, *current) > 0);
    FUZZ_REQUIRE(found.version == feed->version);
    const auto entry = feed->platforms.find(platform::kUpdateFeedPlatform);
    FUZZ_REQUIRE(entry != feed->platforms.end());
    FUZZ_REQUIRE(!found.package_url.empty() && entry->second.url == found.package_url);
    FUZZ_REQUIRE(entry->second.signature && entry->second.signature->size() <= updater::kSignatureTextLimit);
    FUZZ_REQUIRE(found.signature.size() <= updater::kSignatureTextLimit);

    updater::MinisignPublicKey key;
    updater::PackageSignatureCheck check(key);
    check.update(found.package_url);
    if (auto verified = check.finish(found.signature, found.version); !verified) FUZZ_REQUIRE(!verified.error().empty());
  }
  // A version the feed names is never newer than itself.
  if (auto same = updater::read_update_offer(*feed, feed->version); same) FUZZ_REQUIRE(!*same);
  return 0;
}
