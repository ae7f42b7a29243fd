// The LaTeX guard against pdfLaTeX: the input, read as choices, makes formulas from the guard's
// own alphabet (its commands, environments, "&", "\\", scripts, braces, digits, letters, lengths,
// colours), mostly shaped like TeX and partly in random order; the input itself is a formula
// too. Every one the guard admits, written as the export writes it, compiles under the export's
// preamble within its time, alone and set into a message in a place the choices pick (a
// paragraph, table cell, list, quote, heading, emphasis or link), inline or displayed, with or
// without a highlight; the one that does not is found by halving the batch. The choices also
// make tutor replies (names, products, formulas, chemistry, links, code, emphasis, lists,
// quotes, tables) with highlights over random byte ranges, which compile and keep every marker
// word on the page (pdftotext).
#include "fuzz/fuzz_check.h"
#include "support/latex_formulas.h"
#include "support/latex_places.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace corvanel;
namespace lf = corvanel::testing::latex_formulas;
namespace lp = corvanel::testing::latex_places;

namespace {

// One folder for the process's pdfLaTeX runs, removed when it ends.
struct WorkFolder {
  WorkFolder() {
    char name[] = "/tmp/corvanel-fuzz-latex-guard-XXXXXX";
    const char* made = mkdtemp(name);
    FUZZ_REQUIRE(made != nullptr);
    path = made;
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& work_folder() {
  static const WorkFolder folder;
  return folder.path;
}

// The formula as the export writes it alone, and, when the guard admits it, set into a message.
void add_written(std::vector<std::string>& pieces, const std::string& formula, lf::Choices& choices) {
  const auto written_inline = lf::written_inline(formula);
  const auto written_display = lf::written_display(formula);
  if (written_inline) pieces.push_back(*written_inline);
  if (written_display) pieces.push_back(*written_display);
  if (!written_inline && !written_display) return;
  const bool display = written_inline ? written_display && choices.chance(40) : true;
  const lp::Place place = lp::kPlaces[choices.below(lp::kPlaces.size())];
  pieces.push_back(lp::written_message(lp::placed_message(formula, pieces.size(), place, display, choices.chance(50))));
}

// The text pdftotext reads from `pdf`.
std::string typeset_words(const std::filesystem::path& pdf) {
  const std::filesystem::path out = pdf.parent_path() / "typeset.txt";
  const std::string command = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + out.string() + "' < /dev/null";
  FUZZ_REQUIRE(std::system(command.c_str()) == 0);
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the marker word stands in the text, not as the start of a longer number.
bool holds_marker(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

}  // namespace

constexpr std::size_t kReplyInputBytes = 2048;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string raw(fuzz::as_text(data, size));
  std::vector<std::string> pieces;
  lf::Choices choices(data, size > kReplyInputBytes ? kReplyInputBytes / 2 : size);
  add_written(pieces, raw, choices);
  if (auto written = lf::written_text(raw)) pieces.push_back(*written);
  lf::Generator generator(choices);
  for (int k = 0; k < 30 && !choices.exhausted(); ++k) {
    add_written(pieces, generator.formula(1 + choices.below(4)), choices);
    if (choices.chance(30)) {
      if (auto written = lf::written_text(generator.text_call())) pieces.push_back(*written);
    }
  }
  // An input over 2 KB: its first KB makes the formulas above, the rest the replies.
  std::vector<lp::HighlightedReply> replies;
  std::size_t word = 0;
  const std::size_t reply_bytes = size > kReplyInputBytes ? size - kReplyInputBytes / 2 : 0;
  lf::Choices reply_choices(data + (size - reply_bytes), reply_bytes);
  for (int k = 0; k < 6 && reply_bytes > 0 && !reply_choices.exhausted(); ++k) {
    replies.push_back(lp::highlighted_reply(reply_choices, word));
    word += replies.back().words.size();
    pieces.push_back(lp::written_reply(replies.back()));
  }
  if (pieces.empty()) return 0;
  const auto failing = lf::failing_piece(work_folder(), pieces);
  if (failing) std::fprintf(stderr, "admitted but does not compile:\n%s\n%s\n", failing->first.c_str(), failing->second.c_str());
  FUZZ_REQUIRE(!failing.has_value());
  if (replies.empty()) return 0;
  const std::string page = typeset_words(work_folder() / "batch.pdf");
  for (const lp::HighlightedReply& reply : replies) {
    for (const std::string& marker : reply.words) {
      if (holds_marker(page, marker)) continue;
      std::fprintf(stderr, "a word lost from the page: %s of\n%s\n", marker.c_str(), reply.text.c_str());
      FUZZ_REQUIRE(false);
    }
  }
  return 0;
}
