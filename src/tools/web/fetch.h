#pragma once
// `web_fetch`, the research job's page reader: the page comes through the URL guard, HTML is
// turned into readable Markdown (readable.h), other text passes through, a PDF is pointed at
// `web_fetch_pdf`; only when the learner switched it on does a page that yields no readable
// content go to the remote reader service. Every answer starts with a source line naming the
// final URL and the HTTP status.
//
//   register_tool(tools, new_web_fetch_tool(*web_client));
#include "tools/registry.h"
#include "tools/web/guard.h"
#include "tools/web/subagent_web_client.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::tools::web {

inline constexpr std::size_t kWebPageCap = 5 * 1024 * 1024;  // "5 MB" in messages
inline constexpr std::size_t kWebMinReadableLength = 200;
inline constexpr std::size_t kWebTextLimit = 40000;
inline constexpr std::string_view kRemoteReaderBase = "https://r.jina.ai";
inline constexpr std::string_view kWebFetchAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// `text` when it has at most 40,000 characters, else its first 40,000 followed by
// "\n[content truncated at 40000 characters]".
std::string truncate_page_text(std::string_view text);

struct WebFetchOptions {
  std::string reader_base{kRemoteReaderBase};
  GuardHooks guard{};        // tests: name resolver, last filter
  FetchPolicy policy{};      // tests against a local server allow loopback
};

ToolHandle new_web_fetch_tool(SubagentWebClient web, WebFetchOptions options = {});

}  // namespace corvanel::tools::web
