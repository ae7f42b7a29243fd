#pragma once
// The update check: the release feed read afresh over HTTP(S) by a client of its own, and the
// answer of GET /api/updates/check built from it and the running build's version. Nothing is
// cached or stored.
//
//   auto feed = co_await fetch_release_feed(executor, url, FeedFetchOptions{});
//   auto answer = update_check_answer(current_version, *feed, base::now_iso_timestamp());
//
// Failures carry the status the route answers and its text (502 for the feed, 500 for the
// build's own version).
#include "base/json.h"
#include "providers/connections/release_manifest.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel::providers::connections {

struct UpdateCheckFailure {
  int status = 502;
  std::string message;
};

// One exchange with the feed: head and body within 10 seconds.
inline constexpr std::chrono::seconds kFeedTimeout{10};
// A feed is one small JSON object; a larger body is no feed (and must not fill memory).
inline constexpr std::size_t kMaxFeedBytes = 1u << 20;

struct FeedFetchOptions {
  std::filesystem::path extra_ca_file{};  // PEM trusted besides the system roots (tests)
  std::size_t max_body_bytes = kMaxFeedBytes;
};

// GET of the feed with no headers beyond the client's own (no User-Agent of ours):
//   "update check could not start: " + cause          the client cannot be built
//   "the release feed is unreachable: " + cause       no response head within the time-out
//   "the release feed answered " + "404 Not Found"    a status outside 200-299
//   "the release feed was unreadable: " + cause       the body is cut, too large, late or no Feed
boost::asio::awaitable<std::expected<Feed, UpdateCheckFailure>> fetch_release_feed(boost::asio::any_io_executor executor,
                                                                                   std::string url,
                                                                                   FeedFetchOptions options);

// {"current", "latest", "updateAvailable", "downloadUrl", "notes", "checkedAt"}: "latest" is the
// feed's version trimmed and without leading "v"s, "updateAvailable" whether it is greater
// than `current` (compare_versions), "downloadUrl" this platform's link or null. Failures:
//   502 "the release feed carried an unreadable version " + the feed's version as received;
//   500 "this build's own version " + current + " is unreadable".
std::expected<Json, UpdateCheckFailure> update_check_answer(std::string_view current, const Feed& feed,
                                                            std::string checked_at);

}  // namespace corvanel::providers::connections
