/*
 * Gets text from the cache or the network through coroutines that borrow the reader for its base
 * addresses, limits, token and cache. fetch_repo_file and api_get_text try the mirror, then the
 * real address, and turn a failure there into a message, while fetch_quietly drops the reason. A
 * body is cached only after both its status and its read have succeeded. The key is the address
 * asked, so mirror and real copies are separate entries, and forget_api_text has to rebuild the
 * same keys.
 */
#include "tools/openstax/fetch.h"

#include "base/async/clock.h"
#include "tools/http/text_body.h"
#include "tools/http/tool_client.h"
#include "tools/openstax/book_id.h"

#include <chrono>

namespace corvanel::tools::openstax {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryDelay = 300ms;

bool is_success(int status) { return status >= 200 && status <= 299; }

// The cached body of `address`, or the body of a successful GET (then cached); none on any
// failure. The mirror and the site's listing fail silently this way.
boost::asio::awaitable<std::optional<std::string>> fetch_quietly(const OpenStaxReader& reader, std::string address) {
  if (auto cached = reader.cache_get(address)) co_return cached;
  // Passing false keeps the token out of requests to the mirror and the site.
  auto response = co_await github_api_get(reader, address, false);
  if (!response || !is_success(response->status)) co_return std::nullopt;
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::nullopt;
  reader.cache_put(address, *text);
  co_return std::move(*text);
}

}  // namespace

// The address is taken by value so that the coroutine owns it across suspensions; the reader is
// held by reference and must outlive the call. A status outside 5xx, 404 included, comes back as a
// response, so callers check the status themselves.
boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> github_api_get(const OpenStaxReader& reader,
                                                                                      std::string address,
                                                                                      bool api_headers) {
  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await base::real_clock().sleep_for(kRetryDelay);
    // Built anew on each attempt, because send consumes the request.
    net::ClientRequest request("GET", address);
    if (api_headers) {
      request.headers.add("Accept", "application/vnd.github+json");
      // Only requests for the API carry the token; the client drops it on a redirect to
      // another origin.
      if (const auto& token = reader.github_token()) request.headers.add("Authorization", "Bearer " + *token);
    }
    net::SendOptions options;
    options.max_body_bytes = reader.limits().body_bytes;
    auto response = co_await reader.client().send(std::move(request), std::move(options));
    if (!response) {
      last_error = response.error().text();
      // On the second attempt this ends the loop, and last_error is returned below.
      continue;
    }
    if (response->status >= 500 && response->status <= 599) {
      last_error = "HTTP " + std::to_string(response->status);
      continue;
    }
    co_return std::move(*response);
  }
  co_return std::unexpected(std::move(last_error));
}

// The response is borrowed, so the caller keeps it alive until this finishes.
boost::asio::awaitable<std::expected<std::string, std::string>> read_text_body(const OpenStaxReader& reader,
                                                                              net::ClientResponse& response) {
  auto text = co_await http::fetch_text_body(response, reader.limits().body_bytes);
  if (!text) co_return std::unexpected(text.error().text());
  co_return std::move(*text);
}

boost::asio::awaitable<std::optional<std::string>> fetch_mirror_text(const OpenStaxReader& reader, std::string path) {
  const auto& mirror = reader.bases().mirror_base;
  if (!mirror) co_return std::nullopt;
  co_return co_await fetch_quietly(reader, *mirror + path);
}

boost::asio::awaitable<std::optional<std::string>> fetch_site_text(const OpenStaxReader& reader, std::string path) {
  const auto& site = reader.bases().site_base;
  if (!site) co_return std::nullopt;
  co_return co_await fetch_quietly(reader, *site + path);
}

boost::asio::awaitable<std::expected<RepoFile, std::string>> fetch_repo_file(const OpenStaxReader& reader,
                                                                            std::string path) {
  // A mirror failure carries no reason here, so an error text from this method is about the raw
  // address alone. The flag tells the caller which source answered.
  if (auto mirrored = co_await fetch_mirror_text(reader, path)) co_return RepoFile{std::move(*mirrored), true};
  std::string address = reader.bases().raw_base + path;
  if (auto cached = reader.cache_get(address)) co_return RepoFile{std::move(*cached), false};
  auto response = co_await github_api_get(reader, address, false);
  if (!response) co_return std::unexpected("could not fetch " + address + ": " + response.error());
  if (!is_success(response->status))
    co_return std::unexpected("could not fetch " + address + ": HTTP " + std::to_string(response->status));
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::unexpected("could not read " + address + ": " + text.error());
  reader.cache_put(address, *text);
  co_return RepoFile{std::move(*text), false};
}

std::optional<std::string> mirror_path_for(std::string_view api_path) {
  // The whole path with its query must match; another page or page size gets no mirror path and
  // goes to the API.
  if (api_path == "/orgs/openstax/repos?per_page=100&page=1") return "/api/orgs/openstax/repos.json";
  constexpr std::string_view head = "/repos/openstax/";
  constexpr std::string_view tail = "/contents/collections";
  // The size test matters because head ends and tail begins with a slash.
  // "/repos/openstax/contents/collections" passes both other tests by sharing that slash, but has
  // 36 characters against 16 + 21 = 37, and the subtraction below would wrap.
  if (!api_path.starts_with(head) || !api_path.ends_with(tail) || api_path.size() < head.size() + tail.size())
    return std::nullopt;
  // What lies between head and tail: "osbooks-x" for
  // "/repos/openstax/osbooks-x/contents/collections". The name check then decides whether it may
  // go into a mirror path.
  const auto repo = api_path.substr(head.size(), api_path.size() - head.size() - tail.size());
  if (!is_book_repository_name(repo)) return std::nullopt;
  return "/api/repos/openstax/" + std::string(repo) + "/contents/collections.json";
}

boost::asio::awaitable<std::expected<std::string, std::string>> api_get_text(const OpenStaxReader& reader,
                                                                            std::string path) {
  if (auto mirror_path = mirror_path_for(path)) {
    if (auto mirrored = co_await fetch_mirror_text(reader, *mirror_path)) co_return std::move(*mirrored);
  }
  std::string address = reader.bases().api_base + path;
  if (auto cached = reader.cache_get(address)) co_return std::move(*cached);
  auto response = co_await github_api_get(reader, address, true);
  if (!response) co_return std::unexpected("API request to " + address + " failed: " + response.error());
  // A 5xx was already turned into an error by github_api_get, so the statuses refused here are the
  // others outside 200 to 299.
  if (!is_success(response->status)) {
    std::string message = "API request to " + address + " failed: HTTP " + std::to_string(response->status);
    if (response->status == 403) message += " — the rate limit was likely hit; set GITHUB_TOKEN to raise it";
    co_return std::unexpected(std::move(message));
  }
  auto text = co_await read_text_body(reader, *response);
  if (!text) co_return std::unexpected("API response from " + address + " unreadable: " + text.error());
  reader.cache_put(address, *text);
  co_return std::move(*text);
}

void forget_api_text(const OpenStaxReader& reader, std::string_view path) {
  // api_get_text may have answered from either entry and looks at the mirror's first, so both are
  // dropped. The keys must be built exactly as the fetches build them.
  if (auto mirror_path = mirror_path_for(path); mirror_path && reader.bases().mirror_base)
    reader.cache_remove(*reader.bases().mirror_base + *mirror_path);
  reader.cache_remove(reader.bases().api_base + std::string(path));
}

}  // namespace corvanel::tools::openstax
