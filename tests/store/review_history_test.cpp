#include "store/review.h"

#include "base/ids.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvanel::store {
namespace {

TEST(ReviewHistory, SinceKeepsTheMomentOnwardsInStoredOrder) {
  const std::int64_t moment = base::parse_iso_timestamp_ms("2025-03-01T10:00:00.000Z").value();
  const std::vector<ReviewHistoryEntry> history = {
      {"2025-03-02T00:00:00.000Z", ReviewGrade::good, 1, "c:1"},
      {"2025-03-01T10:00:00.000Z", ReviewGrade::miss, 1, "c:2"},   // exactly the moment
      {"2025-03-01T09:59:59.999Z", ReviewGrade::partial, 2, "c:3"},  // a millisecond earlier
      {"not a time", ReviewGrade::good, 1, "c:4"},
      {"2025-03-01T10:00:00.5Z", ReviewGrade::good, 3, "c:5"},
  };
  std::vector<std::string> kept;
  for (const ReviewHistoryEntry* entry : history_since(history, moment)) kept.push_back(entry->key);
  EXPECT_EQ(kept, (std::vector<std::string>{"c:1", "c:2", "c:5"}));
  EXPECT_EQ(history_since(history, moment)[0], &history[0]);  // views into the item's history

  EXPECT_EQ(history_since(history, -1).size(), 4u);  // every readable entry is after a moment before 1970
  EXPECT_TRUE(history_since({}, 0).empty());
}

TEST(ReviewWriters, ItemsInByteOrderOfTheIdWithNullsForAbsentTimes) {
  std::map<std::string, ReviewItem> nodes;
  nodes["b"] = {.strength = 5, .last_reviewed = std::nullopt, .next_due = "d2", .seeded = SeededKind::confusing,
                .seeded_at = std::nullopt, .history = {}};
  nodes["B"] = {.strength = 0, .last_reviewed = "l", .next_due = "d1", .seeded = SeededKind::fresh, .seeded_at = "s",
                .history = {{"t1", ReviewGrade::miss, 2, "c:1"}, {"t0", ReviewGrade::partial, 1, ""}}};
  nodes["a"] = {.strength = 3, .last_reviewed = std::nullopt, .next_due = "d3", .seeded = SeededKind::shaky,
                .seeded_at = "s", .history = {{"t", ReviewGrade::good, 1, "k"}}};
  nodes["\xc3\xa9"] = {.strength = 1, .next_due = "d4", .seeded = SeededKind::existing};
  EXPECT_EQ(review_items_to_json(nodes).dump(),
            R"({"B":{"strength":0,"lastReviewed":"l","nextDue":"d1","seeded":"new","seededAt":"s",)"
            R"("history":[{"at":"t1","grade":"miss","attempt":2,"key":"c:1"},{"at":"t0","grade":"partial","attempt":1,"key":""}]},)"
            R"("a":{"strength":3,"lastReviewed":null,"nextDue":"d3","seeded":"shaky","seededAt":"s",)"
            R"("history":[{"at":"t","grade":"good","attempt":1,"key":"k"}]},)"
            R"("b":{"strength":5,"lastReviewed":null,"nextDue":"d2","seeded":"confusing","seededAt":null,"history":[]},)"
            "\"\xc3\xa9\":{\"strength\":1,\"lastReviewed\":null,\"nextDue\":\"d4\",\"seeded\":\"existing\",\"seededAt\":null,\"history\":[]}}");
  EXPECT_EQ(review_items_to_json({}).dump(), "{}");
}

TEST(ReviewWriters, ExamResultsWithTheirFiveKeys) {
  const std::vector<ReviewEvent> events = {
      {.node_id = "n2", .call_id = "c1", .at = "t", .attempt = 1, .grade = ReviewGrade::miss},
      {.node_id = "n1", .call_id = "", .at = "", .attempt = 0, .grade = ReviewGrade::partial},
  };
  EXPECT_EQ(review_event_to_json(events).dump(),
            R"([{"nodeId":"n2","grade":"miss","attempt":1,"callId":"c1","at":"t"},)"
            R"({"nodeId":"n1","grade":"partial","attempt":0,"callId":"","at":""}])");
  const ExamSitting sitting{.node_ids = {"n1", "n2"}, .exam_id = std::nullopt, .started_at = "s", .results = events};
  const Json written = exam_sitting_to_json(sitting);
  EXPECT_EQ(written.dump(), R"({"nodeIds":["n1","n2"],"examId":null,"startedAt":"s","results":)" +
                                review_event_to_json(events).dump() + "}");
  auto back = read_exam_sitting(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->results, events);
}

// The sitting's node ids are a string list: texts trimmed, blank ones and non-texts left out,
// and a list left empty makes no sitting.
TEST(ReviewWriters, SittingNodeIdsAreTrimmedAndBlankOnesDropped) {
  auto sitting = read_exam_sitting(Json::parse(R"({"nodeIds":["  ", 5, " n1 ", "n2", ""],"startedAt":"s"})"));
  ASSERT_TRUE(sitting);
  EXPECT_EQ(sitting->node_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_FALSE(read_exam_sitting(Json::parse(R"({"nodeIds":["", " \t ", 7]})")));
}

TEST(ReviewWriters, SittingResultsThatDoNotReadAreDropped) {
  const struct {
    const char* result;
    std::optional<ReviewEvent> read;
  } cases[] = {
      {R"({"nodeId":"n","grade":"good","attempt":2,"callId":"c","at":"t"})",
       ReviewEvent{.node_id = "n", .call_id = "c", .at = "t", .attempt = 2, .grade = ReviewGrade::good}},
      {R"({"nodeId":" n ","grade":"miss","attempt":0,"callId":5})",  // untrimmed; 0 stays; callId not text
       ReviewEvent{.node_id = " n ", .call_id = "", .at = "", .attempt = 0, .grade = ReviewGrade::miss}},
      {R"({"nodeId":"n","grade":"good","attempt":4294967295})",
       ReviewEvent{.node_id = "n", .attempt = 4294967295u, .grade = ReviewGrade::good}},
      {R"("not an object")", std::nullopt},
      {R"({"nodeId":5,"grade":"good","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","grade":"Miss","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","attempt":1})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":"1"})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":1.0})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":-1})", std::nullopt},
      {R"({"nodeId":"n","grade":"good","attempt":4294967296})", std::nullopt},
      {R"({"nodeId":"n","grade":"good"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_review_event(Json::parse(c.result)), c.read) << c.result;
    auto sitting = read_exam_sitting(Json::parse(std::string(R"({"nodeIds":["n"],"results":[)") + c.result + "]}"));
    ASSERT_TRUE(sitting) << c.result;
    EXPECT_EQ(sitting->results.size(), c.read ? 1u : 0u) << c.result;
  }
}

}  // namespace
}  // namespace corvanel::store
