// web_fetch_pdf against a local server: the guard lets only loopback through (and only because
// the test's context allows it), and its last filter refuses any other address.
#include "tools/pdf/web_fetch_pdf.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::tools::pdf {
namespace {

using namespace corvanel::testing;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

web::GuardHooks loopback_only_hooks() {
  web::GuardHooks hooks;
  hooks.resolve_name = [](const std::string&, std::uint16_t)
      -> std::expected<std::vector<boost::asio::ip::address>, std::string> { return std::unexpected("no names here"); };
  hooks.last_filter = [](const boost::asio::ip::address& address) { return address.is_loopback(); };
  return hooks;
}

// Built outside the handlers: g++ 12 miscompiles a braced header list inside a coroutine.
FakeHeaders pdf_headers(std::string type) { return {{"Content-Type", std::move(type)}}; }
FakeHeaders pdf_location(std::string to) { return {{"Location", std::move(to)}}; }

// Three pages, the middle one blank. The texts hold 7 + 0 + 5 = 12 characters, and 12 over 3 pages
// gives the mean of 4 that the triage line reports.
std::string served_pdf() { return minimal_pdf({"Entropy", "", "Order"}); }

// Member order matters here: folder is built from temp, and base reads the port of server, so each
// must be declared after what it uses.
struct FetchPdfCase {
  TempDir temp;
  std::filesystem::path folder = temp / ".tmpZx9Yw8";
  // Targets are compared as they arrive on the wire, with percent escapes and query string left
  // in. The routes pair a path suffix with a content type so that each rule for accepting a
  // download can be seen alone.
  FakeHttpServer server{[](FakeExchange& ex) -> boost::asio::awaitable<void> {
    const std::string& target = ex.request().target;
    if (target == "/papers/Deep%20Learning.pdf" || target == "/html.pdf") {
      co_return co_await ex.respond(200, served_pdf(), pdf_headers("text/html"));
    }
    // The path has no .pdf suffix, so the content type alone gets this one accepted, and its upper
    // case shows that the type is compared without regard to case.
    if (target == "/get?id=7") co_return co_await ex.respond(200, served_pdf(), pdf_headers("APPLICATION/PDF"));
    // A real PDF that is still refused: the suffix counts only in lower case, and text/html does
    // not make up for it.
    if (target == "/upper.PDF") co_return co_await ex.respond(200, served_pdf(), pdf_headers("text/html"));
    if (target == "/none") co_return co_await ex.respond(200, served_pdf());
    // The redirect is relative to the server. Its goal answers without a content type and is
    // accepted for its .pdf suffix.
    if (target == "/moved") co_return co_await ex.respond(302, "", pdf_location("/final/report.pdf"));
    if (target == "/final/report.pdf") co_return co_await ex.respond(200, served_pdf());
    if (target == "/empty.pdf") co_return co_await ex.respond(200, "");
    if (target == "/page.pdf") co_return co_await ex.respond(200, "<html>no pdf</html>");
    // Declares 25 * 1024 * 1024 + 1 bytes but sends four, so the refusal has to come from the
    // header and not from counting the body.
    if (target == "/declared.pdf") {
      ex.close_after();
      co_return co_await ex.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 26214401\r\n\r\n%PDF");
    }
    if (target == "/exact.pdf" || target == "/over.pdf") {
      // Chunked, so that no length is declared: the cap applies while reading.
      std::string body = served_pdf();
      // 26,214,400 is 25 * 1024 * 1024, the cap itself, and the other size is one byte over.
      // Padding after the end marker keeps the file readable, so size is the only difference
      // between the two routes.
      body.resize(target == "/exact.pdf" ? 26'214'400 : 26'214'401, ' ');  // spaces after %%EOF
      co_await ex.start_chunks(200);
      // Steps of 1 MiB: 25 chunks for the exact body, and a 26th of a single byte for the one over
      // the cap. substr cuts the last piece at the end of the body.
      for (std::size_t at = 0; at < body.size(); at += 1 << 20) co_await ex.chunk(std::string_view(body).substr(at, 1 << 20));
      co_return co_await ex.end_chunks();
    }
    co_await ex.respond(404, "missing");
  }};
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  FetchPdfCase() { std::filesystem::create_directories(folder); }

  // Runs one whole tool call to its end and returns the finished output. Context and tool are new
  // for each call, so a test can swap the engine, while the static runtime is shared by all calls
  // through this method.
  ToolOutput fetch(const std::string& url, PdfEnginePtr engine = new_pdf_engine()) {
    static base::Runtime runtime{1, 1};
    auto context = std::make_shared<const PdfToolContext>(PdfToolContext{folder, std::move(engine), true});
    const ToolHandle tool = new_web_fetch_pdf_tool(context, loopback_only_hooks());
    return tool_result_output(runtime.block_on(tool->call(Json{{"url", url}}, {})));
  }
  // Counts directory entries of whatever kind, so a partial or temporary file left behind would
  // show up too. The empty braces become a default directory_iterator, which is the end position.
  std::size_t saved_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
};

std::string text_of(const ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content)
    if (auto* t = std::get_if<TextContent>(&part)) text += t->text;
  return text;
}

TEST(WebFetchPdf, SavesTriagesAndAnswersThePath) {
  FetchPdfCase c;
  // The spaces around the address are there to be trimmed: the Source line below shows it without
  // them.
  const ToolOutput output = c.fetch(" " + c.base + "/papers/Deep%20Learning.pdf ");
  ASSERT_FALSE(output.is_error) << text_of(output);
  const std::string path = output.details["path"].get<std::string>();
  // The file name comes from the last path segment without decoding it: the percent sign of %20
  // turns into a dash, giving Deep-20Learning, followed by eight hex digits.
  EXPECT_THAT(path, MatchesRegex(".*/\\.tmpZx9Yw8/Deep-20Learning-[0-9a-f]{8}\\.pdf"));
  EXPECT_EQ(read_file(path), served_pdf());
  EXPECT_EQ(text_of(output), "Saved: " + path + "\nSource: " + c.base +
                                 "/papers/Deep%20Learning.pdf\nPages: 3 (short)\nMean text per page: 4 chars\n"
                                 "Flagged pages (math- or image-heavy): none");
  // Stops the test here if nothing arrived, since the next lines index the first request.
  ASSERT_FALSE(c.server.requests().empty());
  EXPECT_EQ(c.server.requests()[0].header("User-Agent"), "corvanel-research-tools");
  EXPECT_EQ(c.server.requests()[0].header("Accept"), "application/pdf,*/*;q=0.8");

  // The source is the last hop's address; the name comes from it.
  const ToolOutput moved = c.fetch(c.base + "/moved");
  ASSERT_FALSE(moved.is_error) << text_of(moved);
  EXPECT_EQ(moved.details["source"], c.base + "/final/report.pdf");
  EXPECT_THAT(moved.details["path"].get<std::string>(), MatchesRegex(".*/report-[0-9a-f]{8}\\.pdf"));

  const ToolOutput typed = c.fetch(c.base + "/get?id=7");
  ASSERT_FALSE(typed.is_error) << text_of(typed);
  // The name is taken from the path alone, so "?id=7" leaves no trace in it.
  EXPECT_THAT(typed.details["path"].get<std::string>(), MatchesRegex(".*/get-[0-9a-f]{8}\\.pdf"));
  // Three accepted downloads leave three files: the folder holds nothing but the final PDFs.
  EXPECT_EQ(c.saved_files(), 3u);
}

TEST(WebFetchPdf, RefusalsInTheirOrder) {
  FetchPdfCase c;
  // Several inputs would fail more than one check, so the expected text also fixes which check
  // comes first. The ftp address is refused for its scheme before its name is looked up, or the
  // resolver's error would appear; the empty body is reported as empty and not as an unreadable
  // PDF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a url", "invalid URL: not a url"},
      {"ftp://example.com/a.pdf", "unsupported URL scheme ftp in ftp://example.com/a.pdf \u2014 only http and https work"},
      {c.base + "/missing.pdf", "download failed for " + c.base + "/missing.pdf: HTTP 404"},
      {c.base + "/upper.PDF", "not a PDF (content-type text/html)"},
      {c.base + "/none", "not a PDF (content-type )"},
      {c.base + "/declared.pdf", "PDF too large: the declared size exceeds the 25 MB cap (" + c.base + "/declared.pdf)"},
      {c.base + "/over.pdf", "PDF too large: the downloaded body exceeds the 25 MB cap (" + c.base + "/over.pdf)"},
      {c.base + "/empty.pdf", "the download from " + c.base + "/empty.pdf was empty"},
      {c.base + "/page.pdf", "the download is not a readable PDF: the file is not a readable PDF"},
      {"http://localhost.test/x.pdf", "could not resolve localhost.test: no names here"},
  };
  for (const auto& [url, error] : cases) {
    const ToolOutput output = c.fetch(url);
    EXPECT_TRUE(output.is_error) << url;
    EXPECT_EQ(text_of(output), error) << url;
  }
  // No refusal may leave a file behind, including those found only after the body was read, such
  // as page.pdf.
  EXPECT_EQ(c.saved_files(), 0u);

  // A body of exactly the cap is saved.
  const ToolOutput exact = c.fetch(c.base + "/exact.pdf");
  EXPECT_FALSE(exact.is_error) << text_of(exact);
  EXPECT_EQ(c.saved_files(), 1u);
}

TEST(WebFetchPdf, WithoutThePdfLibraryTheDownloadIsRemoved) {
  FetchPdfCase c;
  // With the default engine this route would pass on its suffix and hold a readable PDF, so the
  // failure comes from the stub engine alone. The count below shows that the download does not
  // stay in the folder.
  const ToolOutput output = c.fetch(c.base + "/html.pdf", stub_pdf_engine("no module"));
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(text_of(output), StartsWith("the download is not a readable PDF: PDF support is unavailable: the poppler "
                                          "PDF module could not be loaded (no module)."));
  EXPECT_EQ(c.saved_files(), 0u);
}

TEST(WebFetchPdf, TheProductsToolRefusesLoopback) {
  FetchPdfCase c;
  static base::Runtime runtime{1, 1};
  const ToolHandle tool = new_web_fetch_pdf_tool(new_pdf_tool_context(c.folder, new_pdf_engine()));
  EXPECT_EQ(tool->name(), "web_fetch_pdf");
  EXPECT_EQ(tool->timeout(), std::chrono::seconds(75));
  // Compares the serialized text, so the order of the keys is part of what is checked, not just
  // their values.
  EXPECT_EQ(tool->input_schema().dump(),
            R"({"type":"object","properties":{"url":{"type":"string","description":"The http(s) URL of the PDF."}},)"
            R"("required":["url"],"additionalProperties":false})");
  const ToolOutput output = tool_result_output(runtime.block_on(tool->call(Json{{"url", c.base + "/x.pdf"}}, {})));
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(text_of(output), ::testing::EndsWith("is non-public (loopback)"));
  // The refusal comes before any connection: the server has seen no request.
  EXPECT_TRUE(c.server.requests().empty());
  // A missing url argument behaves like an empty one and ends in the ordinary invalid URL error,
  // with nothing after the colon.
  const ToolOutput no_url = tool_result_output(runtime.block_on(tool->call(Json::object(), {})));
  EXPECT_EQ(text_of(no_url), "invalid URL: ");
}

}  // namespace
}  // namespace corvanel::tools::pdf
