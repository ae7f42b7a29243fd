#pragma once
// What a record read that checks the text's structure as it walks must answer: what the read of
// a document checked first answers. The same record (compared by its encoding), or the same
// refusal at the same line and column, one that names `refusal` (empty: the text reads).
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

namespace corvanel::testing {

template <class T, class Encode>
void expect_answers_as_checked_first(const std::expected<T, base::JsonError>& folded,
                                     const std::expected<T, base::JsonError>& checked_first, std::string_view refusal,
                                     Encode encode) {
  ASSERT_EQ(folded.has_value(), checked_first.has_value())
      << (folded ? checked_first.error().message : folded.error().message);
  if (!folded) {
    EXPECT_EQ(folded.error().message, checked_first.error().message);
    EXPECT_EQ(folded.error().line, checked_first.error().line);
    EXPECT_EQ(folded.error().column, checked_first.error().column);
    EXPECT_NE(folded.error().message.find(refusal), std::string::npos) << folded.error().message;
    EXPECT_FALSE(refusal.empty()) << folded.error().message;
  } else {
    EXPECT_TRUE(refusal.empty()) << "read although it should be refused: " << refusal;
    EXPECT_EQ(encode(*folded), encode(*checked_first));
  }
}

}  // namespace corvanel::testing
