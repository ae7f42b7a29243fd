// The rows an extraction run writes for the chunks it folded: one per unit, so the next run
// finds every unit of those chunks covered.
#include "store/session/coverage_rows.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::store::session {
namespace {

SessionRecord five_replies() {
  std::string messages = "[";
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) messages += ',';
    messages += R"({"role":"assistant","id":"a)" + std::to_string(i) +
                R"(","content":[{"type":"text","text":"reply number )" + std::to_string(i) + R"( with some words"}]})";
  }
  auto record = parse_session_record(R"({"id":"c","messages":)" + messages + "]}");
  EXPECT_TRUE(record) << record.error().text();
  return record ? std::move(*record) : SessionRecord{};
}

TEST(CoverageRows, OneRowPerUnitWithItsOwnFingerprintAndTokens) {
  const SessionRecord record = five_replies();
  const auto units = all_coverage_units(record);
  ASSERT_EQ(units.size(), 5u);
  const auto chunks = chunk_units(units, units[0].tokens * 2);
  ASSERT_LT(chunks.size(), units.size());  // some chunk holds several units

  const auto rows = coverage_rows_for_chunks("c", "2026-01-02T03:04:05.000Z", chunks);
  ASSERT_EQ(rows.size(), units.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].chat_id, "c");
    EXPECT_EQ(rows[i].fp, units[i].fingerprint);
    EXPECT_EQ(rows[i].tokens, units[i].tokens);
    EXPECT_EQ(rows[i].folded_at, "2026-01-02T03:04:05.000Z");
    EXPECT_TRUE(rows[i].extra.empty());
  }
  EXPECT_TRUE(messages_outside_coverage(record, rows).empty());
}

TEST(CoverageRows, OnlyTheFoldedChunksCount) {
  const SessionRecord record = five_replies();
  const auto chunks = chunk_units(all_coverage_units(record), 1);  // one unit per chunk
  ASSERT_EQ(chunks.size(), 5u);
  const std::vector<ExtractionChunk> folded(chunks.begin(), chunks.begin() + 2);
  const auto outside = messages_outside_coverage(record, coverage_rows_for_chunks("c", "t", folded));
  ASSERT_EQ(outside.size(), 3u);
  EXPECT_EQ(outside[0].message_id, "a3");
  // Rows of another chat cover nothing here; no chunks give no rows.
  EXPECT_EQ(messages_outside_coverage(record, coverage_rows_for_chunks("other", "t", chunks)).size(), 5u);
  EXPECT_TRUE(coverage_rows_for_chunks("c", "t", {}).empty());
}

}  // namespace
}  // namespace corvanel::store::session
