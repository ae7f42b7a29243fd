#pragma once
// What the benchmarks' generated knowledge maps and sessions are made of: random text from a
// small vocabulary, and ids of the stored form.
#include "base/ids.h"

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace corvanel::bench {

// `count` words drawn from a science-flavoured vocabulary.
inline std::string random_words(std::mt19937& random, std::size_t count) {
  static const char* const kWords[] = {"energy", "mass",  "force",    "field",  "charge", "entropy", "cell",
                                       "enzyme", "price", "demand",   "supply", "proof",  "theorem", "set",
                                       "the",    "of",    "increases", "when",  "and",    "is",      "a"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text.push_back(' ');
    text += kWords[random() % std::size(kWords)];
  }
  return text;
}

// An id of the stored form: kind, base-36 milliseconds, 8 hex digits.
inline std::string record_id(std::string_view kind, std::size_t i) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08zx", i * 2654435761u % 0xFFFFFFFFu);
  return std::string(kind) + "_" + base::to_base36(1'765'929'600'000 + i * 997) + "_" + hex;
}

}  // namespace corvanel::bench
