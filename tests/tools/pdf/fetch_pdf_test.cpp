/*
 * Tests how a downloaded PDF is named, saved into the job's folder, opened and summed up for the
 * reply. The first two tests call the naming and page list helpers directly. The others run the
 * whole coroutine to its end on a real temporary folder, with small PDFs built in memory, so no
 * network is used. They check the reply and the folder together, because a failed download must
 * leave no file behind.
 */
#include "tools/pdf/pdf_tools.h"

#include "base/async/runtime.h"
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

TEST(PdfDownloadName, StemFromTheLastPathSegment) {
  // Rows worth knowing: "%20" is not decoded, only its "%" becomes "-"; ".pdf" is removed
  // repeatedly but only in lower case; dashes at both ends are trimmed, and if nothing is left the
  // stem is "download"; the stem is cut at 60 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Deep%20Learning.pdf", "Deep-20Learning"},
      {"", "download"},
      {"---.pdf", "download"},
      {"a.pdf.pdf", "a"},
      {"report.PDF", "report-PDF"},
      {"caf\xC3\xA9_notes-v2.pdf", "caf-_notes-v2"},  // one "-" for the two-byte letter
      {"--x--", "x"},
      {std::string(100, 'a') + ".pdf", std::string(60, 'a')},
  };
  for (const auto& [segment, stem] : cases) EXPECT_EQ(pdf_download_stem(segment), stem) << segment;
  const std::string name = pdf_download_name("Deep%20Learning.pdf");
  EXPECT_THAT(name, MatchesRegex("Deep-20Learning-[0-9a-f]{8}\\.pdf"));
  // The same segment gives a new name on each call, so two downloads called x.pdf can lie in one
  // folder.
  EXPECT_NE(pdf_download_name("x.pdf"), pdf_download_name("x.pdf"));
}

TEST(PdfDownloadName, FlaggedPagesInTheSummary) {
  std::vector<std::uint64_t> flagged;
  // Pages 2, 4, ... 70: the first 30 are listed, ending at 60, and the other 5 are only counted.
  for (std::uint64_t page = 1; page <= 35; ++page) flagged.push_back(page * 2);
  const std::string text = flagged_pages_text(flagged);
  EXPECT_THAT(text, StartsWith("2, 4, 6, "));
  EXPECT_THAT(text, ::testing::EndsWith(", 58, 60 (+5 more)"));
  EXPECT_EQ(flagged_pages_text({}), "none");
  EXPECT_EQ(flagged_pages_text({7}), "7");
}

ToolReply saved_and_triaged(PdfToolContextPtr context, std::string body, std::string segment) {
  // One runtime, made on the first call, serves all later calls.
  static base::Runtime runtime{1, 1};
  // segment is used in two arguments of this call, whose order of evaluation is not fixed, so it
  // must not be moved like the other two.
  return runtime.block_on(save_and_triage_pdf(std::move(context), std::move(body), "https://example.org/p/" + segment,
                                              segment));
}

// std::get throws if the reply holds another kind of body, which fails the test.
std::string text_of(const ToolReply& reply) { return std::get<TextBody>(reply.body).text; }

// Counts the direct entries only, subfolders included; a default-made directory_iterator is the
// end.
std::size_t files_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(PdfDownloadSave, SavedOpenedAndTriaged) {
  TempDir temp;
  const auto folder = temp / ".tmpQ1w2E3";
  std::filesystem::create_directories(folder);
  std::vector<std::string> pages(11, "Some text");
  // Ten pages of 9 characters and an empty one give 90 / 11, reported as 8. The empty page is not
  // flagged, as it has no image either.
  pages[3] = "";
  const auto context = new_pdf_tool_context(folder, new_pdf_engine());
  std::string pdf = image_pdf("", 1, 0);
  const ToolReply reply = saved_and_triaged(context, minimal_pdf(pages), "paper.pdf");
  ASSERT_FALSE(reply.is_error) << text_of(reply);
  const std::string path = reply.details["path"].get<std::string>();
  EXPECT_THAT(path, MatchesRegex(".*/\\.tmpQ1w2E3/paper-[0-9a-f]{8}\\.pdf"));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(text_of(reply), "Saved: " + path +
                                "\nSource: https://example.org/p/paper.pdf\nPages: 11 (medium)\nMean text per page: 8 "
                                "chars\nFlagged pages (math- or image-heavy): none");
  // Comparing the dumped string checks the order of the keys as well as their values.
  EXPECT_EQ(reply.details.dump(), R"({"path":")" + path +
                                      R"(","source":"https://example.org/p/paper.pdf","pages":11,"sizeClass":"medium",)"
                                      R"("meanTextLen":8,"flaggedPages":[]})");

  // A page with an image and no text is flagged, and the empty segment falls back to the name
  // "download".
  const ToolReply scan = saved_and_triaged(context, image_pdf("", 1, 0), "");
  ASSERT_FALSE(scan.is_error) << text_of(scan);
  EXPECT_THAT(text_of(scan), ::testing::EndsWith("Pages: 1 (short)\nMean text per page: 0 chars\nFlagged pages "
                                                 "(math- or image-heavy): 1"));
  EXPECT_THAT(scan.details["path"].get<std::string>(), MatchesRegex(".*/download-[0-9a-f]{8}\\.pdf"));
  // Both successful downloads stay in the folder; the second didn't replace the first.
  EXPECT_EQ(files_in(folder), 2u);
}

TEST(PdfDownloadSave, WhatTheEngineCannotOpenLeavesNothingBehind) {
  TempDir temp;
  const auto folder = temp / "job";
  std::filesystem::create_directories(folder);

  const ToolReply html = saved_and_triaged(new_pdf_tool_context(folder, new_pdf_engine()), "<html>hi</html>", "x.pdf");
  EXPECT_TRUE(html.is_error);
  EXPECT_EQ(text_of(html), "the download is not a readable PDF: the file is not a readable PDF");
  EXPECT_EQ(files_in(folder), 0u);

  // The PDF is valid here, so the refusal comes from the engine alone, and the file must be gone
  // in this case too.
  const ToolReply stub = saved_and_triaged(new_pdf_tool_context(folder, stub_pdf_engine("none")), minimal_pdf({"a"}), "x");
  EXPECT_TRUE(stub.is_error);
  EXPECT_THAT(text_of(stub), StartsWith("the download is not a readable PDF: PDF support is unavailable: the poppler "
                                        "PDF module could not be loaded (none)."));
  EXPECT_EQ(files_in(folder), 0u);

  // The job's folder is gone: nothing is made again.
  const ToolReply gone = saved_and_triaged(new_pdf_tool_context(temp / "gone", new_pdf_engine()), "%PDF", "x");
  // The system's own error text shows that saving failed first: the body "%PDF" never got as far
  // as being judged unreadable.
  EXPECT_EQ(text_of(gone), "could not save the PDF: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(temp / "gone"));
}

}  // namespace
}  // namespace corvanel::tools::pdf
