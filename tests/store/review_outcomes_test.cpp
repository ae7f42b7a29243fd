#include "store/review/outcomes.h"

#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::store::review {
namespace {

using testing::assistant;
using testing::tool_call;
using testing::tool_result;

Json result_at(std::string id, std::string call_id, std::string tool, Json details, std::string timestamp,
               bool is_error = false) {
  Json result = tool_result(std::move(id), std::move(call_id), std::move(tool), std::move(details), is_error);
  result["timestamp"] = std::move(timestamp);
  return result;
}

// A review session over `node_ids` with these messages.
session::SessionRecord sitting_with(std::vector<std::string> node_ids, std::vector<Json> messages) {
  session::SessionRecord record = testing::session_with(std::move(messages), "practice");
  record.review = ExamSitting{.node_ids = std::move(node_ids), .exam_id = std::nullopt, .started_at = "s",
                              .results = {}, .extra = {}};
  return record;
}

// "node grade attempt callId at" per outcome.
std::vector<std::string> outcome_texts(const session::SessionRecord& record) {
  std::vector<std::string> texts;
  for (const ReviewEvent& event : derive_review_events(record)) {
    texts.push_back(event.node_id + " " + std::string(review_grade_name(event.grade)) + " " +
                    std::to_string(event.attempt) + " " + event.call_id + " " + event.at);
  }
  return texts;
}

using Texts = std::vector<std::string>;

TEST(ReviewOutcomes, OpenResponsesGradedOrDismissed) {
  const auto record = sitting_with(
      {"a", "b"},
      {
          assistant("m1", {tool_call("o1", "open_response", {{"nodeId", " a "}, {"question", "?"}})}),
          result_at("r1", "o1", "open_response", {{"answer", "x"}}, "T1"),
          assistant("m2", {tool_call("g1", "grade_response", {{"forCallId", "o1"}})}),
          result_at("r2", "g1", "grade_response", {{"forCallId", "o1"}, {"overall", "partial"}}, "T2"),
          // b: no result yet for its question, but a later grade for it still counts.
          assistant("m3", {tool_call("o2", "open_response", {{"nodeId", "b"}})}),
          assistant("m4", {tool_call("g2", "grade_response", {{"forCallId", "o2"}})}),
          result_at("r3", "g2", "grade_response", {{"forCallId", "o2"}, {"overall", "good"}}, "T3"),
          // Good with a capital G, and a grade for a call that is no open response: nothing.
          assistant("m5", {tool_call("g3", "grade_response", Json::object()), tool_call("g4", "grade_response")}),
          result_at("r4", "g3", "grade_response", {{"forCallId", "o1"}, {"overall", "Good"}}, "T4"),
          result_at("r5", "g4", "grade_response", {{"forCallId", "g1"}, {"overall", "good"}}, "T5"),
          // A dismissed question is a miss.
          assistant("m6", {tool_call("o3", "open_response", {{"nodeId", "a"}})}),
          result_at("r6", "o3", "open_response", {{"dismissed", true}}, "T6"),
          // An error result counts for nothing.
          assistant("m7", {tool_call("o4", "open_response", {{"nodeId", "b"}})}),
          result_at("r7", "o4", "open_response", {{"dismissed", true}}, "T7", true),
      });
  EXPECT_EQ(outcome_texts(record), (Texts{"a partial 1 g1 T2", "b good 1 g2 T3", "a miss 2 o3 T6"}));
}

TEST(ReviewOutcomes, ProblemsConcludedForTheirTargets) {
  const auto record = sitting_with(
      {"a", "b", "c"},
      {
          assistant("m1", {tool_call("p1", "problem", {{"target", Json::array({"c"})}})}),
          result_at("r1", "p1", "problem", {{"targets", Json::array({" a ", "b", "a", 5, ""})}}, "T1"),
          assistant("m2", {tool_call("k1", "conclude", {{"grade", "partial"}})}),
          result_at("r2", "k1", "conclude", Json::object(), "T2"),
          // No targets in the result: the call's own.
          assistant("m3", {tool_call("p2", "problem", {{"target", Json::array({"c"})}})}),
          result_at("r3", "p2", "problem", nullptr, "T3"),
          assistant("m4", {tool_call("k2", "conclude", {{"outcome", "dismissed"}})}),
          result_at("r4", "k2", "conclude", nullptr, "T4"),
          // Neither grade nor dismissal: no outcome, but the targets are closed.
          assistant("m5", {tool_call("p3", "problem", {{"target", Json::array({"a"})}})}),
          result_at("r5", "p3", "problem", nullptr, "T5"),
          assistant("m6", {tool_call("k3", "conclude", {{"grade", "Good"}})}),
          result_at("r6", "k3", "conclude", nullptr, "T6"),
          assistant("m7", {tool_call("k4", "conclude", {{"grade", "good"}})}),
          result_at("r7", "k4", "conclude", nullptr, "T7"),
      });
  EXPECT_EQ(outcome_texts(record), (Texts{"a partial 1 k1 T2", "b partial 1 k1 T2", "c miss 1 k2 T4"}));
}

TEST(ReviewOutcomes, AtMostTwoPerPropositionAndOnlyFromValidTurns) {
  std::vector<Json> messages;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back(assistant("m" + n, {tool_call("o" + n, "open_response", {{"nodeId", "a"}})}));
    messages.push_back(result_at("r" + n, "o" + n, "open_response", {{"dismissed", true}}, "T" + n));
  }
  // Aborted and failed turns are ignored even though their results exist.
  messages.push_back(assistant("m4", {tool_call("o4", "open_response", {{"nodeId", "b"}})}, "aborted"));
  messages.push_back(result_at("r4", "o4", "open_response", {{"dismissed", true}}, "T4"));
  messages.push_back(assistant("m5", {tool_call("o5", "open_response", {{"nodeId", "b"}})}, "toolUse", true));
  messages.push_back(result_at("r5", "o5", "open_response", {{"dismissed", true}}, "T5"));
  // Outside the sitting: ignored.
  messages.push_back(assistant("m6", {tool_call("o6", "open_response", {{"nodeId", "z"}})}));
  messages.push_back(result_at("r6", "o6", "open_response", {{"dismissed", true}}, "T6"));
  const auto record = sitting_with({"a", "b"}, messages);
  EXPECT_EQ(outcome_texts(record), (Texts{"a miss 1 o1 T1", "a miss 2 o2 T2"}));

  session::SessionRecord plain = testing::session_with(messages);  // no sitting: nothing
  EXPECT_TRUE(derive_review_events(plain).empty());
}

TEST(ReviewOutcomes, TheLaterOfTwoResultsForOneCallCountsAndArgumentsMayBeText) {
  Json call = tool_call("g1", "grade_response");
  call["arguments"] = R"({"forCallId":"o1"})";
  const auto record = sitting_with(
      {"a"},
      {
          assistant("m1", {tool_call("o1", "open_response", Json(R"({"nodeId":"a"})"))}),
          assistant("m2", {call}),
          result_at("r1", "g1", "grade_response", {{"forCallId", "o1"}, {"overall", "miss"}}, "T1"),
          result_at("r2", "g1", "grade_response", {{"forCallId", "o1"}, {"overall", "good"}}, "T2"),
      });
  EXPECT_EQ(outcome_texts(record), (Texts{"a good 1 g1 T2"}));
}

TEST(ReviewOutcomes, PushCountsPerPropositionOfTheSitting) {
  const std::vector<std::string> ids = {"a", "b"};
  ReviewOutcomeCounters counters;
  std::vector<ReviewEvent> out;
  for (int i = 0; i < 3; ++i) push_review_event(ids, counters, "a", ReviewGrade::good, "c", std::nullopt, out);
  push_review_event(ids, counters, "A", ReviewGrade::good, "c", std::nullopt, out);
  push_review_event(ids, counters, "b", ReviewGrade::miss, "d", "T", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].attempt, 2u);
  EXPECT_EQ(out[2], (ReviewEvent{.node_id = "b", .call_id = "d", .at = "T", .attempt = 1, .grade = ReviewGrade::miss,
                                 .extra = {}}));
}

}  // namespace
}  // namespace corvanel::store::review
