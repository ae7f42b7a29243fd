/*
 * Downloads the release feed and turns it into the JSON answer of an update check.
 * fetch_release_feed does the network part and yields a parsed Feed; update_check_answer needs no
 * network and compares that feed with the running version. Both report failure as a status and a
 * message: 502 when the feed is at fault, 500 when this build's own version cannot be read.
 */
#include "providers/connections/update_check.h"

#include "base/unicode.h"
#include "net/client.h"
#include "net/http_text.h"

#include <utility>

namespace corvanel::providers::connections {
namespace {

UpdateCheckFailure feed_failure(std::string message) { return {502, std::move(message)}; }

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across each
// co_await.
boost::asio::awaitable<std::expected<Feed, UpdateCheckFailure>> fetch_release_feed(boost::asio::any_io_executor executor,
                                                                                   std::string url,
                                                                                   FeedFetchOptions options) {
  net::ClientOptions client_options;
  client_options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout);
  client_options.extra_ca_file = options.extra_ca_file;
  auto client = net::HttpClient::create(std::move(executor), std::move(client_options));
  if (!client) co_return std::unexpected(feed_failure("update check could not start: " + client.error().text()));
  net::ClientRequest request("GET", std::move(url));
  net::SendOptions send;
  // The same limit is given to the send and to read_all below, so the two must be changed
  // together.
  send.max_body_bytes = options.max_body_bytes;
  auto response = co_await client->send(std::move(request), std::move(send));
  if (!response) co_return std::unexpected(feed_failure("the release feed is unreachable: " + response.error().text()));
  // Anything outside 200 to 299 fails before the body is read, including a 304 or a redirect
  // status that arrives here.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(feed_failure("the release feed answered " + std::to_string(response->status) + " " +
                                           std::string(net::status_reason(response->status))));
  }
  // A body that breaks off or exceeds the limit and one that read_feed rejects share a prefix; the
  // text after it tells them apart.
  auto body = co_await response->body.read_all(options.max_body_bytes);
  if (!body) co_return std::unexpected(feed_failure("the release feed was unreadable: " + body.error().text()));
  auto feed = read_feed(*body);
  if (!feed) co_return std::unexpected(feed_failure("the release feed was unreadable: " + feed.error()));
  co_return std::move(*feed);
}

std::expected<Json, UpdateCheckFailure> update_check_answer(std::string_view current, const Feed& feed,
                                                            std::string checked_at) {
  // The feed's version is tested first, so when both versions are unreadable the caller gets the
  // 502.
  const auto latest = parse_release_version(feed.version);
  if (!latest) return std::unexpected(feed_failure("the release feed carried an unreadable version " + feed.version));
  const auto running = parse_release_version(current);
  if (!running) {
    return std::unexpected(UpdateCheckFailure{500, "this build's own version " + std::string(current) + " is unreadable"});
  }
  // Repeats the trimming parse_release_version does, so "latest" shows the text that was compared:
  // " v2.1.0" is answered as "2.1.0".
  std::string_view cleaned = base::trim(feed.version);
  while (cleaned.starts_with('v')) cleaned.remove_prefix(1);
  const auto link = feed_download_link(feed);
  Json answer = Json::object();
  answer["current"] = std::string(current);
  answer["latest"] = std::string(cleaned);
  // Strictly greater, so an equal or older feed offers nothing, while a feed at 1.2.0+2 is an
  // update for a running 1.2.0+1.
  answer["updateAvailable"] = compare_versions(*latest, *running) > 0;
  // Missing values become null instead of dropping the key. The link does not affect
  // updateAvailable, so an update can be announced with a null downloadUrl when the feed has no
  // link for this platform.
  answer["downloadUrl"] = link ? Json(*link) : Json(nullptr);
  answer["notes"] = feed.notes ? Json(*feed.notes) : Json(nullptr);
  answer["checkedAt"] = std::move(checked_at);
  return answer;
}

}  // namespace corvanel::providers::connections
