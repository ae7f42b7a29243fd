// The file tools' globs, as a model writes them: brace expansion stays within its cap whatever
// the nesting, every alternative compiles or is dropped, and matching never fails. The first
// line is the glob, the rest the path it is matched against.
#include "fuzz/fuzz_check.h"
#include "tools/fs/glob.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const auto cut = text.find('\n');
  const std::string_view glob = text.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto alternatives = tools::fs::expand_braces(glob);
  if (!alternatives) {
    FUZZ_REQUIRE(!alternatives.error().empty());
    return 0;
  }
  FUZZ_REQUIRE(!alternatives->empty());
  FUZZ_REQUIRE(alternatives->size() <= tools::fs::kMaxGlobAlternatives);
  auto set = tools::fs::build_glob_set(glob);
  FUZZ_REQUIRE(set.has_value());
  FUZZ_REQUIRE(set->patterns.size() <= alternatives->size());
  (void)tools::fs::glob_set_matches(*set, path);
  return 0;
}
