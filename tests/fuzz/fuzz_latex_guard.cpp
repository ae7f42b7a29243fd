// The LaTeX guard against pdfLaTeX: the input, read as choices, makes formulas from the guard's
// own alphabet (its commands, environments, "&", "\\", scripts, braces, digits, letters, lengths,
// colours), mostly shaped like TeX and partly in random order; the input itself is a formula
// too. Every one the guard admits, written as the export writes it, compiles under the export's
// preamble within its time; the one that does not is found by halving the batch.
#include "fuzz/fuzz_check.h"
#include "support/latex_formulas.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace corvanel;
namespace lf = corvanel::testing::latex_formulas;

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

void add_written(std::vector<std::string>& pieces, const std::string& formula) {
  if (auto written = lf::written_inline(formula)) pieces.push_back(*written);
  if (auto written = lf::written_display(formula)) pieces.push_back(*written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string raw(fuzz::as_text(data, size));
  std::vector<std::string> pieces;
  add_written(pieces, raw);
  if (auto written = lf::written_text(raw)) pieces.push_back(*written);
  lf::Choices choices(data, size);
  lf::Generator generator(choices);
  for (int k = 0; k < 30 && !choices.exhausted(); ++k) {
    add_written(pieces, generator.formula(1 + choices.below(4)));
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
