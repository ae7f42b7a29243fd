/*
 * Turns a fetched feed into an offer for this platform, or into none. The versions are compared
 * first, so a feed with nothing newer succeeds even if it has no package for this platform. Only a
 * newer release has its address and signature examined, and the signature is decoded from base64
 * but not verified here.
 */
#include "shell/updater/update_offer.h"

#include "base/crypto.h"
#include "platform/target.h"
#include "providers/connections/release_manifest.h"

namespace corvanel::shell::updater {

std::expected<std::optional<UpdateOffer>, std::string> read_update_offer(const providers::connections::Feed& feed,
                                                                        std::string_view current_version) {
  namespace connections = providers::connections;
  const auto latest = connections::parse_release_version(feed.version);
  if (!latest) return std::unexpected("the signed feed carried an unreadable version " + feed.version);
  const auto running = connections::parse_release_version(current_version);
  if (!running) return std::unexpected("this program's own version " + std::string(current_version) + " is unreadable");
  // An equal or older version is a success holding an empty optional, not an error: running 1.2.0
  // against a feed of 1.2.0 or 1.1.9 offers nothing.
  if (connections::compare_versions(*latest, *running) <= 0) return std::optional<UpdateOffer>();

  const auto entry = feed.platforms.find(platform::kUpdateFeedPlatform);
  if (entry == feed.platforms.end())
    return std::unexpected("the signed feed has no package for " + std::string(platform::kUpdateFeedPlatform));
  const auto& url = entry->second.url;
  if (!url || url->empty()) return std::unexpected(std::string("the signed feed's package has no address"));
  const auto& signature = entry->second.signature;
  // The length is bounded before decoding, so an oversized text is never decoded.
  if (!signature || signature->size() > kSignatureTextLimit)
    return std::unexpected(std::string("the signed feed's package has no usable signature"));
  auto signature_file = base::decode_base64(*signature);
  if (!signature_file) return std::unexpected(std::string("the signed feed's signature is not base64"));
  return std::optional<UpdateOffer>(UpdateOffer{feed.version, *url, std::move(*signature_file)});
}

}  // namespace corvanel::shell::updater
