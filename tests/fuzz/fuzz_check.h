#pragma once
// What every fuzz harness shares: a property check that stops the run with a message (libFuzzer
// then keeps the input as a crash; the corpus replay fails its test), and a splitter that cuts one
// input into several pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// Inputs as text, as every parser here takes them.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each occurrence of `separator` (a byte sequence unlikely in real input, so
// that the seeds stay readable): "a\n--\nb" with "\n--\n" gives "a" and "b".
inline std::vector<std::string_view> split_input(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace corvanel::fuzz

// Checked in every build, NDEBUG or not.
#define FUZZ_REQUIRE(condition)                                                          \
  do {                                                                                   \
    if (!(condition)) ::corvanel::fuzz::property_failed(#condition, __FILE__, __LINE__); \
  } while (false)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
