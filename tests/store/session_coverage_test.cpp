#include "store/session/coverage.h"
#include "store/session/record_json.h"

#include "base/crypto.h"

#include "support/session_records.h"

#include <gtest/gtest.h>

namespace corvanel::store::session {
namespace {

using corvanel::testing::session_from_messages;

TEST(CoverageUnits, VisibleLinesFingerprintsAndTokens) {
  const SessionRecord r = session_from_messages(R"([
    {"role":"assistant","id":"a1","content":[{"type":"text","text":"x\n\ny"}]},
    {"role":"assistant","id":"a2","content":[{"type":"thinking","text":"hidden"},{"type":"text","text":"  "}]},
    {"role":"assistant","id":"a3","stopReason":"aborted","content":[{"type":"text","text":"cut"}]},
    {"role":"assistant","id":"a4","content":[
      {"type":"toolCall","id":"s1","name":"send_to_user","arguments":{"message":"failed"}},
      {"type":"toolCall","id":"s2","name":"send_to_user","arguments":{"message":5,"text":"shown"}}]},
    {"role":"toolResult","id":"r1","toolCallId":"s1","isError":true},
    {"role":"user","id":"u","content":"not a reply"}
  ])");
  const auto units = all_coverage_units(r);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].lines, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(units[0].tokens, 1u);
  EXPECT_EQ(units[0].fingerprint, base::sha256_hex("a1\nx\n\ny"));
  EXPECT_EQ(units[1].lines, (std::vector<std::string>{"shown"}));
  EXPECT_EQ(units[1].tokens, 2u);

  struct Row {
    std::string chat_id, fp;
  };
  auto outside = messages_outside_coverage(r, std::vector<Row>{{"c", units[0].fingerprint}, {"other", units[1].fingerprint}});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].message_id, "a4");
}

TEST(CoverageUnits, ChunksAreGreedyAndKeepOrder) {
  auto units = [](std::vector<std::uint64_t> tokens) {
    std::vector<CoverageUnit> out;
    for (std::uint64_t t : tokens) out.push_back(CoverageUnit{"m", {}, std::to_string(t), t});
    return out;
  };
  auto sizes = [](const std::vector<ExtractionChunk>& chunks) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& chunk : chunks) {
      out.emplace_back();
      for (const auto& unit : chunk.units) out.back().push_back(unit.tokens);
    }
    return out;
  };
  EXPECT_EQ(sizes(chunk_units(units({60, 60, 30, 120, 10}), 100)),
            (std::vector<std::vector<std::uint64_t>>{{60}, {60, 30}, {120}, {10}}));
  EXPECT_EQ(sizes(chunk_units(units({100, 1}), 100)), (std::vector<std::vector<std::uint64_t>>{{100}, {1}}));
  EXPECT_TRUE(chunk_units({}, 100).empty());
  EXPECT_EQ(chunk_units(units({60, 30}), 100)[0].fingerprint, base::sha256_hex("60\n30"));
}

}  // namespace
}  // namespace corvanel::store::session
