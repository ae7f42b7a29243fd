/*
 * Runs the PDF engine over small files written into temporary folders, and checks how the module
 * behind it is found and loaded. new_pdf_engine gives the engine as a program gets it,
 * load_pdf_engine takes explicit module paths, and stub_pdf_engine stands for a failed load with a
 * given cause. Results come as a value or an error, so the tests assert success before they read a
 * value and compare the error text on failure. The loading tests take the real module from
 * built_module, so the build must have put it next to the test program.
 */
#include "tools/pdf/pdf_engine.h"

#include "base/unicode.h"
#include "platform/folders.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace corvanel::tools::pdf {
namespace {

using namespace corvanel::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Drops the white space around each page's text, so the tests don't depend on how a page ends;
// line breaks inside the text still count.
std::vector<std::pair<std::uint64_t, std::string>> trimmed(const std::vector<PageText>& pages) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const PageText& page : pages) out.emplace_back(page.page, std::string(base::trim(page.text)));
  return out;
}

TEST(PdfModuleEngine, ReadsThePagesAskedForInTheOrderAsked) {
  TempDir dir;
  const auto file = dir / "two.pdf";
  write_file(file, minimal_pdf({"First page", "Second page (with brackets)\nand a second line"}));
  auto engine = new_pdf_engine();

  auto count = engine->pdf_page_count(file);
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(*count, 2u);

  // The document has two pages: 0 and 3 fall outside 1 to 2 and are dropped without an error,
  // while the repeated 2 is given twice. Five numbers asked for thus give three texts.
  auto pages = engine->extract_pdf_page_text(file, {2, 0, 1, 3, 2});
  ASSERT_TRUE(pages) << pages.error().text;
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {2, "Second page (with brackets)\nand a second line"},
      {1, "First page"},
      {2, "Second page (with brackets)\nand a second line"},
  };
  EXPECT_EQ(trimmed(*pages), expected);

  // An empty selection is a success with no pages, not an error and not the whole document.
  auto none = engine->extract_pdf_page_text(file, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PdfModuleEngine, APageWithoutTextGivesAnEmptyText) {
  TempDir dir;
  const auto file = dir / "blank.pdf";
  write_file(file, minimal_pdf({""}));
  auto pages = new_pdf_engine()->extract_pdf_page_text(file, {1});
  ASSERT_TRUE(pages) << pages.error().text;
  // The blank page keeps its entry, so a caller can tell a page without text from a page number
  // that was dropped.
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].text, "");  // not even poppler's page separator
}

TEST(PdfModuleEngine, FilesThatAreNoReadablePdfAreErrors) {
  TempDir dir;
  write_file(dir / "notes.pdf", "just some text, not a PDF\n");
  auto engine = new_pdf_engine();

  auto not_pdf = engine->pdf_page_count(dir / "notes.pdf");
  ASSERT_FALSE(not_pdf);
  EXPECT_EQ(not_pdf.error().text, "the file is not a readable PDF");

  auto missing = engine->extract_pdf_page_text(dir / "missing.pdf", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not read the file: No such file or directory");

  // A folder can be opened but not read as a file, so it gets the system's own message and not the
  // one for a damaged PDF.
  auto folder = engine->pdf_page_count(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "could not read the file: Is a directory");
}

// Splits a joined cause at each "; ". For "a; bc" the first hit is at 1, so "a" is taken and the
// search goes on at 3, where the rest, "bc", becomes the last part. A text without a separator,
// even an empty one, gives one part.
std::vector<std::string> split_causes(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("; ", start)) != std::string::npos; start = at + 2) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The module of this build, found from the test program's folder as the programs find theirs.
std::filesystem::path built_module() {
  // The first folder that holds the module as a regular file wins, in the order of
  // pdf_module_dirs. An empty path means that no folder has it.
  for (const auto& dir : pdf_module_dirs(platform::program_dir().value())) {
    if (std::filesystem::is_regular_file(dir / kPdfModuleFile)) return dir / kPdfModuleFile;
  }
  return {};
}

TEST(PdfModuleEngine, TheBuiltModuleIsFoundNextToTheProgram) {
  ASSERT_FALSE(built_module().empty()) << "no " << kPdfModuleFile << " below " << platform::program_dir()->string();
  EXPECT_EQ(new_pdf_engine()->unavailable_reason(), std::nullopt);
  EXPECT_EQ(load_pdf_engine({built_module()})->unavailable_reason(), std::nullopt);
}

TEST(PdfModuleLoading, FailedAttemptsLeaveTheirCauseAndTheNextOneIsTried) {
  TempDir dir;
  write_file(dir / "damaged" / kPdfModuleFile, "not a shared object");
  const auto damaged = dir / "damaged" / kPdfModuleFile;
  const auto missing = dir / "missing" / kPdfModuleFile;
  {
    // This capture ends with the block, so the warning expected further down can't come from this
    // first load.
    LogCapture logs;
    // The damaged file comes first, so the engine works only if loading goes on after a failure. A
    // later success also means that no warning is logged.
    auto engine = load_pdf_engine({damaged, built_module()});
    EXPECT_EQ(engine->unavailable_reason(), std::nullopt);
    EXPECT_THAT(logs.text(), Not(HasSubstr("PDF support unavailable")));
    write_file(dir / "one.pdf", minimal_pdf({"Only page"}));
    EXPECT_EQ(engine->pdf_page_count(dir / "one.pdf").value_or(0), 1u);
  }
  LogCapture logs;
  // A shared object that is no PDF module (the C library's mathematics) fails too.
  auto stub = load_pdf_engine({damaged, missing, "libm.so.6"});
  const auto cause = stub->unavailable_reason();
  ASSERT_TRUE(cause);
  const auto parts = split_causes(*cause);
  ASSERT_EQ(parts.size(), 3u) << *cause;
  EXPECT_THAT(parts[0], HasSubstr(damaged.string()));
  EXPECT_THAT(parts[1], HasSubstr("No such file or directory"));
  EXPECT_EQ(parts[2], "libm.so.6: no entry point corvanel_pdf_module");
  EXPECT_THAT(logs.text(), HasSubstr("corvanel_tools::pdf warning PDF support unavailable: the poppler PDF module "
                                     "could not be loaded cause=\"" + *cause + "\""));
}

TEST(PdfModuleLoading, WithoutTheModuleEveryOperationExplainsWhy) {
  TempDir dir;
  // The file is a good PDF, so the errors below come from the stub and not from the document.
  write_file(dir / "one.pdf", minimal_pdf({"Only page"}));
  auto stub = stub_pdf_engine("no module here");
  const std::string message =
      "PDF support is unavailable: the poppler PDF module could not be loaded (no module here). Reading this PDF "
      "needs the bundled PDF module corvanel_pdf.so with poppler; report this limitation instead of retrying.";
  EXPECT_EQ(stub->unavailable_reason(), "no module here");
  auto count = stub->pdf_page_count(dir / "one.pdf");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text, message);
  auto pages = stub->extract_pdf_page_text(dir / "one.pdf", {1});
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().text, message);
  EXPECT_EQ(stub->check_pdf_opens(dir / "one.pdf").error().text, message);
  EXPECT_EQ(stub->pdf_page_signals(dir / "one.pdf").error().text, message);
  EXPECT_EQ(stub->render_pdf_pages(dir / "one.pdf", {1}, 72).error().text, message);

  LogCapture logs;
  // The user gets a short sentence without the cause; the log gets the file and the cause of the
  // missing module. The error passed in, "whatever", plays no part in the sentence.
  EXPECT_EQ(pdf_failure_text(*stub, "paper.pdf", "whatever"), "Corvanel couldn't open PDFs on this computer.");
  EXPECT_THAT(logs.text(), HasSubstr("PDF support unavailable: the poppler PDF module could not be loaded "
                                     "file=paper.pdf cause=\"no module here\""));
  EXPECT_EQ(pdf_failure_text(*new_pdf_engine(), "paper.pdf", "the PDF is password-protected"),
            "Corvanel couldn't read this PDF. It may be damaged or password-protected.");
  EXPECT_THAT(logs.text(), HasSubstr("PDF could not be read file=paper.pdf error=\"the PDF is password-protected\""));
}

TEST(PdfModuleLoading, TheFoldersNextToTheProgramInOrder) {
  // The program's own folder and its poppler folder come first, then folders beside it under the
  // parent.
  const std::vector<std::filesystem::path> expected = {"/opt/app/bin/poppler",        "/opt/app/bin",
                                                       "/opt/app/Frameworks",        "/opt/app/Resources/poppler",
                                                       "/opt/app/lib/corvanel/poppler", "/opt/app/lib/Corvanel/poppler"};
  EXPECT_EQ(pdf_module_dirs("/opt/app/bin"), expected);
  const std::vector<std::filesystem::path> at_root = {"/poppler", "/"};
  EXPECT_EQ(pdf_module_dirs("/"), at_root);
}

// Only the folders next to the program are tried: the variable, the working folder and the
// system's library search would run code from outside the install.
TEST(PdfModuleLoading, NothingOutsideTheInstallIsTried) {
  TempDir dir;
  // An empty file under the module's name is bait: if the variable were followed, this path would
  // show up among the attempts.
  write_file(dir / kPdfModuleFile, "");
  const char* saved = std::getenv("CORVANEL_PDFIUM_DIR");
  // The value is copied because the next setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("CORVANEL_PDFIUM_DIR", dir.path().c_str(), 1);
  // The attempts are collected before anything is asserted, so the variable is put back even when
  // a check below fails and leaves the test.
  const auto attempts = pdf_module_attempts();
  if (old) ::setenv("CORVANEL_PDFIUM_DIR", old->c_str(), 1);
  else ::unsetenv("CORVANEL_PDFIUM_DIR");

  ASSERT_FALSE(built_module().empty());
  EXPECT_EQ(attempts, std::vector<std::filesystem::path>{built_module()});
}

}  // namespace
}  // namespace corvanel::tools::pdf
