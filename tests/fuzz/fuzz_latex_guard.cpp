// The LaTeX guard against pdfLaTeX: the input, read as choices, makes formulas from the guard's
// own alphabet (its commands, environments, "&", "\\", scripts, braces, digits, letters, lengths,
// colours), mostly shaped like TeX and partly in random order; the input itself is a formula
// too. Every one the guard admits, written as the export writes it, compiles under the export's
// preamble within its time, alone and set into a message in a place the choices pick (a
// paragraph, table cell, list, quote, heading, emphasis or link), inline or displayed, with or
// without a highlight; the one that does not is found by halving the batch.
#include "fuzz/fuzz_check.h"
#include "support/latex_formulas.h"
#include "support/latex_places.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string raw(fuzz::as_text(data, size));
  std::vector<std::string> pieces;
  lf::Choices choices(data, size);
  add_written(pieces, raw, choices);
  if (auto written = lf::written_text(raw)) pieces.push_back(*written);
  lf::Generator generator(choices);
  for (int k = 0; k < 30 && !choices.exhausted(); ++k) {
    add_written(pieces, generator.formula(1 + choices.below(4)), choices);
    if (choices.chance(30)) {
      if (auto written = lf::written_text(generator.text_call())) pieces.push_back(*written);
    }
  }
  if (pieces.empty()) return 0;
  const auto failing = lf::failing_piece(work_folder(), pieces);
  if (failing) std::fprintf(stderr, "admitted but does not compile:\n%s\n%s\n", failing->first.c_str(), failing->second.c_str());
  FUZZ_REQUIRE(!failing.has_value());
  return 0;
}
