#pragma once
// The keyless web search: DuckDuckGo's HTML results page, fetched with a client of its own and
// read with three regular expressions (result links, snippets, tags), and `web_search`, the
// research jobs' tool over a search backend.
//
//   auto hits = co_await search_duckduckgo(std::string(kDuckDuckGoBase), "cell membrane", 5);
//   if (!hits) co_return error_reply("web_search failed: " + hits.error());
//   register_tool(tools, new_web_search_tool(services.web_search));
#include "base/json.h"
#include "net/client.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::web {

inline constexpr std::string_view kDuckDuckGoBase = "https://html.duckduckgo.com";
inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36";
inline constexpr std::chrono::seconds kSearchTimeout{20};

// One hit: its JSON object has the keys title, url, snippet, in that order.
struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};
Json search_hit_json(const SearchHit& hit);

// At most `maximum` hits in page order; the i-th result link takes the i-th snippet (empty when
// there are fewer). Never fails: a page without result links gives none.
std::vector<SearchHit> parse_results_page(std::string_view page, std::size_t maximum);
// A result link's target: "https:" put before a "//" link, then the decoded `uddg` query value
// of DuckDuckGo's redirect links when the link reads as a URL that has one.
std::string resolve_result_link(std::string_view link);
// An HTML fragment whose tags were already replaced: character references decoded, white space
// runs (Unicode) joined by single spaces, trimmed.
std::string html_snippet_text(std::string_view fragment);

// GET {base}/html/?q={query} (form-encoded), 20-second time-out, the page read under the text
// cap (16 MiB). The error is "duckduckgo request failed: ...", "duckduckgo returned HTTP
// {status}" or "duckduckgo response unreadable: ...". `client_base` is the client
// configuration the search's own settings go on (tests: their CA file).
boost::asio::awaitable<std::expected<std::vector<SearchHit>, std::string>> search_duckduckgo(
    std::string base, std::string query, std::size_t count, net::ClientOptions client_base = {});

// Where the web_search tool runs its searches: DuckDuckGo in the product, a fake in tests.
class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
  // The engine's name and its note for whoever reads the results ("duckduckgo", "keyless
  // engine; results may be rate-limited").
  virtual std::string name() const = 0;
  virtual std::optional<std::string> note() const = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<SearchHit>, std::string>> search(std::string query,
                                                                                            std::size_t count) const = 0;
};
using WebSearchBackendPtr = std::shared_ptr<const WebSearchBackend>;

inline constexpr std::string_view kDuckDuckGoName = "duckduckgo";
inline constexpr std::string_view kDuckDuckGoNote = "keyless engine; results may be rate-limited";

// search_duckduckgo at `base`.
WebSearchBackendPtr new_duckduckgo_backend(std::string base = std::string(kDuckDuckGoBase),
                                           net::ClientOptions client_base = {});

// `web_search` {query, count 1..10 (default 5)}: the hits as a JSON array, with the details
// {"engine", "note", "count"}; a failed search answers "web_search failed: {message}".
ToolHandle new_web_search_tool(WebSearchBackendPtr backend);

}  // namespace corvanel::tools::web
