// The checks, preparation and rows of an upload of notes files.
#include "app/graph/import.h"

#include "base/async/runtime.h"
#include "notebook/latex/import.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;

// A PDF engine whose every file has the given page texts.
class UploadPdfPages final : public corvanel::tools::pdf::PdfEngine {
 public:
  // The paths passed in are ignored, so the bytes of an uploaded PDF don't matter to a test that
  // uses this engine.
  explicit UploadPdfPages(std::vector<std::string> pages) : pages_(std::move(pages)) {}
  std::expected<std::uint64_t, corvanel::tools::pdf::PdfError> pdf_page_count(const fs::path&) const override {
    return pages_.size();
  }
  std::expected<std::vector<corvanel::tools::pdf::PageText>, corvanel::tools::pdf::PdfError> extract_pdf_page_text(
      const fs::path&, const std::vector<std::uint64_t>& pages) const override {
    std::vector<corvanel::tools::pdf::PageText> out;
    // Page numbers count from 1, so page 1 is pages_[0]. A page outside the list makes at() throw
    // instead of returning an error.
    for (std::uint64_t page : pages) out.push_back({page, pages_.at(page - 1)});
    return out;
  }

 private:
  std::vector<std::string> pages_;
};

// Flattens the check's outcome to one string so that the cases can be a plain table. A text keeps
// its content and a refusal its code and message, while a PDF shows just its kind.
std::string check_summary(const ImportFileCheck& check) {
  if (const auto* text = std::get_if<import_check::Text>(&check)) return "text:" + text->text;
  if (std::holds_alternative<import_check::Pdf>(check)) return "pdf";
  const auto& refused = std::get<import_check::Refused>(check);
  return refused.code + ":" + refused.message;
}

TEST(CheckImportFile, ContentDecidesThenTheName) {
  // The length is given because the bytes include zeros: built from the literal alone, the string
  // would end after the first 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string not_a_pdf = "pdf_unreadable:This file is not a PDF (its contents don't look like one).";
  // The table pins the order of the checks. Blank content is refused first, whitespace included.
  // Content that starts like a PDF is one even when named .txt. A .pdf ending in any case over
  // other content is refused, even for text that would import under another name. "notes.pdfx" and
  // a bare "pdf" don't count as that ending.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"a.md", ""}, "empty_file:This file is empty, so there's nothing to import."},
      {{"a.md", "  \n\r\n\t "}, "empty_file:This file is empty, so there's nothing to import."},
      {{"notes.PDF", "# Heading\n"}, not_a_pdf},
      {{"notes.pdf", "# Heading\n"}, not_a_pdf},
      {{"notes.Pdf", std::string(png)}, not_a_pdf},
      {{"notes.txt", "# Heading\n"}, "text:# Heading\n"},
      {{"notes.csv", "a,b\n1,2\n"}, "text:a,b\n1,2\n"},
      {{"notes.pdfx", "plain\n"}, "text:plain\n"},
      {{"pdf", "plain\n"}, "text:plain\n"},
      {{"notes.txt", "%PDF-1.4 whatever"}, "pdf"},
      {{"diagram.png", png},
       "unsupported_type:This isn't a text file, so Corvanel can't import it. Import notes as .md, .markdown, .txt, "
       ".tex or .pdf files."},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_summary(check_import_file(input.first, input.second)), expected) << input.first;
  }
}

TEST(PrepareNotesImport, EveryFileGetsARunOrARowInRequestOrder) {
  testing::TempDir dir;
  const fs::path staging = dir.path() / kImportStagingFolder;
  // With "Intro" and the blank line before it the page has 5 + 2 + 250,000 = 250,007 characters,
  // more than an import keeps. The cut falls back to the paragraph break, which leaves the 5 of
  // "Intro".
  const std::string long_page(250'000, 'w');
  UploadPdfPages long_pdf({"Intro\n\n" + long_page});
  std::vector<CheckedImportFile> files;
  files.push_back({"a.md", import_check::Text{"alpha\n"}});
  files.push_back({"b.png", import_check::Refused{"unsupported_type", "nope"}});
  files.push_back({"../../escape.pdf", import_check::Pdf{testing::minimal_pdf({"x"})}});
  PreparedImport prepared = prepare_notes_import(std::move(files), long_pdf, staging);

  ASSERT_EQ(prepared.ready.size(), 2u);
  // Maps a place in ready to a place in the upload: ready[1] was file 2, because file 1 was
  // refused.
  EXPECT_EQ(prepared.request_indexes, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(prepared.ready[0].name, "a.md");
  EXPECT_EQ(prepared.ready[1].name, "../../escape.pdf");
  EXPECT_EQ(prepared.ready[1].text, "Intro");
  ASSERT_EQ(prepared.refused_rows.size(), 1u);
  EXPECT_EQ(prepared.refused_rows[0].dump(),
            R"({"requestIndex":1,"filePath":"b.png","ok":false,"outcome":"failed","error":"nope","code":"unsupported_type"})");
  // Keyed by the file's place in the upload (2), not by its place in ready (1). The count is
  // checked first because operator[] below would insert a missing key.
  ASSERT_EQ(prepared.capped.count(2), 1u);
  EXPECT_EQ(prepared.capped[2], (std::pair<std::size_t, std::size_t>{5, 250'007}));
  // The uploaded name never became a path: the staging folder is left empty and nothing was
  // written beside the data folder.
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.pdf"));
}

TEST(PrepareNotesImport, UnreadableAndScannedPdfsAreRefused) {
  testing::TempDir dir;
  // The real engine this time, since the refusals depend on what it makes of the bytes.
  const auto engine = corvanel::tools::pdf::new_pdf_engine();
  std::vector<CheckedImportFile> files;
  // A well-formed PDF whose one page has no text, against one that has the right opening bytes and
  // nothing behind them: they get different codes.
  files.push_back({"scan.pdf", import_check::Pdf{testing::minimal_pdf({""})}});
  files.push_back({"broken.pdf", import_check::Pdf{"%PDF-1.4 nothing else"}});
  files.push_back({"paper.pdf", import_check::Pdf{testing::minimal_pdf({"Page one"})}});
  PreparedImport prepared = prepare_notes_import(std::move(files), *engine, dir.path() / "staging");
  ASSERT_EQ(prepared.refused_rows.size(), 2u);
  EXPECT_EQ(prepared.refused_rows[0]["code"], "pdf_no_text");
  EXPECT_EQ(prepared.refused_rows[0]["error"], "no extractable text (a scanned or image-only PDF?)");
  EXPECT_EQ(prepared.refused_rows[1]["code"], "pdf_unreadable");
  EXPECT_EQ(prepared.refused_rows[1]["error"],
            "Corvanel couldn't read this PDF. It may be damaged or password-protected.");
  ASSERT_EQ(prepared.ready.size(), 1u);
  EXPECT_NE(prepared.ready[0].text.find("Page one"), std::string::npos);
  EXPECT_EQ(prepared.request_indexes, (std::vector<std::uint64_t>{2}));
}

TEST(MergeImportRows, RunRowsTakeTheirFilesPlaceAndTruncation) {
  PreparedImport prepared;
  // Run 0 belongs to file 1 and run 1 to file 3. The refused rows already carry the upload's own
  // indexes, 0 and 2.
  prepared.request_indexes = {1, 3};
  prepared.refused_rows = {refused_import_row(0, "a", "empty_file", "e"), refused_import_row(2, "c", "x", "y")};
  // The key is a file index, so this belongs to the second run, file "d".
  prepared.capped[3] = {10, 20};
  // The runs' rows count runs, not files; the second run's row comes first.
  std::vector<Json> runs = {Json{{"requestIndex", 1}, {"filePath", "d"}, {"ok", true}},
                            Json{{"requestIndex", 0}, {"filePath", "b"}, {"ok", true}}};
  const std::vector<Json> rows = merge_import_rows(prepared, std::move(runs));
  std::vector<std::string> order;
  // Joins name and final index, so one comparison covers both the order and the renumbering: "b"
  // came back as run 0 and has to end as "b1".
  for (const Json& row : rows) order.push_back(row["filePath"].get<std::string>() + row["requestIndex"].dump());
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b1", "c2", "d3"}));
  EXPECT_EQ(rows[3]["truncated"].dump(), R"({"keptChars":10,"totalChars":20})");
  EXPECT_FALSE(rows[1].contains("truncated"));
}

TEST(RunNotesImports, ACrashedRunStillReportsItsFile) {
  base::Runtime runtime{2};
  NotesImportRun run = [](ImportedText text, std::uint64_t index) -> boost::asio::awaitable<Json> {
    // An awaitable starts suspended, so this surfaces when the run is awaited and not when it is
    // called.
    if (index == 1) throw std::runtime_error("boom");
    Json row = Json::object();
    row["requestIndex"] = index;
    row["filePath"] = text.name;
    row["ok"] = true;
    co_return row;
  };
  std::vector<ImportedText> texts = {{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}};
  const std::vector<Json> rows = runtime.block_on(run_notes_imports(std::move(texts), run));
  // The crash costs no other file its row, and the rows keep the order of the texts.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ok"], true);
  // The row takes the name from the text that was handed in, since the run never got to make one.
  // It has no "code", unlike the row of a refused file.
  EXPECT_EQ(rows[1].dump(),
            R"({"requestIndex":1,"filePath":"b.md","ok":false,"outcome":"failed","error":"the import task crashed: boom"})");
  EXPECT_EQ(rows[2]["filePath"], "c.md");
}

// The upload as the route hands it over: a LaTeX file and a Markdown file, with the texts each
// run was given.
struct StoppedUpload {
  std::expected<Json, Refusal> answer;
  std::vector<std::string> runs;
};

// Runs one whole upload in its own folder and runtime. The hook is called during the LaTeX
// conversion, which lets a test cancel after the upload has begun but before its runs.
StoppedUpload upload_notes(base::CancelSignal cancel, std::function<void()> on_conversion) {
  base::Runtime runtime{2};
  testing::TempDir dir;
  // Shared because the run's closure is moved into the services while this function still reads
  // the list at the end.
  auto runs = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  NotesImportRun run = [runs, mutex](ImportedText text, std::uint64_t index) -> boost::asio::awaitable<Json> {
    {
      // Two runs may append at once on the runtime's two threads.
      std::lock_guard lock(*mutex);
      runs->push_back(text.text);
    }
    Json row = Json::object();
    row["requestIndex"] = index;
    row["ok"] = true;
    co_return row;
  };
  notebook::latex::detail::set_latex_import_hook_for_testing(std::move(on_conversion));
  std::vector<UploadedNote> files = {{"notes.tex", "\\section{Cells} \\emph{x}"}, {"b.md", "# b\n"}};
  // An engine without pages is enough, as neither file is a PDF.
  AttachmentImportServices services{std::make_shared<UploadPdfPages>(std::vector<std::string>{}), std::move(run), {}};
  auto answer = runtime.block_on(
      import_notes_upload(std::move(services), dir.path() / kImportStagingFolder, std::move(files), std::move(cancel)));
  // The hook is not tied to this upload, so it has to be cleared or the next one would call it
  // too.
  notebook::latex::detail::set_latex_import_hook_for_testing({});
  std::ranges::sort(*runs);  // the runs start together
  return {std::move(answer), *runs};
}

TEST(ImportNotesUpload, ARequestThatGoesBeforeTheRunsStartsNone) {
  // Copies of a signal share one state: the hook cancels its own copy, and the upload holding
  // another sees it.
  base::CancelSignal before;
  before.cancel();
  base::CancelSignal during;
  // The initialisers run one after the other, so the two uploads never share the hook. The first
  // is cancelled before it starts, the second while its LaTeX file is being converted.
  const StoppedUpload cases[] = {upload_notes(before, {}), upload_notes(during, [during] { during.cancel(); })};
  for (const StoppedUpload& stopped : cases) {
    ASSERT_FALSE(stopped.answer.has_value());
    EXPECT_EQ(stopped.answer.error().kind, RefusalKind::unavailable);
    EXPECT_EQ(stopped.answer.error().message, "the notes import stopped: its request went away");
    // The Markdown file needs no conversion, yet it must not have started either.
    EXPECT_TRUE(stopped.runs.empty());
  }

  // The same upload left uncancelled, to show that the empty lists above come from the cancelling.
  const StoppedUpload kept = upload_notes(base::CancelSignal(), {});
  ASSERT_TRUE(kept.answer.has_value());
  EXPECT_EQ((*kept.answer)["results"].size(), 2u);
  // The run gets the LaTeX file already converted to Markdown. It sorts first because "C" comes
  // before "b" in byte order.
  EXPECT_EQ(kept.runs, (std::vector<std::string>{"# Cells\n\n*x*\n", "# b\n"}));
}

}  // namespace
}  // namespace corvanel::app
