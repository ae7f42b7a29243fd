// End-to-end: a spaced review over the real server in the learner's zone Pacific/Chatham (a
// +12:45/+13:45 zone, so that local days differ from UTC days). The review panel seeds new
// propositions and counts today's items up to the next local midnight, with Python's zoneinfo
// as the oracle for local days; a review session runs its first turn, the learner answers the
// problem, the model concludes it graded good; the grade reaches review.json and the sitting,
// and the eventsource npm package on /api/events sees review-changed.
#include "e2e/app_events_peer.h"
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace corvanel::e2e {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kLearnerZone = "Pacific/Chatham";

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_timestamp(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// Python's zoneinfo on the learner's zone at `now_ms`: today's local date, yesterday's, and the
// instant of the next local midnight.
struct LocalDays {
  std::string today;
  std::string yesterday;
  std::int64_t next_midnight_ms = 0;
};

std::optional<LocalDays> python_local_days(std::int64_t now_ms) {
  const std::string script =
      "import sys, datetime, zoneinfo\n"
      "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
      "now = datetime.datetime.fromtimestamp(int(sys.argv[2]) / 1000, tz=datetime.timezone.utc).astimezone(z)\n"
      "today = now.date()\n"
      "midnight = datetime.datetime.combine(today + datetime.timedelta(days=1), datetime.time(0), tzinfo=z)\n"
      "print(today.isoformat(), (today - datetime.timedelta(days=1)).isoformat(), "
      "int(midnight.timestamp()) * 1000)\n";
  const std::string command = "python3 -c '" + script + "' " + kLearnerZone + " " + std::to_string(now_ms);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  LocalDays days;
  std::istringstream fields(output);
  if (!(fields >> days.today >> days.yesterday >> days.next_midnight_ms)) return std::nullopt;
  return days;
}

class ReviewServed : public ServedChat {
 protected:
  void SetUp() override {
    server_env["TZ"] = kLearnerZone;
    ServedChat::SetUp();
  }
  Json review_doc() { return Json::parse(read_file(data / "review.json")); }
  // A turn's answer held back until the session's stream is open.
  std::shared_ptr<std::atomic<bool>> push_gated(FakeAnswer answer) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    answer.gate = gate;
    model.push(std::move(answer));
    return gate;
  }
};

Json review_node(const std::string& id, const std::string& chat, const std::string& created) {
  return {{"id", id},
          {"name", "Idea " + id},
          {"statement", "The statement of " + id + "."},
          {"aliases", Json::array()},
          {"createdAt", created},
          {"provenance", Json::array({{{"chatId", chat}, {"messageId", "m1"}}})}};
}

TEST_F(ReviewServed, AReviewSittingGradesItsPropositionsAndReschedulesThem) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed (scripts/deps)");
  // Local days by Python, taken twice so that a local midnight between the readings shows.
  const std::int64_t now = wall_clock_ms();
  auto days = python_local_days(now);
  ASSERT_TRUE(days) << "python3 with zoneinfo is needed";
  if (days->next_midnight_ms - now < 5 * 60'000) GTEST_SKIP() << "too close to the learner's midnight";

  // Two propositions the schedule has not seen (created two days ago: due once seeded) and two
  // it knows, due 1 ms before the next local midnight and exactly at it.
  const std::string two_days_ago = utc_timestamp(now - 2 * 86'400'000);
  std::string nodes;
  for (std::string id : {"prop_a", "prop_b", "prop_edge1", "prop_edge2"}) nodes += review_node(id, chat_id, two_days_ago).dump() + "\n";
  write_file(data / "graph" / "nodes.jsonl", nodes);
  auto known = [&](std::int64_t due) {
    return Json{{"strength", 3}, {"lastReviewed", nullptr}, {"nextDue", utc_timestamp(due)}, {"seeded", "existing"},
                {"seededAt", two_days_ago}, {"history", Json::array()}};
  };
  write_file(data / "review.json",
             Json{{"version", 1},
                  {"initializedAt", two_days_ago},
                  {"nodes", {{"prop_edge1", known(days->next_midnight_ms - 1)}, {"prop_edge2", known(days->next_midnight_ms)}}},
                  {"exams", Json::array()},
                  {"openSession", nullptr}}
                 .dump());

  AppEventsPeer events(server->port(), token, dir.path(),
                       {"review-changed", "turn-started", "turn-settled", "settings-changed", "chats-changed"});
  ASSERT_TRUE(events.wait_ready());

  // The panel seeds the two new propositions; today counts the one due before midnight.
  auto panel = call("GET", "/api/review");
  ASSERT_EQ(panel.status, 200) << panel.body;
  EXPECT_EQ(Json::parse(panel.body)["dueCount"], 2) << panel.body;
  EXPECT_EQ(Json::parse(panel.body)["today"], (Json{{"items", 3}, {"minutes", 5}})) << panel.body;
  EXPECT_EQ(Json::parse(panel.body)["openSession"], nullptr);
  EXPECT_TRUE(review_doc()["nodes"].contains("prop_a"));
  EXPECT_EQ(review_doc()["nodes"]["prop_a"]["seeded"], "new");

  // An exam on the learner's today is accepted, one on their yesterday refused.
  const Json scope = {{"chatIds", {"chat_elsewhere"}}};
  auto today_exam = call("POST", "/api/review/exams", Json{{"name", "Quiz"}, {"date", days->today}, {"scope", scope}});
  EXPECT_EQ(today_exam.status, 200) << today_exam.body;
  auto past_exam = call("POST", "/api/review/exams", Json{{"name", "Quiz"}, {"date", days->yesterday}, {"scope", scope}});
  EXPECT_EQ(past_exam.status, 400);
  EXPECT_EQ(past_exam.body, R"({"error":"the exam date is in the past","code":"bad_date"})");

  // The sitting's first turn poses one problem on every picked proposition.
  const Json problem = {{"statement", "Explain both ideas."},
                        {"mode", "recall"},
                        {"target", {"prop_a", "prop_b"}},
                        {"modelSolution", "Both hold."}};
  auto gate = push_gated({200, testing::chat_completions_stream(
                                   {.tool_calls = {{"call_problem", "problem", {problem.dump()}}}, .stop = "tool_use"})});
  auto started = call("POST", "/api/review/session");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json sitting = Json::parse(started.body);
  EXPECT_EQ(sitting["items"], Json({"prop_a", "prop_b"}));
  chat_id = sitting["chatId"];
  {
    auto stream = open_stream();
    ASSERT_TRUE(stream);
    gate->store(true);
    ASSERT_TRUE(stream->wait_end(kStartLimit));
  }
  auto messages = stored_messages();
  ASSERT_GE(messages.size(), 3u) << Json(messages).dump();
  EXPECT_EQ(messages[2]["details"]["targets"], Json({"prop_a", "prop_b"})) << Json(messages).dump();
  // The model's prompt listed the items by name.
  auto requests = model.completions();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back()["messages"][0].dump(), ::testing::HasSubstr("Idea prop_a"));

  // The learner answers; the model concludes the problem graded good, then closes its reply.
  const Json conclude = {{"outcome", "solved"}, {"verdict", "Both right."}, {"grade", "good"}, {"rung", nullptr},
                         {"missClass", nullptr}, {"retest", false}};
  model.push({200, testing::chat_completions_stream(
                       {.tool_calls = {{"call_conclude", "conclude", {conclude.dump()}}}, .stop = "tool_use"})});
  auto turn = send_and_follow(text_input("Both hold because of the statements."), reply({"Well done."}));
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.back().name, "done");

  std::string conclude_id;
  for (const auto& message : stored_messages()) {
    if (message["role"] != "assistant") continue;
    for (const auto& block : message["content"]) {
      if (block["type"] == "toolCall" && block["name"] == "conclude") conclude_id = block["id"];
    }
  }
  ASSERT_FALSE(conclude_id.empty());
  const Json doc = review_doc();
  for (std::string id : {"prop_a", "prop_b"}) {
    const Json& item = doc["nodes"][id];
    ASSERT_EQ(item["history"].size(), 1u) << item.dump() << Json(stored_messages()).dump();
    EXPECT_EQ(item["history"][0]["key"], chat_id + ":" + conclude_id);
    EXPECT_EQ(item["history"][0]["grade"], "good");
    EXPECT_EQ(item["strength"], 2) << item.dump();  // seeded new at 1, then good
    EXPECT_EQ(item["lastReviewed"], item["history"][0]["at"]);
    EXPECT_NE(item["nextDue"], utc_timestamp(now - 86'400'000)) << item.dump();
  }
  const Json session = stored_session();
  ASSERT_EQ(session["review"]["results"].size(), 2u) << session["review"].dump();
  EXPECT_EQ(session["review"]["results"][0]["callId"], conclude_id);

  // The next panel shows no open sitting and writes nothing: between two settings changes
  // around it, no review-changed.
  const Json models = {{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}}};
  ASSERT_EQ(call("PUT", "/api/settings/models", models).status, 200);
  auto after = call("GET", "/api/review");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(Json::parse(after.body)["openSession"], nullptr);
  ASSERT_EQ(call("PUT", "/api/settings/models", models).status, 200);
  std::this_thread::sleep_for(300ms);

  const std::vector<Json> seen = events.stop();
  std::vector<std::string> names;
  for (const auto& event : seen) names.push_back(event["name"]);
  // Seeding, the exam, and the write-back after the learner's turn.
  std::size_t answer_turn = names.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (names[i] == "turn-started" && seen[i]["data"]["chatId"] == chat_id) answer_turn = i;  // the last one
  }
  ASSERT_LT(answer_turn, names.size()) << Json(names).dump();
  EXPECT_NE(std::find(names.begin() + static_cast<std::ptrdiff_t>(answer_turn), names.end(), "review-changed"),
            names.end())
      << Json(names).dump();
  EXPECT_GE(std::count(names.begin(), names.end(), "review-changed"), 3) << Json(names).dump();
  const auto last_settings = std::find(names.rbegin(), names.rend(), "settings-changed");
  const auto before_settings = std::find(last_settings + 1, names.rend(), "settings-changed");
  ASSERT_NE(before_settings, names.rend()) << Json(names).dump();
  EXPECT_EQ(std::find(last_settings, before_settings, "review-changed"), before_settings) << Json(names).dump();
}

}  // namespace
}  // namespace corvanel::e2e
