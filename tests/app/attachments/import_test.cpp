/*
 * Tests attachment import stage by stage: choosing the files to queue, classifying their bytes,
 * capping long text, reading them into named texts, and running the asynchronous import into
 * notes. Most tests write real files into a temporary folder, and the PDF cap test swaps in an
 * engine with canned pages. A dropped file shows up in the log rather than in a return value, so
 * many expectations compare captured log lines, word for word and in order. The task tests hand in
 * a coroutine in place of the real notes import and look at what reached it. The LaTeX hook
 * outlives a single run, so tests that set it must clear it again.
 */
#include "app/attachments/import.h"

#include "base/async/cancel.h"
#include "base/async/runtime.h"
#include "base/unicode.h"
#include "notebook/latex/import.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
using namespace corvanel::testing;
using store::attachments::AttachmentKind;
using store::attachments::AttachmentRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kTarget = "corvanel_api::attach_import";

// The lines the import logged, without the target.
std::vector<std::string> import_lines(const LogCapture& logs) {
  // The prefix includes the space after the target, so a longer target that merely begins with the
  // same name doesn't match. Lines from other targets are dropped, which lets tests compare the
  // whole list exactly.
  std::vector<std::string> lines;
  std::istringstream in(logs.text());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(kTarget) + " ")) lines.push_back(line.substr(kTarget.size() + 1));
  }
  return lines;
}

// A PDF engine answering the given page texts for every file.
class FixedPdfEngine final : public corvanel::tools::pdf::PdfEngine {
 public:
  // The page count is the number of strings given, so an empty list stands for a PDF without
  // pages.
  explicit FixedPdfEngine(std::vector<std::string> pages) : pages_(std::move(pages)) {}
  std::expected<std::uint64_t, corvanel::tools::pdf::PdfError> pdf_page_count(const std::filesystem::path&) const override {
    return pages_.size();
  }
  std::expected<std::vector<corvanel::tools::pdf::PageText>, corvanel::tools::pdf::PdfError> extract_pdf_page_text(
      const std::filesystem::path&, const std::vector<std::uint64_t>& pages) const override {
    std::vector<corvanel::tools::pdf::PageText> out;
    // Page numbers start at 1, so page 1 reads pages_[0]. A page of 0 or past the end makes at()
    // throw instead of returning an error through std::expected.
    for (std::uint64_t page : pages) out.push_back({page, pages_.at(page - 1)});
    return out;
  }

 private:
  std::vector<std::string> pages_;
};

// ---- which files are queued ----

class PlanImports : public ::testing::Test {
 protected:
  // The path is relative and starts with the id, so two attachments with the same name keep
  // separate copies. Nothing is written to disk here: a test that wants a copy must write it at
  // copy_of(record).
  AttachmentRecord stored(std::string id, std::string name, AttachmentKind kind) {
    AttachmentRecord record;
    record.id = id;
    record.name = name;
    record.kind = kind;
    record.path = id + "/" + name;
    return record;
  }
  // Must match the place where the store looks for copies of "c1", the same id that plan() passes.
  // If the two drift apart, files written by the tests are not found.
  std::filesystem::path copy_of(const AttachmentRecord& record) { return dir / "attachments" / "c1" / record.path; }
  AttachmentImportPlan plan(const std::vector<AttachmentRecord>& attachments, const std::vector<AttachmentChoice>& choices) {
    return plan_attachment_imports(store::attachments::AttachmentStore(dir.path()), "c1", attachments, choices);
  }

  TempDir dir;
};

// The folder "lab" holds 30 Markdown files and 2 images. Unsupported files don't use up the cap:
// n15.png lists between n15.md and n16.md, yet the queue still reaches n25.md. That leaves 2 + 5 =
// 7 skipped entries, with both reasons mixed in one listing order.
TEST_F(PlanImports, AFolderQueuesAtMost25ImportableFilesAndSkipsTheRestInListingOrder) {
  auto lab = stored("att_lab", "lab", AttachmentKind::folder);
  auto more = stored("att_more", "more", AttachmentKind::folder);
  for (int i = 1; i <= 30; ++i) write_file(copy_of(lab) / fmt::format("n{:02}.md", i), "x");
  write_file(copy_of(lab) / "a.png", "x");
  write_file(copy_of(lab) / "n15.png", "x");
  for (int i = 1; i <= 26; ++i) write_file(copy_of(more) / fmt::format("m{:02}.txt", i), "x");

  // Choices are {attachment id, marked for import}.
  auto result = plan({lab, more}, {{"att_lab", true}, {"att_more", true}});
  ASSERT_EQ(result.rows.size(), 2u);
  const AttachmentImportRow& first = result.rows[0];
  EXPECT_EQ(first.attachment_id, "att_lab");
  ASSERT_EQ(first.queued.size(), 25u);
  EXPECT_EQ(first.queued.front(), "lab/n01.md");
  EXPECT_EQ(first.queued.back(), "lab/n25.md");
  const std::vector<SkippedImport> skipped = {
      {"lab/a.png", "unsupported_type"},  {"lab/n15.png", "unsupported_type"}, {"lab/n26.md", "import_cap"},
      {"lab/n27.md", "import_cap"},       {"lab/n28.md", "import_cap"},        {"lab/n29.md", "import_cap"},
      {"lab/n30.md", "import_cap"},
  };
  EXPECT_EQ(first.skipped, skipped);
  // The cap counts per attachment.
  EXPECT_EQ(result.rows[1].queued.size(), 25u);
  EXPECT_EQ(result.rows[1].skipped, (std::vector<SkippedImport>{{"more/m26.txt", "import_cap"}}));

  ASSERT_EQ(result.queues.size(), 2u);
  // A queue entry pairs the display path, which starts with the folder's name, with the real
  // location of the copy. The last field says whether to read the file as a PDF.
  EXPECT_EQ(result.queues[0][0], (QueuedImportFile{"lab/n01.md", copy_of(lab) / "n01.md", false}));
  EXPECT_EQ(result.queues[1].size(), 25u);

  Json queued = Json::array();
  for (int i = 1; i <= 25; ++i) queued.push_back(fmt::format("more/m{:02}.txt", i));
  const Json row = {{"attachmentId", "att_more"},
                    {"queued", queued},
                    {"skipped", Json::array({{{"path", "more/m26.txt"}, {"reason", "import_cap"}}})}};
  EXPECT_EQ(attachment_import_rows_json({result.rows[1]}).dump(), Json::array({row}).dump());
}

// Of the nine names five are importable. "notes.md.gz" fails because only ".gz" counts, and
// "draft." because nothing follows its dot.
TEST_F(PlanImports, TheLastExtensionDecidesInAnyLetterCase) {
  const std::pair<std::string, std::optional<bool>> names[] = {
      // name, queued as PDF (true) or text (false), or skipped as unsupported (none)
      {"NOTES.MD", false}, {"paper.PDF", true},    {"a.markdown", false}, {"b.Tex", false},  {"c.txt", false},
      {"README", std::nullopt}, {"draft.", std::nullopt}, {"notes.md.gz", std::nullopt}, {"d.docx", std::nullopt},
  };
  std::vector<AttachmentRecord> attachments;
  std::vector<AttachmentChoice> choices;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    attachments.push_back(stored("att_" + std::to_string(i), names[i].first, AttachmentKind::file));
    write_file(copy_of(attachments.back()), "x");
    choices.push_back({attachments.back().id, true});
  }
  auto result = plan(attachments, choices);
  ASSERT_EQ(result.rows.size(), std::size(names));
  // Rows and queues don't share an index: a skipped file still gets a row but no queue. This
  // counter moves only for importable names, and the final check that it equals queues.size()
  // catches surplus queues.
  std::size_t queue = 0;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto& [name, pdf] = names[i];
    const AttachmentImportRow& row = result.rows[i];
    // Tests whether the optional holds a value, not whether it is true: text files hold false and
    // still take this branch.
    if (pdf) {
      EXPECT_EQ(row.queued, std::vector<std::string>{name}) << name;
      EXPECT_TRUE(row.skipped.empty()) << name;
      ASSERT_LT(queue, result.queues.size());
      EXPECT_EQ(result.queues[queue++][0].pdf, *pdf) << name;
    } else {
      EXPECT_TRUE(row.queued.empty()) << name;
      EXPECT_EQ(row.skipped, (std::vector<SkippedImport>{{name, "unsupported_type"}})) << name;
    }
  }
  EXPECT_EQ(queue, result.queues.size());
}

// Rows follow the order of the choices, not of the attachments, so att_c comes before att_a. The
// unmarked att_b and the unknown att_zzz get no row. att_c is known and marked but has no copy on
// disk, so its row is empty on both sides and it adds no queue.
TEST_F(PlanImports, OnlyMarkedChoicesOfKnownAttachmentsGetRows) {
  auto marked = stored("att_a", "a.md", AttachmentKind::file);
  auto unmarked = stored("att_b", "b.md", AttachmentKind::file);
  auto without_copy = stored("att_c", "c.md", AttachmentKind::file);
  write_file(copy_of(marked), "x");
  write_file(copy_of(unmarked), "x");

  auto result = plan({marked, unmarked, without_copy},
                     {{"att_b", false}, {"att_zzz", true}, {"att_c", true}, {"att_a", true}});
  EXPECT_EQ(result.rows, (std::vector<AttachmentImportRow>{{"att_c", {}, {}}, {"att_a", {"a.md"}, {}}}));
  ASSERT_EQ(result.queues.size(), 1u);
  EXPECT_EQ(result.queues[0][0].path, "a.md");

  EXPECT_TRUE(plan({marked}, {{"att_a", false}}).rows.empty());
  EXPECT_TRUE(plan({}, {{"att_a", true}}).rows.empty());
}

// ---- what a file's bytes hold ----

TEST(SniffImportContent, ClassifiesBytes) {
  // Only the text kind carries a string. For the other kinds the expected text is empty, even for
  // a PDF.
  auto text = [](std::string s) { return ImportContent{ImportContentKind::text, std::move(s)}; };
  const ImportContent empty{ImportContentKind::empty, {}};
  const ImportContent not_text{ImportContentKind::not_text, {}};
  const ImportContent pdf{ImportContentKind::pdf, {}};
  // Strings with an embedded NUL are given an explicit length, since the plain literal would end
  // at the first NUL. "\x7F" "ELF" is split because E is a hex digit and would otherwise join the
  // escape. Byte order marks are removed from the result, UTF-16 in either byte order becomes
  // UTF-8, and a stray invalid byte becomes U+FFFD. "GIF89a...." is all printable, so it is its
  // signature that rules it out. The coloured "bold" stays text although 2 of its 12 bytes are
  // escape characters.
  const std::pair<std::string, ImportContent> cases[] = {
      {"", empty},
      {" \n\t\r\n", empty},
      {"# Notes\nbody", text("# Notes\nbody")},
      {"%PDF-1.7 rest", pdf},
      {"%PDF", text("%PDF")},
      {std::string("\x89PNG\r\n\x1A\n", 8), not_text},
      {"\xFF\xD8\xFF\xE0", not_text},
      {"GIF89a....", not_text},
      {std::string("PK\x03\x04", 4), not_text},
      {"\x7F" "ELF", not_text},
      {std::string("a\0b", 3), not_text},
      {"\xEF\xBB\xBFhello", text("hello")},
      {"caf\xC3\xA9 \xFF!", text("caf\xC3\xA9 \xEF\xBF\xBD!")},
      {std::string("\xFF\xFEh\0i\0", 6), text("hi")},
      {std::string("\xFE\xFF\0h\0i", 6), text("hi")},
      {std::string("\xFF\xFE \0\n\0", 6), empty},
      {"\x1B[1mbold\x1B[0m", text("\x1B[1mbold\x1B[0m")},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(sniff_import_content(bytes), expected) << bytes;
}

// One twentieth of 8,192 is 409.6, so 409 control bytes still pass and 410 don't.
TEST(SniffImportContent, MoreThanOneControlByteInTwentyIsNotText) {
  auto with_controls = [](std::size_t controls) {
    std::string bytes(8192, 'a');
    // Spreads the control bytes 20 apart. The largest count used, 410, puts the last one at 409 *
    // 20 = 8180, still inside the buffer.
    for (std::size_t i = 0; i < controls; ++i) bytes[i * 20] = '\x01';
    return bytes;
  };
  EXPECT_EQ(sniff_import_content(with_controls(409)).kind, ImportContentKind::text);
  EXPECT_EQ(sniff_import_content(with_controls(410)).kind, ImportContentKind::not_text);
  // Only the first 8,192 bytes are looked at.
  std::string late = std::string(8192, 'a') + std::string(1000, '\x01');
  // The 1,000 control bytes are over a tenth of the whole string and would tip the result if they
  // were counted.
  EXPECT_EQ(sniff_import_content(late).kind, ImportContentKind::text);
}

// ---- the text cap ----

TEST(CapImportText, LongTextsAreCutBackToTheLastBreak) {
  // A text of exactly the limit is returned unchanged; capping starts one character later.
  const std::string short_text(kImportTextLimit, 'x');
  auto kept_whole = cap_import_text(short_text);
  EXPECT_FALSE(kept_whole.capped);
  EXPECT_EQ(kept_whole.text, short_text);

  // No line feed at all: cut after exactly 200,000 characters (not bytes).
  std::string accents;
  // The <= gives one character more than the limit. Each é takes two bytes in UTF-8, so the kept
  // text has twice as many bytes as characters, and a cut by bytes would show up as half the
  // length.
  for (std::size_t i = 0; i <= kImportTextLimit; ++i) accents += "\xC3\xA9";
  auto cut = cap_import_text(accents);
  EXPECT_TRUE(cut.capped);
  EXPECT_EQ(cut.kept, kImportTextLimit);
  EXPECT_EQ(cut.total, kImportTextLimit + 1);
  EXPECT_EQ(cut.text.size(), 2 * kImportTextLimit);

  // 250,000 characters: back to the last paragraph break, trailing white space removed.
  const std::string head = std::string(150'000, 'a') + " \n";
  // Adds up to 150,002 + 13 + 99,985 characters. Later single line feeds, after "more" and
  // "lines", also lie within the first 200,000, but the earlier paragraph break wins over them.
  // The space and line feed ahead of the break are trimmed, so kept is 150,000 and counts the text
  // after trimming.
  auto paragraph = cap_import_text(head + "\n\nmore\nlines\n" + std::string(99'985, 'b'));
  EXPECT_EQ(paragraph.text, std::string(150'000, 'a'));
  EXPECT_EQ(paragraph.kept, 150'000u);
  EXPECT_EQ(paragraph.total, 250'000u);

  // Without a paragraph break, the last line feed.
  auto line = cap_import_text(std::string(120'000, 'a') + "\n" + std::string(100'000, 'b'));
  EXPECT_EQ(line.text, std::string(120'000, 'a'));

  // The line feed right after the first 200,000 characters still counts.
  auto after = cap_import_text(std::string(199'999, 'a') + "\n\n" + std::string(10, 'b'));
  EXPECT_EQ(after.text, std::string(199'999, 'a'));

  // However far back the only break is; one at the very start is no place to cut.
  EXPECT_EQ(cap_import_text("ab\n\n" + std::string(250'000, 'c')).text, "ab");
  auto leading = cap_import_text("\n\n" + std::string(250'000, 'c'));
  // Cutting at the leading break would leave nothing, so the text is cut at the limit instead and
  // keeps its two line feeds.
  EXPECT_EQ(leading.kept, kImportTextLimit);
  EXPECT_TRUE(leading.text.starts_with("\n\nccc"));
}

// ---- reading the queued files ----

TEST(ReadAttachmentForImport, KeepsTheTextsAndLogsEveryDroppedFile) {
  // Each file stands for one way to be kept or dropped. "missing.md" is queued further down but
  // not written, which gives the unreadable case.
  TempDir dir;
  write_file(dir / "notes.md", "# Notes\n\n  keep my spaces  ");
  write_file(dir / "fake.md", "%PDF-1.4\nnot text");
  write_file(dir / "image.md", std::string("\x89PNG\r\n\x1A\n", 8));
  write_file(dir / "zero.txt", std::string("a\0b", 3));
  write_file(dir / "wide.txt", std::string("\xFF\xFEh\0i\0", 6));
  write_file(dir / "blank.txt", " \n\t ");
  write_file(dir / "empty.txt", "");
  write_file(dir / "paper.pdf", minimal_pdf({"Page one", "Page two"}));
  write_file(dir / "broken.pdf", "no PDF inside");
  std::vector<QueuedImportFile> queued;
  for (const char* name : {"notes.md", "fake.md", "image.md", "zero.txt", "wide.txt", "blank.txt", "empty.txt",
                           "missing.md", "paper.pdf", "broken.pdf"}) {
    const std::string path = std::string("lab/") + name;
    // The display path has a "lab/" prefix that the file on disk lacks, so names in the results
    // and the log can only come from the display path. The PDF flag decides how a file is read:
    // fake.md has PDF bytes but is queued as text, so it is dropped rather than parsed.
    queued.push_back({path, dir / name, path.ends_with(".pdf")});
  }

  LogCapture logs;
  auto texts = read_attachment_for_import(queued, *corvanel::tools::pdf::new_pdf_engine());
  // The three kept texts stay in queue order, and one bad file doesn't end the reading of those
  // after it.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].name, "lab/notes.md");
  EXPECT_EQ(texts[0].text, "# Notes\n\n  keep my spaces  ");
  EXPECT_EQ(texts[1].name, "lab/wide.txt");
  EXPECT_EQ(texts[1].text, "hi");
  EXPECT_EQ(texts[2].name, "lab/paper.pdf");
  // Pages are joined by a blank line. The \s* allows for trailing white space that the real engine
  // may leave after each page.
  EXPECT_THAT(texts[2].text, ::testing::MatchesRegex("Page one\\s*\n\nPage two\\s*"));

  EXPECT_THAT(import_lines(logs),
              ElementsAre("warning attachment import: not a text file, skipped file=lab/fake.md",
                          "warning attachment import: not a text file, skipped file=lab/image.md",
                          "warning attachment import: not a text file, skipped file=lab/zero.txt",
                          "warning attachment import: no text to import file=lab/blank.txt",
                          "warning attachment import: no text to import file=lab/empty.txt",
                          "warning attachment import: unreadable file=lab/missing.md error=\"No such file or directory\"",
                          "warning attachment import: unreadable file=lab/broken.pdf error=\"the file is not a readable PDF\""));
}

// Two pages of 150,000 characters joined by two line feeds make 300,002. The cut at 200,000 falls
// inside the second page and moves back to the break between the pages, so exactly the first page
// is kept. Capping is logged as info, not as a warning, because the file is still imported.
TEST(ReadAttachmentForImport, ALongPdfTextIsCappedAndSaysSo) {
  const std::string page(150'000, 'p');
  FixedPdfEngine engine({page, page});
  // No such file exists, which works because FixedPdfEngine ignores the path it is given.
  const std::vector<QueuedImportFile> queued = {{"book.pdf", "/nowhere/book.pdf", true}};
  LogCapture logs;
  auto texts = read_attachment_for_import(queued, engine);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, page);
  EXPECT_THAT(import_lines(logs),
              ElementsAre("info attachment import: long PDF text capped file=book.pdf kept=150000 total=300002"));

  // Short enough: read whole, nothing logged.
  LogCapture quiet;
  FixedPdfEngine short_engine({"one", "", "three"});
  auto whole = read_attachment_for_import(queued, short_engine);
  ASSERT_EQ(whole.size(), 1u);
  // The empty middle page keeps its place: the separators on both sides of it leave four line
  // feeds in a row.
  EXPECT_EQ(whole[0].text, "one\n\n\n\nthree");
  EXPECT_TRUE(import_lines(quiet).empty());
  // A PDF without pages is a success with empty text, not an error.
  EXPECT_EQ(*extract_pdf_text(FixedPdfEngine({}), "/nowhere/none.pdf"), "");
}

// Takes the PDF as bytes and puts them in a file in the given folder for the engine to read. That
// file must be gone whether the reading succeeds or fails, hence the check for an empty folder
// after both. A folder that can't be written to gives its own message, distinct from the one for a
// bad PDF.
TEST(StagePdfForReading, ReadsThroughAFileThatIsGoneAfterwards) {
  TempDir dir;
  auto engine = corvanel::tools::pdf::new_pdf_engine();
  auto text = stage_pdf_for_reading(*engine, minimal_pdf({"Staged text"}), dir.path());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(base::trim(*text), "Staged text");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto refused = stage_pdf_for_reading(*engine, "not a PDF", dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the file is not a readable PDF");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto unstaged = stage_pdf_for_reading(*engine, minimal_pdf({"x"}), dir / "no-such-folder");
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error().text, "could not stage the PDF for reading: No such file or directory");
}

// ---- the import task ----

class ImportTask : public ::testing::Test {
 protected:
  // Queues files written into the temporary folder under their display names.
  std::vector<QueuedImportFile> queue(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<QueuedImportFile> queued;
    for (const auto& [name, content] : files) {
      // Names may contain folders, such as "chapters/pumps.tex", so this relies on write_file
      // creating the parents. Entries are queued as text, so the task tests don't go through the
      // PDF engine.
      write_file(dir / name, content);
      queued.push_back({name, dir / name, false});
    }
    return queued;
  }
  // Blocks until the whole import task is done, so tests can read their results right after it,
  // without a lock. This also keeps the captured `this` and the tests' own by-reference captures
  // valid for as long as the callbacks can run.
  void run(std::vector<QueuedImportFile> queued, NotesImportRun run_import, base::CancelSignal stop = {}) {
    AttachmentImportServices services{corvanel::tools::pdf::new_pdf_engine(), std::move(run_import), std::move(stop),
                                      [this](const std::vector<std::string>& paths) {
                                        // Guards the list in case the callback comes from a
                                        // runtime thread.
                                        std::lock_guard hold(mutex);
                                        forgotten.push_back(paths);
                                      }};
    runtime.block_on(import_attachments_to_notes(std::move(queued), std::move(services)));
  }

  base::Runtime runtime{2};
  TempDir dir;
  // Guards what callbacks write during a run: `forgotten`, and the texts gathered in the golden
  // test.
  std::mutex mutex;
  std::vector<ImportedText> started;  // in start order
  std::vector<std::vector<std::string>> forgotten;  // each call of forget_unstarted
};

// Files dropped while reading are handed back together in a single call, here blank.md and pic.md.
// When nothing is dropped the callback isn't called at all, which differs from a call with an
// empty list.
TEST_F(ImportTask, TheFilesLeftOutBeforeTheRunsAreHandedBackAndAStoppedImportKeepsThemAll) {
  LogCapture quiet;
  auto ok = [](ImportedText, std::uint64_t index) -> asio::awaitable<Json> {
    co_return Json{{"requestIndex", index}, {"ok", true}};
  };
  run(queue({{"blank.md", "  \n"}, {"a.md", "# a"}, {"pic.md", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}}), ok);
  EXPECT_EQ(forgotten, (std::vector<std::vector<std::string>>{{"blank.md", "pic.md"}}));
  // Results pile up over several runs in one test, so they must be cleared before the next
  // expectation.
  forgotten.clear();
  run(queue({{"a.md", "# a"}}), ok);
  EXPECT_TRUE(forgotten.empty());
  // A stop leaves every file as queued: none was imported.
  base::CancelSignal stop;
  stop.cancel();
  run(queue({{"blank.md", "  \n"}, {"a.md", "# a"}}), ok, stop);
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(ImportTask, AFileWithoutTextStartsNoImport) {
  int runs = 0;
  run(queue({{"blank.md", "  \n\n  "}}), [&](ImportedText, std::uint64_t) -> asio::awaitable<Json> {
    ++runs;
    co_return Json::object();
  });
  EXPECT_EQ(runs, 0);
}

TEST_F(ImportTask, LatexIsConvertedOffTheIoThreads) {
  // The conversion's length is the sender's: it must not hold a thread that serves connections.
  std::atomic<int> on_io_thread{-1};
  notebook::latex::detail::set_latex_import_hook_for_testing(
      [&] { on_io_thread = runtime.strand_on_this_thread().has_value() ? 1 : 0; });
  std::vector<std::string> texts;
  run(queue({{"notes.tex", "\\section{Cells} \\emph{x}"}}), [&](ImportedText text, std::uint64_t) -> asio::awaitable<Json> {
    texts.push_back(text.text);
    co_return Json{{"requestIndex", 0}, {"ok", true}};
  });
  // The hook refers to locals of this test, so it must be cleared before they go out of scope.
  notebook::latex::detail::set_latex_import_hook_for_testing({});
  EXPECT_EQ(on_io_thread, 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"# Cells\n\n*x*\n"}));
}

// The first case is stopped before the run begins, the second by the hook in the middle of the
// conversion. b.md needs no conversion and still must not start, so no import may begin until the
// conversions are over and the stop has been checked again.
TEST_F(ImportTask, ACoreThatStopsBeforeOrDuringTheConversionImportsNothing) {
  base::CancelSignal before;
  before.cancel();
  base::CancelSignal during;
  // Copies of a CancelSignal share their state: the hook cancels its own copy, and the run sees
  // that through the copy in this table.
  const std::pair<base::CancelSignal, std::function<void()>> cases[] = {{before, {}},
                                                                         {during, [during] { during.cancel(); }}};
  for (const auto& [stop, on_conversion] : cases) {
    notebook::latex::detail::set_latex_import_hook_for_testing(on_conversion);
    int runs = 0;
    run(queue({{"notes.tex", "\\section{Cells} \\emph{x}"}, {"b.md", "# b"}}),
        [&](ImportedText, std::uint64_t) -> asio::awaitable<Json> {
          ++runs;
          co_return Json{{"requestIndex", 0}, {"ok", true}};
        },
        stop);
    notebook::latex::detail::set_latex_import_hook_for_testing({});
    EXPECT_EQ(runs, 0);
  }
}

// Index i waits for its turn, then answers its row and lets the next one in `order` go.
asio::awaitable<Json> run_in_turn(std::uint64_t index, std::vector<base::CancelSignal> turns,
                                  std::vector<std::uint64_t> order, std::shared_ptr<std::vector<std::uint64_t>> finished,
                                  bool ok) {
  co_await turns[index].wait();
  // Comes before the next gate is opened, so two runs don't append at the same time.
  finished->push_back(index);
  const auto at = std::ranges::find(order, index) - order.begin();
  // The last index in the order has no successor to release. An index missing from the order gives
  // `at` equal to the size and releases nothing either.
  if (at + 1 < static_cast<std::ptrdiff_t>(order.size())) turns[order[at + 1]].cancel();
  co_return Json{{"requestIndex", index}, {"filePath", "f" + std::to_string(index)}, {"ok", ok}};
}

TEST_F(ImportTask, RowsAreReportedInRequestOrderAndOnlyFailuresWarn) {
  const std::vector<std::uint64_t> order = {2, 0, 1, 3};
  std::vector<base::CancelSignal> turns(order.size());
  auto finished = std::make_shared<std::vector<std::uint64_t>>();
  // Opens the first gate by hand; without it each run would wait for another one.
  turns[order[0]].cancel();
  LogCapture logs;
  run(queue({{"a.md", "A"}, {"b.md", "B"}, {"c.md", "C"}, {"d.md", "D"}}),
      [&](ImportedText text, std::uint64_t index) -> asio::awaitable<Json> {
        // Thrown inside a coroutine, so it surfaces when the importer awaits the run, not at the
        // call. d.md therefore never waits for its gate and is missing from `finished`.
        if (text.name == "d.md") throw std::runtime_error("crashed run");
        // Only index 1 succeeds, so it alone leaves no line in the log. Rows 0, 2 and 3 are
        // reported in that order although run 2 finished first, and the crash itself is logged
        // ahead of them.
        co_return co_await run_in_turn(index, turns, order, finished, index == 1);
      });
  EXPECT_EQ(*finished, (std::vector<std::uint64_t>{2, 0, 1}));
  // The crashed run is reported too: every file gets its row.
  EXPECT_THAT(import_lines(logs),
              ElementsAre("warning notes import task crashed file=d.md error=\"crashed run\"",
                          R"(warning attachment import to My Notes did not complete result="{\"requestIndex\":0,\"filePath\":\"f0\",\"ok\":false}")",
                          R"(warning attachment import to My Notes did not complete result="{\"requestIndex\":2,\"filePath\":\"f2\",\"ok\":false}")",
                          R"(warning attachment import to My Notes did not complete result="{\"requestIndex\":3,\"filePath\":\"d.md\",)"
                          R"(\"ok\":false,\"outcome\":\"failed\",\"error\":\"the import task crashed: crashed run\"}")"));
}

TEST_F(ImportTask, LatexSourcesGoInAsTheGoldenMarkdown) {
  const std::filesystem::path fixtures = std::filesystem::path(CORVANEL_EXPORT_GOLDEN_DIR) / "notes_import";
  // Inside this namespace `testing::` finds corvanel::testing first, which is why GoogleTest's own
  // names are written with a leading `::`.
  const std::string latex = testing::read_file(fixtures / "notes.tex");
  const std::string chapter = testing::read_file(fixtures / "chapters" / "pumps.tex");
  const std::string markdown = "Some  *Markdown*\n\n\n";
  std::vector<ImportedText> seen;
  run(queue({{"notes.tex", latex}, {"chapters/pumps.tex", chapter}, {"notes.md", markdown}}),
      [&](ImportedText text, std::uint64_t index) -> asio::awaitable<Json> {
        {
          // Runs may overlap, so the shared list needs the lock. The inner block releases it
          // before the coroutine ends.
          std::lock_guard guard(mutex);
          seen.push_back(text);
        }
        co_return Json{{"requestIndex", index}, {"ok", true}};
      });
  ASSERT_EQ(seen.size(), 3u);
  // Arrival order isn't fixed, so the texts are sorted by name: chapters/pumps.tex, notes.md,
  // notes.tex.
  std::ranges::sort(seen, {}, &ImportedText::name);
  EXPECT_EQ(seen[1].name, "notes.md");
  // Markdown passes through untouched, including its double spaces and trailing line feeds; only
  // the LaTeX source is converted.
  EXPECT_EQ(seen[1].text, markdown);
  EXPECT_EQ(seen[2].name, "notes.tex");
  EXPECT_EQ(seen[2].text, testing::read_file(fixtures / "notes.md"));
}

}  // namespace
}  // namespace corvanel::app
