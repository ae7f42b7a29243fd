// The knowledge-map view's routes over the real router: the whole map (GET /api/graph), the
// saved layout (PUT /api/graph/positions) and the drawing settings (GET and PUT
// /api/graph/render-settings), on graph folders written by the tests.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "platform/clock.h"
#include "store/graph/store.h"
#include "store/review/days.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
namespace fs = std::filesystem;

// 2026-01-15T00:00:00.000Z
constexpr std::uint64_t kGraphTestNow = 1'768'435'200'000;

class GraphRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_for_testing([] { return kGraphTestNow; });
    CoreConfig config = core_config(dir.path());
    config.review_zone = std::make_shared<store::review::FixedOffsetZone>(0);
    state = new_app_state(std::move(config), kLaunch);
    app = build_router(state);
  }
  void TearDown() override { platform::set_clock_for_testing({}); }

  net::Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                     std::string type = "application/json") {
    auto request = launch_request(std::move(method), std::move(target), body.value_or(""),
                                  body ? std::optional(std::move(type)) : std::nullopt);
    return runtime.block_on(app(request));
  }
  static Json json_of(const net::Response& r) { return Json::parse(r.body_text()); }

  fs::path graph_file(std::string_view name) const { return dir.path() / "graph" / name; }
  void write_graph(std::string_view name, std::string_view text) const { write_file(graph_file(name), text); }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

// --- GET /api/graph -------------------------------------------------------------------------

// Four propositions: "Entropy" learned in two chats, "Heat" in one (with a confusing highlight
// after its last review), "Work" with no provenance and "Lost" from a chat that is gone; an
// entailment, a one-premise support and a two-premise contradiction, plus a chain naming an
// unknown proposition.
void write_fixture_graph(const fs::path& data) {
  write_file(data / "graph" / "nodes.jsonl",
             R"({"id":"prop_a","name":"Entropy","statement":"Entropy measures disorder.","aliases":["disorder measure"],"createdAt":"2026-01-01T00:00:00.000Z","provenance":[{"chatId":"c1","messageId":"m1"},{"chatId":"c1","messageId":"m2"},{"chatId":"c2","messageId":"m1"}],"discipline":"physics"})"
             "\n"
             R"({"id":"prop_b","name":"Heat","statement":"","aliases":[],"provenance":[{"chatId":"c2","messageId":"m1"}]})"
             "\n"
             R"({"id":"prop_c","name":"Work","statement":"Work is done.","aliases":[],"createdAt":"","provenance":[]})"
             "\n"
             R"({"id":"prop_d","name":"Lost","statement":"Its chat is gone.","provenance":[{"chatId":"c_gone","messageId":"m1"}]})"
             "\n");
  write_file(data / "graph" / "chains.jsonl",
             R"({"id":"ch1","premises":["prop_a"],"conclusion":"prop_b","createdAt":"2026-01-02T00:00:00.000Z","provenance":[]})"
             "\n"
             R"({"id":"ch2","premises":["prop_b"],"conclusion":"prop_c","topic":"thermo","relation":"supports","provenance":[]})"
             "\n"
             R"({"id":"ch3","premises":["prop_a","prop_b"],"conclusion":"prop_c","relation":"contradicts","attribution":"Carnot","provenance":[]})"
             "\n"
             R"({"id":"ch4","premises":["prop_x"],"conclusion":"prop_a","relation":"supports","provenance":[]})"
             "\n");
  write_file(data / "graph" / "sources.json",
             R"({"src_1":{"id":"src_1","filePath":"/notes/thermo.md","importedAt":"2026-01-03T00:00:00.000Z"},)"
             R"("src_2":{"id":"src_2","filePath":"/notes/heat.tex"}})");
  write_file(data / "graph" / "positions.json",
             R"({"positions":{"prop_b":{"x":1,"y":2},"prop_a":{"x":-3.5,"y":0}},"layout":"radial-depth-1","updatedAt":"2026-01-04T00:00:00.000Z"})");
  write_file(data / "chats" / "c1.json", R"({"id":"c1","title":"Thermo basics","messages":[
      {"role":"assistant","id":"m1","content":[{"type":"text","text":"Entropy grows in closed systems."}]},
      {"role":"assistant","id":"m2","content":[{"type":"text","text":"More."}]}],
    "annotations":[{"id":"h1","kind":"highlight","color":"key","createdAt":"2026-01-05T00:00:00.000Z",
      "anchor":{"messageId":"m1","quote":"Entropy grows","prefix":"","suffix":" in","start":0,"end":13}}]})");
  write_file(data / "chats" / "c2.json", R"({"id":"c2","title":"","messages":[
      {"role":"assistant","id":"m1","content":[{"type":"text","text":"Heat flows; entropy rises."}]}],
    "annotations":[{"id":"h2","kind":"highlight","color":"confusing","createdAt":"2026-01-12T00:00:00.000Z",
      "anchor":{"messageId":"m1","quote":"Heat flows","prefix":"","suffix":";","start":0,"end":10}}]})");
  write_file(data / "review.json", R"({"version":1,"nodes":{
      "prop_a":{"strength":5,"lastReviewed":"2026-01-10T00:00:00.000Z","nextDue":"2026-02-01T00:00:00.000Z","seeded":"new","history":[]},
      "prop_b":{"strength":1,"lastReviewed":"2026-01-01T00:00:00.000Z","nextDue":"2026-03-01T00:00:00.000Z","seeded":"new","history":[]}},
    "exams":[]})");
}

constexpr const char* kFixtureAnswer = R"({
  "nodes": [
    {"id": "prop_a", "kind": "proposition", "name": "Entropy", "statement": "Entropy measures disorder.", "aliases": ["disorder measure"], "depth": 0},
    {"id": "prop_b", "kind": "proposition", "name": "Heat", "statement": "", "aliases": [], "depth": 1},
    {"id": "prop_c", "kind": "proposition", "name": "Work", "statement": "Work is done.", "aliases": [], "depth": 0},
    {"id": "prop_d", "kind": "proposition", "name": "Lost", "statement": "Its chat is gone.", "aliases": [], "depth": 0},
    {"id": "ch1", "kind": "implication", "chainId": "ch1", "relation": "entails"},
    {"id": "ch3", "kind": "implication", "chainId": "ch3", "relation": "contradicts"}
  ],
  "propositions": [
    {"id": "prop_a", "name": "Entropy", "statement": "Entropy measures disorder.", "aliases": ["disorder measure"],
     "createdAt": "2026-01-01T00:00:00.000Z", "birthChat": "c1", "discipline": "physics",
     "provenance": [{"chatId": "c1", "messageId": "m1"}, {"chatId": "c1", "messageId": "m2"}, {"chatId": "c2", "messageId": "m1"}],
     "marks": {"highlights": {"key": 1, "exam": 0, "confusing": 0}, "shaky": false},
     "review": {"strength": 5, "nextDue": "2026-02-01T00:00:00.000Z"}},
    {"id": "prop_b", "name": "Heat", "statement": "", "aliases": [],
     "createdAt": null, "birthChat": "c2", "discipline": null,
     "provenance": [{"chatId": "c2", "messageId": "m1"}],
     "marks": {"highlights": {"key": 0, "exam": 0, "confusing": 1}, "shaky": true},
     "review": {"strength": 1, "nextDue": "2026-01-12T00:00:00.000Z"}},
    {"id": "prop_c", "name": "Work", "statement": "Work is done.", "aliases": [],
     "createdAt": "", "birthChat": null, "discipline": null, "provenance": [],
     "marks": {"highlights": {"key": 0, "exam": 0, "confusing": 0}, "shaky": false}, "review": null},
    {"id": "prop_d", "name": "Lost", "statement": "Its chat is gone.", "aliases": [],
     "createdAt": null, "birthChat": "c_gone", "discipline": null, "provenance": [{"chatId": "c_gone", "messageId": "m1"}],
     "marks": {"highlights": {"key": 0, "exam": 0, "confusing": 0}, "shaky": false}, "review": null}
  ],
  "edges": [
    {"from": "prop_a", "to": "ch1", "relation": "entails"},
    {"from": "ch1", "to": "prop_b", "relation": "entails"},
    {"from": "prop_b", "to": "prop_c", "relation": "supports"},
    {"from": "prop_a", "to": "ch3", "relation": "contradicts"},
    {"from": "prop_b", "to": "ch3", "relation": "contradicts"},
    {"from": "ch3", "to": "prop_c", "relation": "contradicts"}
  ],
  "logicalEdges": [{"from": "prop_a", "to": "prop_b"}],
  "impLinks": [
    {"id": "ch1", "premises": ["prop_a"], "conclusion": "prop_b", "topic": null, "relation": "entails", "attribution": null},
    {"id": "ch2", "premises": ["prop_b"], "conclusion": "prop_c", "topic": "thermo", "relation": "supports", "attribution": null},
    {"id": "ch3", "premises": ["prop_a", "prop_b"], "conclusion": "prop_c", "topic": null, "relation": "contradicts", "attribution": "Carnot"}
  ],
  "chains": [
    {"id": "ch1", "premises": ["prop_a"], "conclusion": "prop_b", "createdAt": "2026-01-02T00:00:00.000Z", "topic": null, "relation": "entails", "attribution": null},
    {"id": "ch2", "premises": ["prop_b"], "conclusion": "prop_c", "createdAt": null, "topic": "thermo", "relation": "supports", "attribution": null},
    {"id": "ch3", "premises": ["prop_a", "prop_b"], "conclusion": "prop_c", "createdAt": null, "topic": null, "relation": "contradicts", "attribution": "Carnot"}
  ],
  "relationCounts": {"entails": 1, "supports": 1, "contradicts": 1, "respondsTo": 0},
  "sessions": {"c1": "Thermo basics", "c2": ""},
  "fileSources": {"src_1": "/notes/thermo.md", "src_2": "/notes/heat.tex"},
  "nodeSessions": {"prop_a": ["c1", "c2"], "prop_b": ["c2"], "prop_c": [], "prop_d": ["c_gone"]},
  "clusters": {"prop_a": "c1", "prop_b": "c2", "prop_d": "c_gone"},
  "positions": {"prop_a": {"x": -3.5, "y": 0.0}, "prop_b": {"x": 1.0, "y": 2.0}}
})";

// Compares two answers exactly, key order included, except for the maps whose order is not
// defined, which are compared as sets of members.
void expect_graph_answer(Json got, Json want) {
  for (const char* unordered : {"sessions", "fileSources", "clusters"}) {
    EXPECT_EQ(nlohmann::json(got[unordered]), nlohmann::json(want[unordered])) << unordered;
    got[unordered] = nullptr;
    want[unordered] = nullptr;
  }
  ASSERT_EQ(got.size(), want.size());
  auto got_member = got.begin();
  for (auto want_member = want.begin(); want_member != want.end(); ++want_member, ++got_member) {
    EXPECT_EQ(got_member.key(), want_member.key());
    EXPECT_EQ(got_member.value(), want_member.value()) << want_member.key();
  }
}

TEST_F(GraphRoutes, AnswersTheWholeMapOfAFixtureGraph) {
  write_fixture_graph(dir.path());
  const auto r = call("GET", "/api/graph");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  expect_graph_answer(json_of(r), Json::parse(kFixtureAnswer));
  // The layout's coordinates are floating-point numbers, the depths integers.
  EXPECT_THAT(r.body_text(), ::testing::HasSubstr(R"("prop_a":{"x":-3.5,"y":0.0})"));
  EXPECT_THAT(r.body_text(), ::testing::HasSubstr(R"("aliases":[],"depth":1})"));
}

// The map model may be kept between requests, but never past a change: a nodes file rewritten
// at once, to the same size, gives the new answer, the same as a fresh server's.
TEST_F(GraphRoutes, AMapRewrittenWithinTheSameSecondGivesTheNewAnswer) {
  write_fixture_graph(dir.path());
  ASSERT_EQ(call("GET", "/api/graph").status, 200);
  std::string nodes = read_file(graph_file("nodes.jsonl"));
  nodes.replace(nodes.find(R"("name":"Heat")"), 13, R"("name":"Cold")");
  write_graph("nodes.jsonl", nodes);
  const auto r = call("GET", "/api/graph");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body_text(), ::testing::HasSubstr(R"("name":"Cold")"));
  EXPECT_THAT(r.body_text(), ::testing::Not(::testing::HasSubstr(R"("name":"Heat")")));
  CoreConfig config = core_config(dir.path());
  config.review_zone = std::make_shared<store::review::FixedOffsetZone>(0);
  auto fresh = build_router(new_app_state(std::move(config), kLaunch));
  auto request = launch_request("GET", "/api/graph", "", std::nullopt);
  EXPECT_EQ(runtime.block_on(fresh(request)).body_text(), r.body_text());
}

// Once the files have settled, the server keeps the map model, each chat's marks and the
// answer's text between requests. A chat rewritten at once, to the same size, is still seen;
// every answer is the one a fresh server gives.
TEST_F(GraphRoutes, AKeptAnswerSeesAChatRewrittenWithinTheSameSecond) {
  write_fixture_graph(dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));  // past the clock's coarsest tick
  auto fresh_answer = [&] {
    CoreConfig config = core_config(dir.path());
    config.review_zone = std::make_shared<store::review::FixedOffsetZone>(0);
    auto fresh = build_router(new_app_state(std::move(config), kLaunch));
    auto request = launch_request("GET", "/api/graph", "", std::nullopt);
    return std::string(runtime.block_on(fresh(request)).body_text());
  };
  const auto first = call("GET", "/api/graph");
  ASSERT_EQ(first.status, 200);
  const auto again = call("GET", "/api/graph");
  EXPECT_EQ(again.body_text(), first.body_text());
  EXPECT_EQ(again.body_text(), fresh_answer());

  // c1's key highlight becomes an exam one and its title one letter shorter: the same size.
  std::string chat = read_file(dir.path() / "chats" / "c1.json");
  const std::size_t size = chat.size();
  chat.replace(chat.find(R"("color":"key")"), 13, R"("color":"exam")");
  chat.replace(chat.find("Thermo basics"), 13, "Thermo primer");
  chat.replace(chat.find("Thermo primer"), 13, "Thermo prime");
  ASSERT_EQ(chat.size(), size);
  write_file(dir.path() / "chats" / "c1.json", chat);
  const auto changed = call("GET", "/api/graph");
  ASSERT_EQ(changed.status, 200);
  EXPECT_THAT(changed.body_text(), ::testing::HasSubstr(R"("c1":"Thermo prime")"));
  EXPECT_THAT(changed.body_text(), ::testing::HasSubstr(R"("highlights":{"key":0,"exam":1,"confusing":0})"));
  EXPECT_EQ(changed.body_text(), fresh_answer());

  // A chat that goes away takes its title and marks with it.
  std::filesystem::remove(dir.path() / "chats" / "c2.json");
  const auto gone = call("GET", "/api/graph");
  EXPECT_THAT(gone.body_text(), ::testing::Not(::testing::HasSubstr(R"("c2":"")")));
  EXPECT_EQ(gone.body_text(), fresh_answer());
}

TEST_F(GraphRoutes, AnEmptyDataFolderGivesAnEmptyMap) {
  const auto r = call("GET", "/api/graph");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(r.body_text(),
            R"({"nodes":[],"propositions":[],"edges":[],"logicalEdges":[],"impLinks":[],"chains":[],)"
            R"("relationCounts":{"entails":0,"supports":0,"contradicts":0,"respondsTo":0},"sessions":{},)"
            R"("fileSources":{},"nodeSessions":{},"clusters":{},"positions":null})");
}

TEST_F(GraphRoutes, PositionsShowOnlyAnIntactRadialLayout) {
  const std::string placed = R"("positions":{"p":{"x":1,"y":2}})";
  struct Case {
    std::string file;
    bool shown;
  };
  const Case cases[] = {
      {"{" + placed + R"(,"layout":"radial-depth-1"})", true},
      {"{" + placed + R"(,"layout":"radial-depth-1 "})", false},
      {"{" + placed + R"(,"layout":"force"})", false},
      {"{" + placed + "}", false},
      {R"({"positions":{"p":{"x":1,"y":2}},"layout":"radial-depth-1")", false},  // cut short
  };
  for (const Case& c : cases) {
    write_graph("positions.json", c.file);
    const Json positions = json_of(call("GET", "/api/graph"))["positions"];
    EXPECT_EQ(!positions.is_null(), c.shown) << c.file;
  }
}

// A read says what it could not read; only a change that was not written says the input was
// not saved. Neither touches the newer map.
TEST_F(GraphRoutes, AGraphOfANewerFormatIsRefused) {
  write_graph("format.json", R"({"version":99})");
  const std::string newer =
      "the app is older than its data — upgrade before touching the map (graph format 99, this build understands 1)";
  const std::pair<std::string, std::string> cases[] = {
      {"GET", R"({"error":"the knowledge map could not be read: )" + newer + R"("})"},
      {"PUT", R"({"error":"your input could not be saved: )" + newer + R"("})"},
  };
  for (const auto& [method, refused] : cases) {
    const bool read = method == "GET";
    const auto r = call(method, read ? "/api/graph" : "/api/graph/positions",
                        read ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.body_text(), refused) << method;
  }
  EXPECT_EQ(read_file(graph_file("format.json")), R"({"version":99})");
  EXPECT_FALSE(fs::exists(graph_file("positions.json")));
}

// --- PUT /api/graph/positions ---------------------------------------------------------------

// a --supports--> b, b ==entails==> c drawn through the implication node ch2, and e alone.
void write_positions_graph(const fs::path& data) {
  write_file(data / "graph" / "nodes.jsonl",
             R"({"id":"a","name":"A","statement":"","provenance":[]})"
             "\n"
             R"({"id":"b","name":"B","statement":"","provenance":[]})"
             "\n"
             R"({"id":"c","name":"C","statement":"","provenance":[]})"
             "\n"
             R"({"id":"e","name":"E","statement":"","provenance":[]})"
             "\n");
  write_file(data / "graph" / "chains.jsonl",
             R"({"id":"ch1","premises":["a"],"conclusion":"b","relation":"supports","provenance":[]})"
             "\n"
             R"({"id":"ch2","premises":["b"],"conclusion":"c","provenance":[]})"
             "\n");
}

TEST_F(GraphRoutes, PositionsTable) {
  write_positions_graph(dir.path());
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"empty object", "{}", R"({"positions":{}})"},
      {"array", "[]", R"({"positions":{}})"},
      {"text", R"("a")", R"({"positions":{}})"},
      {"null", "null", R"({"positions":{}})"},
      {"unknown ids only", R"({"zz":{"x":1,"y":1},"ch1":{"x":1,"y":1}})", R"({"positions":{}})"},
      {"x given as text", R"({"e":{"x":"5","y":1}})", R"({"positions":{}})"},
      {"y missing", R"({"e":{"x":5}})", R"({"positions":{}})"},
      {"place that is not an object", R"({"e":[5,1]})", R"({"positions":{}})"},
      {"integers, no neighbour", R"({"e":{"x":5,"y":-3}})", R"({"positions":{"e":{"x":5.0,"y":-3.0}}})"},
      {"clamped", R"({"e":{"x":2500000,"y":-2500000.5}})", R"({"positions":{"e":{"x":1000000.0,"y":-1000000.0}}})"},
      {"first placement beside a, then the implication node beside b",
       R"({"a":{"x":0,"y":0}})",
       R"({"positions":{"a":{"x":0.0,"y":0.0},"b":{"x":21.0,"y":19.0},"ch2":{"x":43.0,"y":37.0}}})"},
      {"mean of two neighbours, then c beside the implication node",
       R"({"ch2":{"x":10,"y":0},"a":{"x":0,"y":0}})",
       R"({"positions":{"a":{"x":0.0,"y":0.0},"b":{"x":26.0,"y":19.0},"c":{"x":32.0,"y":18.0},"ch2":{"x":10.0,"y":0.0}}})"},
      {"placed nodes are not clamped", R"({"a":{"x":1000000,"y":0}})",
       R"({"positions":{"a":{"x":1000000.0,"y":0.0},"b":{"x":1000021.0,"y":19.0},"ch2":{"x":1000043.0,"y":37.0}}})"},
      {"ids in byte order", R"({"e":{"x":1,"y":1},"c":{"x":2,"y":2}})",
       R"({"positions":{"c":{"x":2.0,"y":2.0},"ch2":{"x":23.0,"y":21.0},"e":{"x":1.0,"y":1.0}}})"},
  };
  for (const Case& c : cases) {
    const auto r = call("PUT", "/api/graph/positions", c.body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body_text();
    EXPECT_EQ(r.body_text(), c.answer) << c.what;
  }
}

TEST_F(GraphRoutes, PositionsReplaceTheLayoutWholeAndNothingWhenNothingIsTaken) {
  write_positions_graph(dir.path());
  write_graph("positions.json", R"({"positions":{"e":{"x":7,"y":7}},"layout":"radial-depth-1","zoom":3})");
  const std::string before = read_file(graph_file("positions.json"));
  EXPECT_EQ(call("PUT", "/api/graph/positions", R"({"nobody":{"x":1,"y":1}})").status, 200);
  EXPECT_EQ(read_file(graph_file("positions.json")), before);

  ASSERT_EQ(call("PUT", "/api/graph/positions", R"({"c":{"x":5,"y":-3}})").status, 200);
  const Json stored = Json::parse(read_file(graph_file("positions.json")));
  EXPECT_EQ(stored["positions"],
            Json::parse(R"({"c":{"x":5.0,"y":-3.0},"ch2":{"x":26.0,"y":16.0}})"));
  EXPECT_EQ(stored["layout"], "radial-depth-1");
  EXPECT_EQ(stored["updatedAt"], "2026-01-15T00:00:00.000Z");
  EXPECT_EQ(stored.size(), 3u) << stored.dump();  // the unknown "zoom" is not carried over
  EXPECT_EQ(json_of(call("GET", "/api/graph"))["positions"], stored["positions"]);
}

// Node removal rewrites positions.json under the graph's write lock; a save of the layout must
// wait for it, or it could bring back the position of a node just removed.
TEST_F(GraphRoutes, APositionsSaveWaitsForTheGraphWriteLock) {
  write_positions_graph(dir.path());
  std::unique_lock held(state->services.graph->write_mutex());
  auto saved = std::async(std::launch::async, [this] { return call("PUT", "/api/graph/positions", R"({"e":{"x":1,"y":1}})"); });
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(graph_file("positions.json")));
  held.unlock();
  EXPECT_EQ(saved.get().status, 200);
  EXPECT_TRUE(fs::exists(graph_file("positions.json")));
}

TEST_F(GraphRoutes, APositionsWriteFailureIsReported) {
  write_positions_graph(dir.path());
  fs::create_directories(graph_file("positions.json"));  // a folder where the file goes
  const auto r = call("PUT", "/api/graph/positions", R"({"e":{"x":1,"y":1}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body_text(), ::testing::StartsWith(R"({"error":"your input could not be saved: I/O error: )"));
  EXPECT_THAT(r.body_text(), ::testing::Not(::testing::HasSubstr(dir.path().string())));
}

// --- render settings ------------------------------------------------------------------------

constexpr const char* kDefaultSettings =
    R"({"units":"screen","layoutRev":2,"nodeSize":2.0,"edgeWidth":1.0,"arrowLength":2.0,"labelZoom":1.3,)"
    R"("labelSize":3.0,"clusterLabels":true,"clusterLabelSize":14.0,)"
    R"("regions":{"dilation":20.0,"blur":40.0,"bitmap":256,"edgeAlpha":0.2,"enabled":true},)"
    R"("physics":{"chargeStrength":-240.0,"linkStrength":1.0,"linkDistance":40.0,"gravity":0.12,"clusterPull":0.15,)"
    R"("velocityDecay":0.4,"depthMode":"radial","depthStrength":0.8,"depthSpacing":60.0,"depthBaseRadius":220.0}})";

TEST_F(GraphRoutes, RenderSettingsAreNullUntilSavedAndThenWhatWasStored) {
  EXPECT_EQ(call("GET", "/api/graph/render-settings").body_text(), R"({"settings":null})");
  const auto put = call("PUT", "/api/graph/render-settings", "{}");
  ASSERT_EQ(put.status, 200) << put.body_text();
  EXPECT_EQ(json_of(put)["settings"], Json::parse(kDefaultSettings));
  EXPECT_EQ(call("GET", "/api/graph/render-settings").body_text(), put.body_text());
  const std::string file = read_file(graph_file("render-settings.json"));
  EXPECT_THAT(file, ::testing::StartsWith("{\n  \"units\": \"screen\",\n  \"layoutRev\": 2,\n"));
  EXPECT_THAT(file, ::testing::EndsWith("}\n"));
  write_graph("render-settings.json", "{not json");
  EXPECT_EQ(call("GET", "/api/graph/render-settings").body_text(), R"({"settings":null})");
  write_graph("render-settings.json", R"(["a stored array"])");
  EXPECT_EQ(json_of(call("GET", "/api/graph/render-settings"))["settings"], Json::parse(kDefaultSettings));
}

TEST_F(GraphRoutes, RenderSettingsTable) {
  struct Case {
    const char* what;
    std::string body;
    Json want;  // the members expected to differ from the defaults, by JSON pointer
  };
  const Case cases[] = {
      {"snapped to the nearest", R"({"units":"screen","nodeSize":1.8})", {{"/nodeSize", 2.0}}},
      {"a tie takes the smaller", R"({"units":"screen","nodeSize":1.75})", {{"/nodeSize", 1.5}}},
      {"sizes need screen units", R"({"nodeSize":5,"clusterLabelSize":23})", {{"/clusterLabelSize", 24.0}}},
      {"sizes in other units", R"({"units":"world","edgeWidth":3,"labelSize":8})", Json::object()},
      {"depth needs layout revision 2", R"({"layoutRev":1,"physics":{"depthMode":"vertical","depthSpacing":500}})",
       Json::object()},
      {"depth with revision 2", R"({"layoutRev":2,"physics":{"depthMode":"vertical","depthSpacing":500}})",
       {{"/physics/depthMode", "vertical"}, {"/physics/depthSpacing", 200.0}}},
      {"a fractional revision 2.0 does not count", R"({"layoutRev":2.0,"physics":{"depthMode":"off"}})", Json::object()},
      {"unknown depth mode", R"({"layoutRev":2,"physics":{"depthMode":"spiral"}})", Json::object()},
      {"forces clamped", R"({"physics":{"chargeStrength":0,"velocityDecay":1,"gravity":-2}})",
       {{"/physics/chargeStrength", -10.0}, {"/physics/velocityDecay", 0.95}, {"/physics/gravity", 0.0}}},
      {"strong charge clamped", R"({"physics":{"chargeStrength":-5000}})", {{"/physics/chargeStrength", -1000.0}}},
      {"bitmap tie and alpha above the list", R"({"regions":{"bitmap":384,"edgeAlpha":1,"enabled":false}})",
       {{"/regions/edgeAlpha", 0.9}, {"/regions/enabled", false}}},
      {"regions given as text", R"({"regions":"big","clusterLabels":false})", {{"/clusterLabels", false}}},
      {"booleans only from booleans", R"({"clusterLabels":0,"regions":{"enabled":"no"}})", Json::object()},
      {"numbers only from numbers", R"({"units":"screen","nodeSize":"6","physics":{"linkStrength":null}})",
       Json::object()},
      {"an array body", R"([1,2,3])", Json::object()},
      {"unknown keys dropped", R"({"extra":1,"physics":{"spin":2}})", Json::object()},
  };
  const Json defaults = Json::parse(kDefaultSettings);
  for (const Case& c : cases) {
    Json want = defaults;
    for (const auto& [pointer, value] : c.want.items()) want[nlohmann::ordered_json::json_pointer(pointer)] = value;
    const auto r = call("PUT", "/api/graph/render-settings", c.body);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body_text();
    EXPECT_EQ(json_of(r)["settings"], want) << c.what;
    EXPECT_EQ(Json::parse(read_file(graph_file("render-settings.json"))), want) << c.what;
  }
}

TEST_F(GraphRoutes, RenderSettingsRefusals) {
  const auto plain = call("PUT", "/api/graph/render-settings", "{}", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body_text(), "Expected request with `Content-Type: application/json`");
  const auto broken = call("PUT", "/api/graph/render-settings", "{\"units\":");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body_text(), ::testing::StartsWith("Failed to parse the request body as JSON: "));
  EXPECT_FALSE(fs::exists(graph_file("render-settings.json")));

  fs::create_directories(graph_file("render-settings.json"));  // a folder where the file goes
  const auto failed = call("PUT", "/api/graph/render-settings", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body_text(), ::testing::StartsWith(R"({"error":"your input could not be saved: I/O error: )"));
}

}  // namespace
}  // namespace corvanel::api
