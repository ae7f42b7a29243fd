/*
 * Checks the download path rules and the info, extract and search tools, mostly over an engine
 * whose pages and signals the test lists itself. PdfToolCase ties a job folder, that engine and a
 * tool context together. A reply first checks the path against the folder, then asks the engine,
 * then builds a text held to 40,000 characters and a note on what was left out. Many tests call
 * the reply functions directly; those on the tool objects go through a runtime and so cover the
 * handling of JSON arguments too. The last test puts the real engine in place of the listed one.
 */
#include "tools/pdf/pdf_tools.h"

#include "base/async/runtime.h"
#include "base/unicode.h"
#include "support/files.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace corvanel::tools::pdf {
namespace {

using namespace corvanel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pages and signals given by the test; counts the calls that reach it.
class ListedPdfEngine final : public PdfEngine {
 public:
  explicit ListedPdfEngine(std::vector<std::string> texts, std::vector<PageSignals> signals = {})
      : texts_(std::move(texts)), signals_(std::move(signals)) {}
  // The path is ignored, so what a test lists is what the tools see, whatever the file holds.
  std::expected<std::uint64_t, PdfError> pdf_page_count(const std::filesystem::path&) const override {
    ++calls;
    return texts_.size();
  }
  std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(
      const std::filesystem::path&, const std::vector<std::uint64_t>& pages) const override {
    ++calls;
    std::vector<PageText> out;
    for (std::uint64_t page : pages) {
      // Page numbers start at 1 and the list at 0. Numbers outside the document are dropped
      // without an error and the order asked is kept, as the real engine does.
      if (page >= 1 && page <= texts_.size()) out.push_back({page, texts_[page - 1]});
    }
    return out;
  }
  std::expected<PdfSignals, PdfError> pdf_page_signals(const std::filesystem::path&) const override {
    ++calls;
    // The page count comes from the signals and not from the texts. A case made with texts alone
    // therefore reports 0 pages here, while pdf_page_count still gives the number of texts.
    return PdfSignals{signals_, signals_.size()};
  }
  // Mutable because the engine's methods are const, and atomic so that calls from a runtime's
  // thread are counted correctly as well.
  mutable std::atomic<int> calls{0};

 private:
  std::vector<std::string> texts_;
  std::vector<PageSignals> signals_;
};

// The order of the members matters: the folder is built from temp, and the context from the folder
// and the engine. The temporary folder is also destroyed last, after the context that points into
// it.
struct PdfToolCase {
  TempDir temp;
  std::filesystem::path folder = temp / ".tmpAbC123";
  std::shared_ptr<ListedPdfEngine> engine;
  PdfToolContextPtr context;

  explicit PdfToolCase(std::vector<std::string> texts = {"one"}, std::vector<PageSignals> signals = {})
      : engine(std::make_shared<ListedPdfEngine>(std::move(texts), std::move(signals))),
        context(new_pdf_tool_context(folder, engine)) {
    // The file must exist because the path check refuses a missing one before the engine is asked.
    write_file(folder / "paper-0a1b2c3d.pdf", "%PDF- stands in; the engine is the test's");
  }
};

// Runs a tool to its end and turns the result into the output form. The runtime is static, so it
// is made at the first call and shared by the later ones.
ToolOutput run_pdf_tool(const ToolHandle& tool, Json arguments) {
  static base::Runtime runtime{1, 1};
  return tool_result_output(runtime.block_on(tool->call(std::move(arguments), {})));
}

// Throws if the reply's body is not text, which fails the test.
std::string reply_text(const ToolReply& reply) { return std::get<TextBody>(reply.body).text; }

std::string output_text(const ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content)
    if (auto* t = std::get_if<TextContent>(&part)) text += t->text;
  return text;
}

TEST(DownloadPath, StaysInsideTheJobFolder) {
  PdfToolCase c;
  // The expected paths start from the canonical folder, since the check returns resolved paths and
  // the temporary folder may itself be reached through a link.
  const auto real = std::filesystem::canonical(c.folder);
  std::filesystem::create_directories(c.temp / "outside");
  write_file(c.temp / "outside" / "secret.pdf", "x");
  // Both links lie inside the folder by name but lead out of it. Comparing names alone would
  // accept them, so they are refused only if links are resolved before the second look at the
  // folder.
  std::filesystem::create_symlink(c.temp / "outside" / "secret.pdf", c.folder / "link.pdf");
  std::filesystem::create_symlink(c.temp / "outside", c.folder / "linked-dir");

  const std::string outside = "path must stay inside this job's download dir";
  // A backslash counts as a separator, so "\x.pdf" is an absolute path outside. Absolute paths and
  // detours such as "../.tmpAbC123/" are fine if they end up inside, and an empty path means the
  // folder itself. A missing file is named as the caller wrote it, backslash included.
  const std::vector<std::pair<std::string, std::expected<std::filesystem::path, std::string>>> cases = {
      {"paper-0a1b2c3d.pdf", real / "paper-0a1b2c3d.pdf"},
      {"sub\\..\\paper-0a1b2c3d.pdf", real / "paper-0a1b2c3d.pdf"},  // lexical first: no folder sub needed
      {"sub/../paper-0a1b2c3d.pdf", real / "paper-0a1b2c3d.pdf"},
      {"./paper-0a1b2c3d.pdf", real / "paper-0a1b2c3d.pdf"},
      {(c.folder / "paper-0a1b2c3d.pdf").string(), real / "paper-0a1b2c3d.pdf"},
      {"../.tmpAbC123/paper-0a1b2c3d.pdf", real / "paper-0a1b2c3d.pdf"},
      {"", real},
      {"..\\x.pdf", std::unexpected(outside)},
      {"../outside/secret.pdf", std::unexpected(outside)},
      {"/etc/passwd", std::unexpected(outside)},
      {"\\x.pdf", std::unexpected(outside)},
      {"link.pdf", std::unexpected(outside)},
      {"linked-dir/secret.pdf", std::unexpected(outside)},
      {"missing.pdf", std::unexpected("file not found: missing.pdf")},
      {"sub\\missing.pdf", std::unexpected("file not found: sub\\missing.pdf")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(check_download_path(c.folder, path), expected) << path;
}

TEST(DownloadPath, LexicalNormalForm) {
  // A ".." with nothing left to remove is dropped, also in a relative path: "a/../../b" loses a,
  // ignores the second ".." and leaves "b". The standard library's lexically_normal would keep
  // "../b" there, "." for "." and the slash at the end of "a/b/".
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases = {
      {"/a/./b/../c", "/a/c"}, {"/../../a", "/a"}, {"a/../../b", "b"}, {"a/b/", "a/b"}, {"//a//b", "/a/b"},
      {".", ""},               {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalize_path_lexically(path), expected) << path;
}

TEST(PdfInfo, ListingDetailsAndSizeClasses) {
  std::vector<PageSignals> signals;
  // The characters add up to 12,000 + 78 = 12,078, and 12,078 / 12 = 1006.5 is cut to 1006. Page 3
  // is flagged for its images.
  for (std::uint64_t page = 1; page <= 12; ++page) signals.push_back({page, 1000 + page, page == 3 ? 2u : 0u, 0.01});
  // Page 5 sits exactly on the limit of 0.03 and is flagged; page 6, just below it, is not.
  signals[4].math_density = 0.03;
  signals[5].math_density = 0.0299;
  PdfToolCase c(std::vector<std::string>(12), signals);

  const ToolReply reply = pdf_info_reply(*c.context, "paper-0a1b2c3d.pdf");
  ASSERT_FALSE(reply.is_error) << reply_text(reply);
  const std::string text = reply_text(reply);
  // Three heading lines and twelve page lines have one line break less than lines, so the text has
  // none at its end.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3 + 12 - 1);
  EXPECT_THAT(text, StartsWith("Pages: 12 (medium)\nMean text per page: 1006 chars\nPer-page signals:\n"
                               "  page 1: 1001 chars, 0 images, math 0.0100\n"
                               "  page 2: 1002 chars, 0 images, math 0.0100\n"
                               "  page 3: 1003 chars, 2 images, math 0.0100 [flagged]\n"
                               "  page 4: 1004 chars, 0 images, math 0.0100\n"
                               "  page 5: 1005 chars, 0 images, math 0.0300 [flagged]\n"
                               "  page 6: 1006 chars, 0 images, math 0.0299\n"));
  EXPECT_EQ(reply.details.dump(), R"({"pages":12,"sizeClass":"medium","meanTextLen":1006,"flaggedPages":[3,5]})");

  // Without pages the mean is 0 rather than a division by zero, and the flagged pages are an empty
  // array, not null.
  PdfToolCase empty(std::vector<std::string>{});
  const ToolReply none = pdf_info_reply(*empty.context, "paper-0a1b2c3d.pdf");
  EXPECT_EQ(reply_text(none), "Pages: 0 (short)\nMean text per page: 0 chars\nPer-page signals:");
  EXPECT_EQ(none.details["flaggedPages"], Json::array());

  // Both sides of each limit: 10 pages are still short and 11 medium, 40 still medium and 41 long.
  for (const auto& [pages, expected] : std::vector<std::pair<std::uint64_t, std::string_view>>{
           {0, "short"}, {10, "short"}, {11, "medium"}, {40, "medium"}, {41, "long"}}) {
    EXPECT_EQ(pdf_size_class(pages), expected) << pages;
  }
}

TEST(PdfInfo, RefusalsNeverReachTheEngine) {
  PdfToolCase c;
  for (const std::string path : {"../x.pdf", "..\\paper-0a1b2c3d.pdf", "/tmp/elsewhere.pdf"}) {
    const ToolReply reply = pdf_info_reply(*c.context, path);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply_text(reply), "path must stay inside this job's download dir");
  }
  // The count stays at 0 only if the path is refused before the document is opened.
  EXPECT_EQ(c.engine->calls, 0);

  // Here the path is good, so the request gets as far as the engine and its error becomes the
  // reply.
  const auto stub = new_pdf_tool_context(c.folder, stub_pdf_engine("gone"));
  const ToolReply reply = pdf_info_reply(*stub, "paper-0a1b2c3d.pdf");
  EXPECT_TRUE(reply.is_error);
  EXPECT_THAT(reply_text(reply), StartsWith("PDF support is unavailable: the poppler PDF module could not be loaded (gone)"));
}

// A listing of thousands of pages stops at the cap with what it left out.
TEST(PdfInfo, AVeryLongDocumentIsListedUpToTheCap) {
  std::vector<PageSignals> signals;
  // A listing line takes about 46 characters, so the cap falls near page 870, before the first
  // flagged page. The three flagged pages are all left out of the listing and must be named in the
  // note.
  for (std::uint64_t page = 1; page <= 3000; ++page) signals.push_back({page, 2000, page % 1000 == 0 ? 1u : 0u, 0});
  PdfToolCase c(std::vector<std::string>(3000), signals);
  const ToolReply reply = pdf_info_reply(*c.context, "paper-0a1b2c3d.pdf");
  const std::string text = reply_text(reply);
  const auto note = text.rfind("\n[truncated: 40000-character limit reached; the signals of pages ");
  ASSERT_NE(note, std::string::npos) << text.substr(text.size() - 300);
  EXPECT_LE(note, 40'000u + 80u);
  EXPECT_THAT(text.substr(note), HasSubstr("-3000 were left out; flagged among them: 1000, 2000, 3000]"));
  // The details are not cut with the text: they keep the flagged pages in full.
  EXPECT_EQ(reply.details["flaggedPages"].size(), 3u);
}

TEST(PdfExtract, SelectedPagesUnderTheirHeaders) {
  PdfToolCase c({"first", "second\n", "third", "fourth"});
  // Page 2 ends with its own line break and the pages are joined with another, hence the empty
  // line before the next header.
  EXPECT_EQ(reply_text(pdf_extract_reply(*c.context, "paper-0a1b2c3d.pdf", "2-3")),
            "--- Page 2 ---\nsecond\n\n--- Page 3 ---\nthird");
  // Pages come in document order, not in the order of the request, unlike the engine's own
  // extraction.
  EXPECT_EQ(reply_text(pdf_extract_reply(*c.context, "paper-0a1b2c3d.pdf", "4,1")),
            "--- Page 1 ---\nfirst\n--- Page 4 ---\nfourth");

  // A range that runs backwards selects nothing, which is an answer and not an error.
  const ToolReply none = pdf_extract_reply(*c.context, "paper-0a1b2c3d.pdf", "9-7");
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(reply_text(none), "no pages selected");

  // The empty part between the commas is passed over; the error names the part that can't be read.
  const ToolReply bad = pdf_extract_reply(*c.context, "paper-0a1b2c3d.pdf", "1,,2x");
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(reply_text(bad), "invalid page spec part: \"2x\"");
}

TEST(PdfExtract, LongSelectionsStopAtAPageBoundaryAndSayWhatIsLeft) {
  std::vector<std::string> texts(500, std::string(3000, 'w'));
  PdfToolCase c(texts);
  const std::string text = reply_text(pdf_extract_reply(*c.context, "paper-0a1b2c3d.pdf", "all"));
  // 13 pages of 3000 characters and their headers fit in 40,000.
  EXPECT_EQ(std::ranges::count(text, '\n'), 13 * 2);
  EXPECT_THAT(text, HasSubstr("--- Page 13 ---\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n[truncated: 40000-character limit reached; pages 14-500 were left out; ask "
                                        "for them with pages \"14-500\"]"));
  // Thirteen pages in fewer than five calls also means that pages are fetched several at a time.
  EXPECT_LT(c.engine->calls, 5);  // the rest of the document was never read

  // A first page that is longer than the cap is cut inside its text, since stopping at the page
  // boundary would leave nothing to show.
  PdfToolCase huge({std::string(50'000, 'x'), "short"});
  const std::string cut = reply_text(pdf_extract_reply(*huge.context, "paper-0a1b2c3d.pdf", "1-2"));
  // The header and text fill positions 0 to 39,999, the line break is at 40,000 and the note's
  // bracket follows it.
  EXPECT_EQ(cut.find('['), 40'000u + 1);
  EXPECT_THAT(cut, ::testing::EndsWith("[truncated: 40000-character limit reached; page 1 was cut short; page 2 was "
                                       "left out; ask for it with pages \"2\"]"));
}

TEST(PdfSearch, LinesWithTheirContext) {
  // Page 2 has Windows line ends, which must not show up in the results. Its final line break adds
  // no eighth line.
  const std::vector<PageText> pages = {
      {1, "Intro\nSee LEMMA 2. here\nLemma 2x is other\nlast line"},
      {2, "one\r\ntwo\r\nthree hit\r\nfour\r\nfive hit\r\nsix\r\nseven\n"},
      {3, "a phrase split\nacross lines"},
  };
  struct Case {
    std::string query;
    std::uint64_t context;
    std::string expected;
  };
  // Plain queries ignore case and take "." and "(" literally, so "Lemma 2." finds "LEMMA 2." but
  // not "Lemma 2x". Hits close together each get a full block, even where their context overlaps.
  // A phrase broken over two lines is not found, because lines are searched one by one.
  const std::vector<Case> cases = {
      {"Lemma 2.", 0, "Page 1, line 2:\n>>> See LEMMA 2. here"},
      {"intro", 1, "Page 1, line 1:\n>>> Intro\n    See LEMMA 2. here"},
      {"LAST", 1, "Page 1, line 4:\n    Lemma 2x is other\n>>> last line"},
      {"hit", 3,
       "Page 2, line 3:\n    one\n    two\n>>> three hit\n    four\n    five hit\n    six\n\n"
       "Page 2, line 5:\n    two\n    three hit\n    four\n>>> five hit\n    six\n    seven"},
      {"split across", 3, "no matches found"},
      {"(", 0, "no matches found"},
  };
  for (const Case& c : cases) EXPECT_EQ(search_pdf_pages(pages, c.query, true, c.context), c.expected) << c.query;

  // An empty query hits every line, the blank one included, but the line break at the end makes no
  // fourth line. The page number is the one given with the text, not its place in the list.
  auto every = search_pdf_pages({{4, "x\n\ny\n"}}, "", true, 0);
  EXPECT_EQ(every, "Page 4, line 1:\n>>> x\n\nPage 4, line 2:\n>>> \n\nPage 4, line 3:\n>>> y");
  // With false the query is read as a regular expression, so the bracket that was plain text above
  // is now a syntax error.
  auto bad = search_pdf_pages(pages, "(", false, 0);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("invalid regex: "));
  // Case folding beyond ASCII.
  EXPECT_EQ(search_pdf_pages({{1, "ÉTUDE"}}, "étude", true, 0), "Page 1, line 1:\n>>> ÉTUDE");
}

TEST(PdfSearch, AnEmptyQueryOnALongDocumentStaysUnderTheCap) {
  std::vector<std::string> texts;
  // Three lines on each of 500 pages make the 1500 hits that the note counts.
  for (int page = 1; page <= 500; ++page) texts.push_back("line a of the page\nline b of the page\nline c");
  PdfToolCase c(texts);
  const ToolReply reply = pdf_search_reply(*c.context, "paper-0a1b2c3d.pdf", "", 3);
  ASSERT_FALSE(reply.is_error);
  const std::string text = reply_text(reply);
  const auto note = text.rfind("\n[truncated: 40000-character limit reached; ");
  ASSERT_NE(note, std::string::npos);
  // The cap is measured in Unicode characters, not bytes.
  EXPECT_LE(base::count_scalars(text.substr(0, note)), 40'000u);
  EXPECT_THAT(text.substr(note), HasSubstr(" of 1500 hits shown, the rest from page "));
  // With three lines of context a hit on a three-line page shows the page to its end, so a whole
  // block ends with "line c". Any other ending would mean a block cut in the middle.
  EXPECT_EQ(text.substr(note - 6, 6), "line c");  // whole blocks only
}

TEST(PdfTools, ObjectsSchemasAndArguments) {
  PdfToolCase c({"alpha\nbeta", "gamma"});
  const auto info = new_pdf_info_tool(c.context);
  const auto extract = new_pdf_extract_tool(c.context);
  const auto search = new_pdf_search_tool(c.context);
  EXPECT_EQ(info->name(), "pdf_info");
  EXPECT_EQ(extract->name(), "pdf_extract");
  EXPECT_EQ(search->name(), "pdf_search");
  EXPECT_EQ(info->timeout(), std::chrono::seconds(30));
  EXPECT_EQ(info->kind(), ToolKind::ordinary);
  // The dump is compared as text, so the order of the keys is checked along with their content.
  EXPECT_EQ(search->input_schema().dump(),
            R"({"type":"object","properties":{"path":{"type":"string","description":"The local path returned by )"
            R"(web_fetch_pdf."},"query":{"type":"string","description":"The text to look for."},"context":{"type":)"
            R"("integer","minimum":0,"description":"Context lines around each hit (default 3)."}},"required":["path",)"
            R"("query"],"additionalProperties":false})");
  EXPECT_EQ(extract->input_schema()["properties"]["path"], info->input_schema()["properties"]["path"]);

  // `pages` that is not a string means all; `context` that is not a count means 3.
  EXPECT_EQ(output_text(run_pdf_tool(extract, {{"path", "paper-0a1b2c3d.pdf"}, {"pages", 2}})),
            "--- Page 1 ---\nalpha\nbeta\n--- Page 2 ---\ngamma");
  // Context stops at the page: the lines of page 1 don't appear although three were allowed.
  EXPECT_EQ(output_text(run_pdf_tool(search, {{"path", "paper-0a1b2c3d.pdf"}, {"query", "GAMMA"}, {"context", -1}})),
            "Page 2, line 1:\n>>> gamma");
  const ToolOutput missing = run_pdf_tool(info, {{"path", 7}});
  EXPECT_FALSE(missing.is_error);  // no path: the folder, which the test's engine reads as a PDF
  // A refusal in the reply must still be marked as an error after the tool has turned it into
  // output.
  const ToolOutput outside = run_pdf_tool(search, {{"path", "../x"}, {"query", "a"}});
  EXPECT_TRUE(outside.is_error);
  EXPECT_EQ(output_text(outside), "path must stay inside this job's download dir");
}

TEST(PdfTools, RealFilesThroughTheEngine) {
  TempDir temp;
  const auto folder = temp / "job";
  write_file(folder / "notes-00000000.pdf", minimal_pdf({"Entropy is a measure", "Of disorder in a system"}));
  const auto context = new_pdf_tool_context(folder, new_pdf_engine());
  EXPECT_EQ(output_text(run_pdf_tool(new_pdf_search_tool(context), {{"path", "notes-00000000.pdf"}, {"query", "DISORDER"}})),
            "Page 2, line 1:\n>>> Of disorder in a system");
  EXPECT_EQ(output_text(run_pdf_tool(new_pdf_extract_tool(context), {{"path", "notes-00000000.pdf"}, {"pages", "1"}})),
            "--- Page 1 ---\nEntropy is a measure");
  const ToolOutput info = run_pdf_tool(new_pdf_info_tool(context), {{"path", "notes-00000000.pdf"}});
  // The pages have 20 and 23 characters, and 43 / 2 = 21.5 is cut to 21.
  EXPECT_THAT(output_text(info), StartsWith("Pages: 2 (short)\nMean text per page: 21 chars\n"));
  // Without a path the folder itself is handed on. The real engine then fails to read it, where
  // the listed engine above gave an answer.
  const ToolOutput folder_itself = run_pdf_tool(new_pdf_info_tool(context), Json::object());
  EXPECT_TRUE(folder_itself.is_error);
  EXPECT_EQ(output_text(folder_itself), "could not read the file: Is a directory");
}

}  // namespace
}  // namespace corvanel::tools::pdf
