/*
 * Runs the web fetch tool against servers on loopback and checks the reply's text, details and
 * error flag. The fixture wires a client, a settings file and a locked-down guard into one tool,
 * and its fetch blocks until the tool's coroutine has finished. The settings file is the one thing
 * a test changes between calls; it switches the remote reader on. Pages pass through the type
 * check, the size cap and the text extraction, and the remote reader is asked only after
 * extraction has failed.
 */
#include "tools/web/fetch.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/settings_file.h"
#include "support/html_pages.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::tools::web {
namespace {

namespace ip = boost::asio::ip;

// The coroutine handlers call this instead of writing a braced header list, for the compiler
// reason given at guard_location in guard_test.cpp.
testing::FakeHeaders fetch_type(std::string type) { return {{"Content-Type", std::move(type)}}; }

// std::get throws if the body holds another alternative, so a reply of another kind ends the test
// here.
std::string fetch_reply_text(const ToolReply& reply) { return std::get<TextBody>(reply.body).text; }

// The tool against a local server: loopback allowed, nothing else reachable.
struct WebFetchFixture {
  // Members are destroyed in reverse order: the tool goes first, then the runtime whose executor
  // its client was given, and the directory with the settings file last.
  testing::TempDir dir;
  base::Runtime runtime{1};
  ToolHandle tool;

  explicit WebFetchFixture(std::string reader_base = "http://127.0.0.1:9") {
    auto web = new_subagent_web_client(runtime.executor(),
                                       testing::settings_file_source(dir / "settings.json"));
    EXPECT_TRUE(web);
    WebFetchOptions options;
    options.reader_base = std::move(reader_base);
    options.policy.allow_loopback = true;
    // Each name lookup fails, so a page can be reached only through a literal address.
    options.guard.resolve_name = [](const std::string&, std::uint16_t)
        -> std::expected<std::vector<ip::address>, std::string> { return std::unexpected("no names in tests"); };
    options.guard.last_filter = [](const ip::address& address) { return address.is_loopback(); };
    tool = new_web_fetch_tool(*web, std::move(options));
  }
  // Rewrites the whole file. The stream is a temporary, so it is flushed and closed at the end of
  // the statement, before the next fetch. The tool has been built by then, so it must read the
  // setting at the time of the call.
  void remote_reader(bool on) {
    std::ofstream(dir / "settings.json", std::ios::trunc)
        << R"({"agent":{"remoteReader":{"enabled":)" << (on ? "true" : "false") << "}}}";
  }
  ToolReply fetch(Json arguments) { return runtime.block_on(tool->call(std::move(arguments), {})); }
};

std::string fetch_page(const std::string& target) {
  if (target == "/article") return testing::generated_article_page(3);
  if (target == "/short") return "<html><body><p>Too short to read.</p></body></html>";
  // Ten bytes of ISO-8859-1: E9 and E8 are é and è, and neither is valid UTF-8 here. After
  // conversion they must read C3 A9 and C3 A8.
  if (target == "/latin1") return std::string("caf\xE9 cr\xE8me", 10);
  // The cap is inclusive: a body of exactly kWebPageCap bytes is read, one byte more is refused.
  if (target == "/exact") return std::string(kWebPageCap, 'a');
  if (target == "/over") return std::string(kWebPageCap + 1, 'a');
  return "<html><body><article>" + testing::generated_article_page(5) + "</article></body></html>";
}

TEST(WebFetch, ReadsPagesTextAndPointsAtPdfs) {
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    const std::string target = ex.request().target;
    // The odd capitals and the charset parameter show that the media type is matched without
    // regard to either.
    if (target == "/paper.pdf") co_return co_await ex.respond(200, "%PDF-1.7", fetch_type("Application/PDF; charset=utf-8"));
    if (target == "/image") co_return co_await ex.respond(200, "png", fetch_type("image/png"));
    // FF can't occur in UTF-8, so the reply must carry U+FFFD (EF BF BD) in its place.
    if (target == "/plain") co_return co_await ex.respond(200, std::string("ok \xFF", 4), fetch_type("text/plain"));
    if (target == "/latin1") co_return co_await ex.respond(200, fetch_page(target), fetch_type("text/plain; charset=ISO-8859-1"));
    // Sent with no type given and with leading whitespace, so the tool has to recognise HTML from
    // the body itself.
    if (target == "/untyped") co_return co_await ex.respond(200, "  \n" + fetch_page("/article"));
    // An error status does not stop the extraction: the page is read as usual and the reply's
    // first line shows 404.
    if (target == "/missing") co_return co_await ex.respond(404, fetch_page("/article"), fetch_type("text/html"));
    co_await ex.respond(200, fetch_page(target), fetch_type("text/html; charset=utf-8"));
  });
  WebFetchFixture f;
  const std::string base = server.url("");

  // A missing "url" is treated like an empty one, hence the message that ends after the colon.
  auto missing = f.fetch(Json::object());
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(fetch_reply_text(missing), "invalid URL: ");
  auto ftp = f.fetch(Json{{"url", "ftp://example.com/x"}});
  EXPECT_EQ(fetch_reply_text(ftp), "unsupported URL scheme ftp in ftp://example.com/x \xE2\x80\x94 only http and https work");

  auto pdf = f.fetch(Json{{"url", base + "/paper.pdf"}});
  // Pointing at the PDF tool is an ordinary reply and not an error.
  EXPECT_FALSE(pdf.is_error);
  EXPECT_EQ(fetch_reply_text(pdf), base + "/paper.pdf serves a PDF. Call web_fetch_pdf with this URL to download and read it.");
  EXPECT_EQ(pdf.details, (Json{{"url", base + "/paper.pdf"}, {"pdf", true}}));

  auto image = f.fetch(Json{{"url", base + "/image"}});
  EXPECT_EQ(fetch_reply_text(image), "unsupported content type image/png at " + base + "/image");

  auto plain = f.fetch(Json{{"url", base + "/plain"}});
  EXPECT_EQ(fetch_reply_text(plain), "Source: " + base + "/plain (HTTP 200)\n\nok \xEF\xBF\xBD");
  EXPECT_EQ(plain.details, (Json{{"url", base + "/plain"}, {"status", 200}, {"contentType", "text/plain"}}));
  // The declared charset is honoured, not taken for UTF-8.
  auto latin1 = f.fetch(Json{{"url", base + "/latin1"}});
  EXPECT_EQ(fetch_reply_text(latin1), "Source: " + base + "/latin1 (HTTP 200)\n\ncaf\xC3\xA9 cr\xC3\xA8me");

  for (std::string path : {"/article", "/untyped", "/missing"}) {
    auto page = f.fetch(Json{{"url", base + path}});
    ASSERT_FALSE(page.is_error) << fetch_reply_text(page);
    const std::string text = fetch_reply_text(page);
    const std::string status = path == "/missing" ? "404" : "200";
    EXPECT_TRUE(text.starts_with("Source: " + base + path + " (HTTP " + status + ")\n\n")) << text;
    EXPECT_NE(text.find("art3x1"), std::string::npos) << text;
    EXPECT_EQ(text.find("bp3x30"), std::string::npos) << text;  // the footer
    EXPECT_EQ(page.details["extracted"], true);
  }
  auto exact = f.fetch(Json{{"url", base + "/exact"}});
  EXPECT_FALSE(exact.is_error);
  auto over = f.fetch(Json{{"url", base + "/over"}});
  EXPECT_EQ(fetch_reply_text(over), base + "/over is larger than the 5 MB page cap");
  // Through the guard: a private literal is refused with the guard's own text.
  auto refused = f.fetch(Json{{"url", "http://10.1.2.3/"}});
  EXPECT_EQ(fetch_reply_text(refused),
            "refusing to fetch http://10.1.2.3/: the host address 10.1.2.3 is non-public (private (RFC 1918))");
}

TEST(WebFetch, FallsBackToTheRemoteReaderOnlyWhenSwitchedOn) {
  testing::FakeHttpServer reader([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    const std::string target = ex.request().target;
    // A reader answer of nothing but whitespace counts as empty, even with status 200.
    if (target.ends_with("/blank")) co_return co_await ex.respond(200, "  \n ");
    if (target.ends_with("/down")) co_return co_await ex.respond(503, "busy");
    co_await ex.respond(200, "Rendered text of " + target);
  });
  testing::FakeHttpServer site([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(200, fetch_page("/short"), fetch_type("text/html"));
  });
  WebFetchFixture f(reader.url(""));
  const std::string page = site.url("/page");

  auto off = f.fetch(Json{{"url", page}});
  EXPECT_TRUE(off.is_error);
  EXPECT_EQ(fetch_reply_text(off), "could not extract readable content from " + page +
                                       " \xE2\x80\x94 the page may be JavaScript-rendered. The remote reader fallback "
                                       "is off (agent.remoteReader); turning it on would let web_fetch send this URL "
                                       "to a remote reader service.");
  // While the setting is off, the page's URL must not reach the reader at all.
  EXPECT_EQ(reader.requests().size(), 0u);

  f.remote_reader(true);
  auto on = f.fetch(Json{{"url", page}});
  ASSERT_FALSE(on.is_error) << fetch_reply_text(on);
  EXPECT_EQ(fetch_reply_text(on), "Source: " + page + " (HTTP 200) \xE2\x80\x94 via the remote reader\n\nRendered text of /" + page);
  EXPECT_EQ(on.details, (Json{{"url", page}, {"status", 200}, {"remoteReader", true}}));

  // The site answers each path with the same short page. The path matters to the reader, whose
  // handler looks at the end of the appended URL to choose between a blank body and a 503.
  for (auto [path, reason] : {std::pair<std::string, std::string>{"/blank", "empty reader response"}, {"/down", "HTTP 503"}}) {
    auto failed = f.fetch(Json{{"url", site.url(path)}});
    EXPECT_EQ(fetch_reply_text(failed), "could not extract readable content from " + site.url(path) +
                                            ", and the remote reader also failed (" + reason +
                                            ") \xE2\x80\x94 the page may be JavaScript-rendered.");
  }
}

TEST(WebFetch, TruncatesLongTextAtFortyThousandCharacters) {
  std::string text;
  // Each é takes two bytes, so the text is 40000 characters in 80000 bytes. It must come back
  // unchanged, which a limit counted in bytes would not allow; one more character is then cut and
  // replaced by the note.
  for (int i = 0; i < 40000; ++i) text += "\xC3\xA9";
  EXPECT_EQ(truncate_page_text(text), text);
  EXPECT_EQ(truncate_page_text(text + "x"), text + "\n[content truncated at 40000 characters]");
}

}  // namespace
}  // namespace corvanel::tools::web
