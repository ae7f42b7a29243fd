// The review routes over the real router: the panel's counts around the next local midnight,
// the open sitting, exam goals with every refusal, and the start of a review sitting with its
// transaction (one sitting for two simultaneous starts; a refused start leaves review.json
// byte for byte).
#include "api/router.h"
#include "api/routes/review.h"
#include "api/state.h"
#include "app/review/overview.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "platform/clock.h"
#include "store/review/document.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::api {
namespace {

namespace review = store::review;
using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

constexpr std::int64_t kReviewZoneOffset = 19'800'000;  // +05:30
const std::int64_t kReviewNow = *base::parse_iso_timestamp_ms("2026-03-05T10:00:00.000Z");  // 15:30 local
// The next local midnight: 2026-03-06T00:00 at +05:30.
const std::int64_t kReviewMidnight = *base::parse_iso_timestamp_ms("2026-03-05T18:30:00.000Z");

std::string review_node_line(const std::string& id, const std::string& chat = "c1",
                             std::optional<std::string> discipline = std::nullopt) {
  Json line = {{"id", id},
               {"name", "Name " + id},
               {"statement", "Statement " + id + "."},
               {"aliases", Json::array()},
               {"createdAt", "2026-01-01T00:00:00.000Z"},
               {"provenance", Json::array({{{"chatId", chat}, {"messageId", "a1"}}})}};
  if (discipline) line["discipline"] = *discipline;
  return line.dump() + "\n";
}

review::ReviewItem review_item_due(std::int64_t due_ms) {
  review::ReviewItem item;
  item.strength = 2;
  item.next_due = review::format_iso_ms(due_ms);
  item.seeded = review::SeededKind::existing;
  item.seeded_at = "2026-01-02T00:00:00.000Z";
  return item;
}

class ReviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_for_testing([] { return static_cast<std::uint64_t>(kReviewNow); });
    engine = std::make_shared<testing::ScriptedEngine>(runtime.executor());
    auto config = core_config(dir.path());
    config.review_zone = std::make_shared<const review::FixedOffsetZone>(kReviewZoneOffset);
    config.engine_source = std::make_shared<testing::OneEngineSource>(engine);
    state = new_app_state(config, kLaunch, runtime.executor());
    app = build_router(state);
    testing::write_file(state->services.settings_path, R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"m"}}}})");
  }
  void TearDown() override { platform::set_clock_for_testing({}); }

  net::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool json = true) {
    auto request = launch_request(method, target, body, json ? std::optional<std::string>("application/json") : std::nullopt);
    return runtime.block_on(app(request));
  }
  Json answer(const net::Response& r) { return Json::parse(r.body_text()); }

  void write_nodes(const std::vector<std::string>& lines, const std::string& chains = "") {
    std::string text;
    for (const auto& line : lines) text += line;
    testing::write_file(dir.path() / "graph" / "nodes.jsonl", text);
    testing::write_file(dir.path() / "graph" / "chains.jsonl", chains);
  }
  void write_doc(const review::ReviewDoc& doc) {
    testing::write_file(state->services.review->path, review::review_doc_text(doc));
  }
  review::ReviewDoc seeded_doc() {
    review::ReviewDoc doc;
    doc.initialized_at = "2026-01-02T00:00:00.000Z";
    return doc;
  }
  std::string review_bytes() { return testing::read_file(state->services.review->path); }
  review::ReviewDoc stored_doc() { return *review::read_review_doc_text(review_bytes()); }

  // The application events published while `action` ran.
  template <class F>
  std::vector<std::string> events_of(F&& action) {
    auto receiver = state->services.events.subscribe();
    action();
    app::publish_event(state->services.events, app::app_event::SettingsChanged{});  // the end marker
    std::vector<std::string> names;
    for (;;) {
      auto got = runtime.block_on(receiver.receive());
      if (!got || std::holds_alternative<app::app_event::SettingsChanged>(*got)) break;
      names.emplace_back(app::event_name(*got));
    }
    return names;
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<testing::ScriptedEngine> engine;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(ReviewRoutes, AnEmptyMapAnswersNothingDue) {
  const auto r = call("GET", "/api/review");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(r.body_text(), R"({"dueCount":0,"today":{"items":0,"minutes":0},"exams":[],"openSession":null})");
}

TEST_F(ReviewRoutes, CountsDueNowAndBeforeTheNextLocalMidnight) {
  write_nodes({review_node_line("a"), review_node_line("b"), review_node_line("c"), review_node_line("d"),
               review_node_line("e")});
  review::ReviewDoc doc = seeded_doc();
  doc.nodes.emplace("a", review_item_due(kReviewNow - 1));
  doc.nodes.emplace("b", review_item_due(kReviewNow));                // due exactly now: counts now
  doc.nodes.emplace("c", review_item_due(kReviewMidnight - 1));       // today only
  doc.nodes.emplace("d", review_item_due(kReviewMidnight));           // tomorrow
  doc.nodes.emplace("e", review_item_due(kReviewMidnight + review::kDayMs));
  doc.nodes.emplace("gone", review_item_due(kReviewNow - 1));         // no longer in the map
  write_doc(doc);
  const auto r = call("GET", "/api/review");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(answer(r)["dueCount"], 2);
  EXPECT_EQ(answer(r)["today"], (Json{{"items", 3}, {"minutes", 5}}));
}

TEST_F(ReviewRoutes, MinutesAreOneAndAHalfPerItemRoundedUp) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 3}, {3, 5}, {5, 8}};
  for (auto [items, minutes] : cases) {
    std::vector<std::string> lines;
    review::ReviewDoc doc = seeded_doc();
    for (int i = 0; i < items; ++i) {
      lines.push_back(review_node_line("n" + std::to_string(i)));
      doc.nodes.emplace("n" + std::to_string(i), review_item_due(kReviewNow));
    }
    write_nodes(lines);
    write_doc(doc);
    EXPECT_EQ(answer(call("GET", "/api/review"))["today"], (Json{{"items", items}, {"minutes", minutes}})) << items;
  }
}

TEST_F(ReviewRoutes, SeedingPublishesReviewChangedOnceAndExamsComeInDateOrder) {
  write_nodes({review_node_line("a")});
  EXPECT_EQ(events_of([&] { EXPECT_EQ(call("GET", "/api/review").status, 200); }),
            std::vector<std::string>{"review-changed"});
  EXPECT_TRUE(stored_doc().nodes.contains("a"));
  EXPECT_TRUE(events_of([&] { EXPECT_EQ(call("GET", "/api/review").status, 200); }).empty());

  review::ReviewDoc doc = stored_doc();
  auto exam = [](std::string id, std::string date, std::string created) {
    review::ExamGoal goal;
    goal.id = std::move(id);
    goal.date = std::move(date);
    goal.scope.disciplines = {"physics"};
    goal.created_at = std::move(created);
    return goal;
  };
  doc.exams = {exam("late", "2026-05-01", "2026-01-01T00:00:00.000Z"),
               exam("second", "2026-04-01", "2026-02-01T00:00:00.000Z"),
               exam("first", "2026-04-01", "2026-01-15T00:00:00.000Z")};
  write_doc(doc);
  const Json panel = answer(call("GET", "/api/review"));
  std::vector<std::string> order;
  for (const auto& goal : panel["exams"]) order.push_back(goal["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
}

// A cram sheet on the disk with one drill item per proposition ("d-" and the id).
void write_drill_sheet(const std::filesystem::path& data, const std::string& id, const std::vector<std::string>& nodes) {
  Json drill = Json::array();
  for (const auto& node : nodes) {
    drill.push_back({{"id", "d-" + node}, {"nodeId", node}, {"prompt", "What is " + node + "?"}, {"answer", node}});
  }
  testing::write_file(data / "cram" / (id + ".json"), Json{{"id", id}, {"title", "Cells"}, {"drill", drill}}.dump());
}

Json drill_body(const std::string& drill_id, bool got_it) {
  return Json{{"results", Json::array({{{"drillId", drill_id}, {"gotIt", got_it}}})}};
}

// A drill answered while the clock was a year ahead: at the true time the missed card is due
// and a sitting starts, instead of waiting a year for the clock's nextDue.
TEST_F(ReviewRoutes, ACardGradedWhileTheClockWasAheadIsDueAtTheTrueTime) {
  write_nodes({review_node_line("a")});
  review::ReviewDoc doc = seeded_doc();
  doc.nodes.emplace("a", review_item_due(kReviewMidnight + 2 * review::kDayMs));  // not due now
  write_doc(doc);
  write_drill_sheet(dir.path(), "cram_ahead", {"a"});
  EXPECT_EQ(answer(call("GET", "/api/review"))["dueCount"], 0);

  const std::int64_t ahead = kReviewNow + 365 * review::kDayMs;
  platform::set_clock_for_testing([ahead] { return static_cast<std::uint64_t>(ahead); });
  const auto drilled = call("POST", "/api/review/cram/cram_ahead/drill", drill_body("d-a", false).dump());
  ASSERT_EQ(drilled.status, 200) << drilled.body_text();
  EXPECT_EQ(answer(drilled)["demoted"], 1);
  EXPECT_EQ(stored_doc().nodes.at("a").last_reviewed, review::format_iso_ms(ahead));

  platform::set_clock_for_testing([] { return static_cast<std::uint64_t>(kReviewNow); });
  const Json panel = answer(call("GET", "/api/review"));
  EXPECT_EQ(panel["dueCount"], 1) << panel.dump();
  engine->push({testing::done_with_text("Let us begin.", {1, 1, 0, 0})});
  const auto started = call("POST", "/api/review/session", "", false);
  EXPECT_EQ(started.status, 200) << started.body_text();
  if (started.status == 200) {
    const std::string chat = answer(started)["chatId"].get<std::string>();
    for (int i = 0; i < 500 && state->services.live_turns.is_turn_running(chat); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// A cut after a drill's grade reached review.json and before the sheet took its result: the
// learner answers the drill again, and the grade already recorded is recognised as that
// answer (the sheet takes the first answer, and no second attempt is recorded).
TEST_F(ReviewRoutes, ADrillAnsweredAgainAfterACutKeepsItsRecordedGrade) {
  write_nodes({review_node_line("a")});
  write_doc(seeded_doc());
  write_drill_sheet(dir.path(), "cram_cut", {"a"});
  const std::string sheet_before = testing::read_file(dir.path() / "cram" / "cram_cut.json");
  ASSERT_EQ(call("POST", "/api/review/cram/cram_cut/drill", drill_body("d-a", false).dump()).status, 200);
  ASSERT_EQ(stored_doc().nodes.at("a").history.size(), 1u);
  testing::write_file(dir.path() / "cram" / "cram_cut.json", sheet_before);  // the sheet as the cut left it

  for (bool got_it : {true, false}) {
    SCOPED_TRACE(got_it ? "answered as got" : "answered as missed");
    const auto again = call("POST", "/api/review/cram/cram_cut/drill", drill_body("d-a", got_it).dump());
    ASSERT_EQ(again.status, 200) << again.body_text();
    EXPECT_EQ(answer(again)["demoted"], 0);
    EXPECT_EQ(stored_doc().nodes.at("a").history.size(), 1u);
    const Json sheet = Json::parse(testing::read_file(dir.path() / "cram" / "cram_cut.json"));
    EXPECT_EQ(sheet["drillResults"], (Json{{"d-a", false}}));
    testing::write_file(dir.path() / "cram" / "cram_cut.json", sheet_before);
  }
}

// What a sitting needs to be finished: every proposition still in the map graded once, a
// missed one graded twice.
TEST(ReviewSittings, WhenASittingIsFinished) {
  auto graph_of = [](std::vector<std::string> ids) {
    std::vector<store::graph::GraphNode> nodes;
    for (auto& id : ids) {
      store::graph::GraphNode node;
      node.id = std::move(id);
      nodes.push_back(std::move(node));
    }
    return nodes;
  };
  auto result = [](std::string node, review::ReviewGrade grade, std::uint32_t attempt) {
    return review::ReviewEvent{.node_id = std::move(node), .call_id = "c", .at = "", .attempt = attempt,
                               .grade = grade, .extra = {}};
  };
  using G = review::ReviewGrade;
  struct Case {
    const char* what;
    std::vector<std::string> in_map;
    std::vector<review::ReviewEvent> results;
    bool finished;
  };
  const Case cases[] = {
      {"nothing graded", {"a", "b"}, {}, false},
      {"both graded good or partial", {"a", "b"}, {result("a", G::good, 1), result("b", G::partial, 1)}, true},
      {"a miss not yet retried", {"a", "b"}, {result("a", G::miss, 1), result("b", G::good, 1)}, false},
      {"a miss retried", {"a", "b"}, {result("a", G::miss, 1), result("b", G::good, 1), result("a", G::miss, 2)}, true},
      {"the unanswered one left the map", {"a"}, {result("a", G::good, 1)}, true},
      {"a retry alone is no first grade", {"a"}, {result("a", G::good, 2)}, false},
  };
  for (const Case& c : cases) {
    review::ExamSitting sitting;
    sitting.node_ids = {"a", "b"};
    sitting.results = c.results;
    const auto nodes = graph_of(c.in_map);
    EXPECT_EQ(app::sitting_finished(sitting, nodes), c.finished) << c.what;
  }
}

class ReviewExams : public ReviewRoutes {};

TEST_F(ReviewExams, EveryRefusalInItsOrder) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"date":"2026-04-01","scope":{"disciplines":["physics"]}})",
       R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":"   ","date":"2026-04-01"})", R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":7,"date":"2026-04-01"})", R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":")" + std::string(501, 'n') + R"(","date":"2026-04-01"})",
       R"({"error":"the exam name is longer than 500 characters","code":"bad_name"})"},
      {R"({"name":")" + std::string(900000, 'n') + R"(","date":"2026-04-01"})",
       R"({"error":"the exam name is longer than 500 characters","code":"bad_name"})"},
      {R"({"name":"Finals","date":"2026-13-01"})",
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals","date":"2026-4-01"})",
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals","date":"2026/04/01"})",
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals","date":"2027-02-29"})",
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals","date":"1969-12-31"})",
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals"})", R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"Finals","date":"2026-03-04"})", R"({"error":"the exam date is in the past","code":"bad_date"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":[]})", R"({"error":"scope must be an object"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"disciplines":"physics"}})",
       R"({"error":"scope.disciplines must be a list of strings"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"disciplines":["physics",3]}})",
       R"({"error":"scope.disciplines must be a list of strings"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"chatIds":"c1"}})",
       R"({"error":"scope.chatIds must be a list of strings"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"disciplines":["physics","alchemy"]}})",
       R"({"error":"alchemy is not a known discipline","code":"unknown_discipline"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"disciplines":[]}})",
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
      {R"({"name":"Finals","date":"2026-04-01","scope":{"disciplines":["  "],"chatIds":[""]}})",
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
      {R"({"name":"Finals","date":"2026-04-01"})",
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
  };
  for (const Case& c : cases) {
    const auto r = call("POST", "/api/review/exams", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body_text(), c.answer) << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(state->services.review->path));
}

TEST_F(ReviewExams, AGoalIsStoredAsAnsweredAndDeletedOnce) {
  Json created;
  // Local today (Mar 5 at +05:30) is accepted; a leap day of a leap year is a date.
  EXPECT_EQ(events_of([&] {
              auto r = call("POST", "/api/review/exams",
                            R"({"name":"  Finals ","date":"2026-03-05","scope":{"chatIds":[" c1","c1","",
                               "c2"],"disciplines":null}})");
              ASSERT_EQ(r.status, 200) << r.body_text();
              created = answer(r);
            }),
            std::vector<std::string>{"review-changed"});
  EXPECT_THAT(created["id"].get<std::string>(), ::testing::StartsWith("exam_"));
  EXPECT_EQ(created["name"], "Finals");
  EXPECT_EQ(created["date"], "2026-03-05");
  EXPECT_EQ(created["scope"], (Json{{"chatIds", {"c1", "c2"}}}));
  EXPECT_EQ(created["createdAt"], "2026-03-05T10:00:00.000Z");
  EXPECT_EQ(answer(call("GET", "/api/review"))["exams"], Json::array({created}));
  EXPECT_EQ(call("POST", "/api/review/exams", R"({"name":"Leap","date":"2028-02-29","scope":{"disciplines":["law"]}})").status,
            200);

  const std::string before = review_bytes();
  EXPECT_TRUE(events_of([&] {
                const auto r = call("DELETE", "/api/review/exams/exam_unknown", "", false);
                EXPECT_EQ(r.status, 404);
                EXPECT_EQ(r.body_text(), R"({"error":"unknown exam","code":"not_found"})");
              }).empty());
  EXPECT_EQ(review_bytes(), before);
  EXPECT_EQ(events_of([&] {
              EXPECT_EQ(call("DELETE", "/api/review/exams/" + created["id"].get<std::string>(), "", false).status, 204);
            }),
            std::vector<std::string>{"review-changed"});
  EXPECT_EQ(stored_doc().exams.size(), 1u);
}

class ReviewSessionStart : public ReviewRoutes {
 protected:
  // Seven due propositions; p1 -> c1 is an entailment, c1 the most overdue.
  void seven_due() {
    std::vector<std::string> lines;
    review::ReviewDoc doc = seeded_doc();
    const std::vector<std::pair<std::string, std::int64_t>> due = {
        {"c1", 7}, {"n2", 6}, {"n3", 5}, {"n4", 4}, {"p1", 3}, {"n6", 2}, {"n7", 1}};
    for (const auto& [id, days] : due) {
      lines.push_back(review_node_line(id));
      doc.nodes.emplace(id, review_item_due(kReviewNow - days * review::kDayMs));
    }
    write_nodes(lines, R"({"id":"k1","premises":["p1"],"conclusion":"c1","provenance":[]})"
                       "\n");
    write_doc(doc);
  }
  void answer_turns(int n) {
    for (int i = 0; i < n; ++i) engine->push({testing::done_with_text("Let us begin.", {1, 1, 0, 0})});
  }
  store::session::SessionRecord stored_session(const std::string& id) { return **state->services.chats->load_session(id); }
  void wait_for_turns_to_end(const std::string& chat_id) {
    for (int i = 0; i < 500 && state->services.live_turns.is_turn_running(chat_id); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(ReviewSessionStart, BodiesThatMeanNoExamAndBodiesRefused) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string nothing_due = R"({"error":"nothing is due for review right now","code":"nothing_due"})";
  const Case cases[] = {
      {"", 409, nothing_due},
      {" \n\r\t", 409, nothing_due},
      {"[1, 2]", 409, nothing_due},
      {R"({"examId": null})", 409, nothing_due},
      {R"({"examId": "  "})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId": 7})", 400, R"({"error":"examId must be a string when given"})"},
      {"{", 400, R"({"error":"the body must be JSON"})"},
      {R"({"examId": "exam_none"})", 404, R"({"error":"unknown exam","code":"not_found"})"},
  };
  for (const Case& c : cases) {
    const auto r = call("POST", "/api/review/session", c.body, false);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body_text(), c.answer) << c.body;
  }
}

TEST_F(ReviewSessionStart, FivePicksPremiseFirstInANewPracticeSessionThenResumed) {
  seven_due();
  answer_turns(1);
  std::vector<std::string> events;
  Json started;
  events = events_of([&] {
    const auto r = call("POST", "/api/review/session", "", false);
    ASSERT_EQ(r.status, 200) << r.body_text();
    started = answer(r);
  });
  EXPECT_THAT(events, ::testing::IsSupersetOf({"chats-changed"}));
  const std::string chat_id = started["chatId"];
  // The five most overdue; the premise p1 comes before its conclusion c1.
  EXPECT_EQ(started["items"], Json({"n2", "n3", "n4", "p1", "c1"}));
  wait_for_turns_to_end(chat_id);

  const auto session = stored_session(chat_id);
  EXPECT_EQ(session.title, "Review \u2014 Mar 5");
  EXPECT_EQ(session.kind, "practice");
  const auto* sitting = store::session::known_value(session.review);
  ASSERT_NE(sitting, nullptr);
  EXPECT_EQ(std::vector<std::string>(sitting->node_ids.begin(), sitting->node_ids.end()),
            (std::vector<std::string>{"n2", "n3", "n4", "p1", "c1"}));
  EXPECT_EQ(sitting->started_at, "2026-03-05T10:00:00.000Z");
  EXPECT_FALSE(sitting->exam_id);
  ASSERT_FALSE(session.messages.empty());
  const auto* opening = std::get_if<store::session::UserMessage>(&session.messages.front());
  ASSERT_NE(opening, nullptr);
  EXPECT_EQ(opening->content, "Start my review");
  ASSERT_TRUE(session.settings && session.settings->model);
  EXPECT_EQ(session.settings->model->id, "m");
  const auto doc = stored_doc();
  ASSERT_TRUE(doc.open_session);
  EXPECT_EQ(doc.open_session->chat_id, chat_id);

  // The unfinished sitting is handed back, whatever exam is asked for, and no turn starts.
  const std::string before = review_bytes();
  const auto again = call("POST", "/api/review/session", R"({"examId":"exam_none"})");
  ASSERT_EQ(again.status, 200) << again.body_text();
  EXPECT_EQ(answer(again), started);
  EXPECT_FALSE(state->services.live_turns.is_turn_running(chat_id));
  EXPECT_EQ(review_bytes(), before);
  EXPECT_EQ(answer(call("GET", "/api/review"))["openSession"], (Json{{"chatId", chat_id}}));

  // Yesterday's sitting is not resumed.
  auto doc_yesterday = stored_doc();
  doc_yesterday.open_session->started_at = "2026-03-04T18:00:00.000Z";  // 23:30 local, Mar 4
  write_doc(doc_yesterday);
  EXPECT_EQ(answer(call("GET", "/api/review"))["openSession"], nullptr);
}

TEST_F(ReviewSessionStart, TwoSimultaneousStartsMakeOneSitting) {
  seven_due();
  answer_turns(2);
  auto start = [this] {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + kLaunch);
    auto request = std::make_shared<net::Request>(net::Request::make("POST", "/api/review/session", std::move(headers), ""));
    auto handler = app;
    return boost::asio::co_spawn(
        runtime.executor(),
        [request, handler]() -> boost::asio::awaitable<net::Response> { co_return co_await handler(*request); },
        boost::asio::use_future);
  };
  auto first = start();
  auto second = start();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.status, 200) << a.body_text();
  ASSERT_EQ(b.status, 200) << b.body_text();
  EXPECT_EQ(answer(a)["chatId"], answer(b)["chatId"]);
  wait_for_turns_to_end(answer(a)["chatId"]);
  EXPECT_EQ(state->services.chats->list_session_ids()->size(), 1u);
}

TEST_F(ReviewSessionStart, ARefusedStartLeavesReviewJsonAsItWas) {
  seven_due();
  // A new proposition that seeding would add, and an exam that covers nothing due.
  write_nodes({review_node_line("c1"), review_node_line("n2"), review_node_line("fresh")});
  review::ReviewDoc doc = stored_doc();
  review::ExamGoal exam;
  exam.id = "exam_bio";
  exam.name = "Biology";
  exam.date = "2026-06-01";
  exam.scope.disciplines = {"biology"};
  exam.created_at = "2026-03-01T00:00:00.000Z";
  doc.exams.push_back(exam);
  write_doc(doc);
  const std::string before = review_bytes();

  EXPECT_EQ(call("POST", "/api/review/session", R"({"examId":"exam_gone"})").status, 404);
  EXPECT_EQ(review_bytes(), before);
  const auto none = call("POST", "/api/review/session", R"({"examId":"exam_bio"})");
  EXPECT_EQ(none.status, 409) << none.body_text();
  EXPECT_EQ(review_bytes(), before);
  // Without a strong model the engine is refused: no session is saved either.
  testing::write_file(state->services.settings_path, "{}");
  const auto refused = call("POST", "/api/review/session", "");
  EXPECT_EQ(refused.status, 503) << refused.body_text();
  EXPECT_EQ(answer(refused)["code"], "models_not_configured");
  EXPECT_EQ(review_bytes(), before);
  EXPECT_TRUE(state->services.chats->list_session_ids()->empty());
}

TEST_F(ReviewSessionStart, AnExamGoalLimitsThePickAndNamesTheSession) {
  write_nodes({review_node_line("bio", "c1", "biology"), review_node_line("phys", "c2", "physics"),
               review_node_line("chat", "c9", "law")});
  review::ReviewDoc doc = seeded_doc();
  for (std::string id : {"bio", "phys", "chat"}) doc.nodes.emplace(id, review_item_due(kReviewNow - review::kDayMs));
  review::ExamGoal exam;
  exam.id = "exam_x";
  exam.name = "Midterm";
  exam.date = "2026-06-01";
  exam.scope.disciplines = {"biology"};
  exam.scope.chat_ids = {"c9"};
  exam.created_at = "2026-03-01T00:00:00.000Z";
  doc.exams.push_back(exam);
  write_doc(doc);
  answer_turns(1);
  const auto r = call("POST", "/api/review/session", R"({"examId":" exam_x "})");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(answer(r)["items"], Json({"bio", "chat"}));
  const std::string chat_id = answer(r)["chatId"];
  wait_for_turns_to_end(chat_id);
  const auto session = stored_session(chat_id);
  EXPECT_EQ(session.title, "Review \u2014 Midterm \u2014 Mar 5");
  EXPECT_EQ(store::session::known_value(session.review)->exam_id, "exam_x");
}

}  // namespace
}  // namespace corvanel::api
