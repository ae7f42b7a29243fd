#include "base/unicode.h"

#include <gtest/gtest.h>

namespace corvanel::base {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {" host ", "host"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u00a0\u2003\u3000x\u2028\u0085", "x"},  // no-break, em and ideographic spaces; line separator; NEL
      {"\u200bx", "\u200bx"},                    // zero width space is not white space
      {"\xff x \xfe", "\xff x \xfe"},            // invalid bytes stop the trim
      {" \xc3", "\xc3"},                         // a truncated sequence at the end
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim(text), expected) << text;
}

}  // namespace
}  // namespace corvanel::base
