#include "agents/jobs/progress_label.h"

#include <gtest/gtest.h>

namespace corvanel::agents::jobs {
namespace {

TEST(ToolProgressLabel, ByToolAndArgument) {
  const struct {
    const char* tool;
    const char* arguments;
    const char* label;
  } cases[] = {
      {"web_fetch", R"({"url": "https://example.org/a/b?q=1"})", "fetching example.org"},
      {"web_fetch_pdf", R"({"url": "http://Example.org:8080#top"})", "fetching Example.org:8080"},
      {"web_fetch", R"({"url": "https://user:secret@example.org/private"})", "fetching example.org"},
      {"web_fetch", R"({"url": "http://token@example.org:81"})", "fetching example.org:81"},
      {"web_fetch", R"({"url": "ftp://example.org"})", "fetching"},
      {"web_fetch", R"({"url": "example.org"})", "fetching"},
      {"web_fetch", R"({"url": "https:///path"})", "fetching "},
      {"web_fetch", R"({"url": 3})", "fetching"},
      {"web_fetch", R"(null)", "fetching"},
      {"web_search", R"({"query": "enzyme \"kinetics\" "})", "searching \"enzyme \"kinetics\" \""},
      {"web_search", R"({"query": 42})", "searching"},
      {"scholar_paper", R"({"doi": "10.1/x"})", "reading paper record 10.1/x"},
      {"scholar_paper", R"({})", "reading paper record"},
      {"scholar_search", R"({"query": "CRISPR"})", "searching papers \"CRISPR\""},
      {"scholar_search", R"({"query": null})", "searching papers"},
      {"pdf_render", R"({"url": "https://x.org"})", "running pdf_render"},
      {"Web_Fetch", R"({"url": "https://x.org"})", "running Web_Fetch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_progress_label(c.tool, Json::parse(c.arguments)), c.label) << c.tool << " " << c.arguments;
  }
}

}  // namespace
}  // namespace corvanel::agents::jobs
