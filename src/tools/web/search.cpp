#include "tools/web/search.h"

#include "net/web_url.h"
#include "tools/http/text_body.h"
#include "tools/http/tool_client.h"
#include "tools/openstax/entity.h"
#include "tools/tool_schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvanel::tools::web {

namespace {

int search_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XX" a byte;
// bytes that are not UTF-8 come out as U+FFFD (the decoder used for pages does that).
std::string search_form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && search_hex(text[i + 1]) >= 0 && search_hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(search_hex(text[i + 1]) * 16 + search_hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return http::decode_text_body(bytes, "text/plain; charset=utf-8");
}

// The length of a Unicode white-space character at `at` (0 when there is none there).
std::size_t search_space_at(std::string_view text, std::size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = text.substr(at);
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80")) return 3;
  if (rest.size() >= 3 && c == 0xe2) {
    auto b1 = static_cast<unsigned char>(rest[1]);
    auto b2 = static_cast<unsigned char>(rest[2]);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b1 == 0x81 && b2 == 0x9f) return 3;
  }
  return 0;
}

const RE2& search_link_pattern() {
  static const RE2 re(R"re((?s)<a[^>]*class="[^"]*result__a[^"]*"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re");
  return re;
}
const RE2& search_snippet_pattern() {
  static const RE2 re(R"re((?s)class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>)re");
  return re;
}
const RE2& search_tag_pattern() {
  static const RE2 re(R"re((?s)<[^>]*>)re");
  return re;
}

std::string search_clean(std::string_view fragment) {
  std::string text(fragment);
  RE2::GlobalReplace(&text, search_tag_pattern(), " ");
  return html_snippet_text(text);
}

}  // namespace

Json search_hit_json(const SearchHit& hit) {
  return Json{{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}};
}

std::string html_snippet_text(std::string_view fragment) {
  const std::string decoded = openstax::decode_entities(fragment);
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < decoded.size();) {
    if (std::size_t n = search_space_at(decoded, i)) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += decoded[i++];
  }
  return out;
}

std::string resolve_result_link(std::string_view link) {
  std::string text(link);
  if (text.size() >= 2 && text.starts_with("//")) text = "https:" + text;
  auto url = net::WebUrl::parse(text);
  if (!url || url->search().empty()) return text;
  std::string_view query = url->search().substr(1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (search_form_decode(pair.substr(0, eq)) == "uddg") {
      return eq == std::string_view::npos ? std::string() : search_form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return text;
}

std::vector<SearchHit> parse_results_page(std::string_view page, std::size_t maximum) {
  std::vector<std::string> snippets;
  {
    re2::StringPiece input(page.data(), page.size());
    re2::StringPiece snippet;
    while (RE2::FindAndConsume(&input, search_snippet_pattern(), &snippet)) {
      snippets.push_back(search_clean(std::string_view(snippet.data(), snippet.size())));
    }
  }
  std::vector<SearchHit> hits;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece href, title;
  while (hits.size() < maximum && RE2::FindAndConsume(&input, search_link_pattern(), &href, &title)) {
    SearchHit hit;
    hit.title = search_clean(std::string_view(title.data(), title.size()));
    hit.url = resolve_result_link(std::string_view(href.data(), href.size()));
    if (hits.size() < snippets.size()) hit.snippet = snippets[hits.size()];
    hits.push_back(std::move(hit));
  }
  return hits;
}

boost::asio::awaitable<std::expected<std::vector<SearchHit>, std::string>> search_duckduckgo(
    std::string base, std::string query, std::size_t count, net::ClientOptions client_base) {
  auto executor = co_await boost::asio::this_coro::executor;
  // A client that cannot be built fails the search (never one without the time-out).
  auto client = http::build_tool_client(
      executor, {.user_agent = std::string(kSearchUserAgent), .total_timeout = kSearchTimeout, .base = std::move(client_base)});
  auto url = net::WebUrl::parse(base + "/html/");
  if (!url) co_return std::unexpected("duckduckgo request failed: invalid URL " + base + "/html/: " + url.error());
  std::vector<std::pair<std::string, std::string>> pairs = {{"q", std::move(query)}};
  url->set_query_pairs(pairs);
  auto response = co_await client.send(net::ClientRequest("GET", url->href()));
  if (!response) co_return std::unexpected("duckduckgo request failed: " + response.error().text());
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("duckduckgo returned HTTP " + std::to_string(response->status));
  }
  auto page = co_await http::fetch_text_body(*response, http::kTextBodyCap);
  if (!page) co_return std::unexpected("duckduckgo response unreadable: " + page.error().text());
  co_return parse_results_page(*page, count);
}

namespace {

class DuckDuckGoBackend final : public WebSearchBackend {
 public:
  DuckDuckGoBackend(std::string base, net::ClientOptions client_base)
      : base_(std::move(base)), client_base_(std::move(client_base)) {}
  std::string name() const override { return std::string(kDuckDuckGoName); }
  std::optional<std::string> note() const override { return std::string(kDuckDuckGoNote); }
  boost::asio::awaitable<std::expected<std::vector<SearchHit>, std::string>> search(std::string query,
                                                                                    std::size_t count) const override {
    co_return co_await search_duckduckgo(base_, std::move(query), count, client_base_);
  }

 private:
  std::string base_;
  net::ClientOptions client_base_;
};

}  // namespace

WebSearchBackendPtr new_duckduckgo_backend(std::string base, net::ClientOptions client_base) {
  return std::make_shared<const DuckDuckGoBackend>(std::move(base), std::move(client_base));
}

namespace {

constexpr std::size_t kDefaultSearchHits = 5;
constexpr std::size_t kMostSearchHits = 10;

// The wanted number of hits: a non-negative whole number brought into 1..10, else 5. The
// schema check refuses other counts first; this holds for a call reached without it.
std::size_t search_hit_count(const Json& arguments) {
  const auto found = arguments.find("count");
  if (found == arguments.end() || !found->is_number_integer()) return kDefaultSearchHits;
  if (found->is_number_unsigned()) return std::clamp<std::uint64_t>(found->get<std::uint64_t>(), 1, kMostSearchHits);
  const std::int64_t count = found->get<std::int64_t>();
  if (count < 0) return kDefaultSearchHits;
  return std::clamp<std::int64_t>(count, 1, kMostSearchHits);
}

// Built outside the tool's coroutine: g++ 12 mishandles initializer lists there.
ToolReply search_tool_reply(const WebSearchBackend& backend, const std::vector<SearchHit>& hits) {
  Json list = Json::array();
  for (const SearchHit& hit : hits) list.push_back(search_hit_json(hit));
  const std::optional<std::string> note = backend.note();
  Json details{{"engine", backend.name()}, {"note", note ? Json(*note) : Json(nullptr)}, {"count", hits.size()}};
  return json_reply(std::move(list), std::move(details));
}

class WebSearchTool final : public AgentTool {
 public:
  explicit WebSearchTool(WebSearchBackendPtr backend) : backend_(std::move(backend)) {}
  std::string name() const override { return "web_search"; }
  std::string description() const override {
    return "Search the web. Returns an array of hits, each with a title, url and snippet. Follow up with web_fetch "
           "to read a promising page.";
  }
  Json input_schema() const override {
    return tool_schema_object({
        {"query", Json{{"type", "string"}, {"description", "What to search for."}}, true},
        {"count",
         Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 10}, {"description", "How many hits to return (default 5)."}},
         false},
    });
  }
  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    std::string query;
    std::size_t count = kDefaultSearchHits;
    if (arguments.is_object()) {
      if (const auto found = arguments.find("query"); found != arguments.end() && found->is_string()) {
        query = found->get<std::string>();
      }
      count = search_hit_count(arguments);
    }
    auto hits = co_await backend_->search(std::move(query), count);
    if (!hits) co_return error_reply("web_search failed: " + hits.error());
    co_return search_tool_reply(*backend_, *hits);
  }

 private:
  WebSearchBackendPtr backend_;
};

}  // namespace

ToolHandle new_web_search_tool(WebSearchBackendPtr backend) {
  return std::make_shared<const WebSearchTool>(std::move(backend));
}

}  // namespace corvanel::tools::web
