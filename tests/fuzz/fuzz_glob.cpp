// The file tools' globs, as a model writes them: brace expansion stays within its cap whatever
// the nesting or the length of a run of groups, gives what plain recursive expansion gives,
// every alternative compiles or is dropped, and matching never fails. The first line is the
// glob, the rest the path it is matched against.
#include "fuzz/fuzz_check.h"
#include "tools/fs/glob.h"

#include <numeric>

using namespace corvanel;

namespace {

// The expansion written the plain way, one level of recursion per group: the reference for
// short globs (the real one is iterative, so a long run of groups cannot reach the stack). It
// stops once it holds one alternative more than the cap.
void reference_expand(const std::string& lead, std::string_view text, std::vector<std::string>& out) {
  if (out.size() > tools::fs::kMaxGlobAlternatives) return;
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos || open + 1 == text.size()) {
    out.push_back(lead + std::string(text));
    return;
  }
  std::size_t depth = 1;
  std::size_t close = open + 1;
  bool nested = false;
  for (; close < text.size(); ++close) {
    if (text[close] == '{') {
      ++depth;
      nested = true;
    } else if (text[close] == '}' && --depth == 0) {
      break;
    }
  }
  if (close == text.size()) {
    out.push_back(lead + std::string(text));
    return;
  }
  if (nested) {
    reference_expand(lead + std::string(text.substr(0, close + 1)), text.substr(close + 1), out);
    return;
  }
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  while (out.size() <= tools::fs::kMaxGlobAlternatives) {
    const std::size_t comma = inner.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? inner.size() : comma;
    reference_expand(lead + std::string(text.substr(0, open)) + std::string(inner.substr(start, end - start)),
                     text.substr(close + 1), out);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::size_t total_bytes(const std::vector<std::string>& alternatives) {
  return std::accumulate(alternatives.begin(), alternatives.end(), std::size_t{0},
                         [](std::size_t sum, const std::string& a) { return sum + a.size(); });
}

// Short globs are compared with the reference; every glob is also expanded repeated to some
// 64 KB, a run of groups no short input reaches.
constexpr std::size_t kReferenceGlobBytes = 64;
constexpr std::size_t kRepeatedGlobBytes = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const auto cut = text.find('\n');
  const std::string_view glob = text.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto alternatives = tools::fs::expand_braces(glob);
  if (glob.size() <= kReferenceGlobBytes) {
    std::vector<std::string> reference;
    reference_expand({}, glob, reference);
    if (reference.size() <= tools::fs::kMaxGlobAlternatives) FUZZ_REQUIRE(alternatives && *alternatives == reference);
    else FUZZ_REQUIRE(!alternatives);
  }
  if (!glob.empty() && glob.find('{') != std::string_view::npos) {
    std::string repeated;
    while (repeated.size() < kRepeatedGlobBytes) repeated += glob;
    auto long_run = tools::fs::expand_braces(repeated);
    if (long_run) {
      FUZZ_REQUIRE(!long_run->empty());
      FUZZ_REQUIRE(long_run->size() <= tools::fs::kMaxGlobAlternatives);
      FUZZ_REQUIRE(total_bytes(*long_run) <= (std::size_t{1} << 20));
    } else {
      FUZZ_REQUIRE(!long_run.error().empty());
      FUZZ_REQUIRE(long_run.error().size() < 1024);
    }
  }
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
