#pragma once
// What the signed release feed offers a program of a given version: the newer release's
// version, the package's address and the text of its minisign signature file (the feed
// carries its base64), or none when the feed names nothing newer. The feed comes from the
// network, so every piece of it is checked here before the updater acts on it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::connections {
struct Feed;
}

namespace corvanel::shell::updater {

struct UpdateOffer {
  std::string version;  // as written in the feed
  std::string package_url;
  std::string signature;  // the signature file's text
};

// A signature file is four short lines; its base64 in the feed is a little longer.
inline constexpr std::size_t kSignatureTextLimit = 8192;

// Failures: the feed's or the program's version unreadable, no package address or no usable
// signature for this platform.
std::expected<std::optional<UpdateOffer>, std::string> read_update_offer(const providers::connections::Feed& feed,
                                                                        std::string_view current_version);

}  // namespace corvanel::shell::updater
