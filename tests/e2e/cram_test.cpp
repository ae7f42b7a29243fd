// End-to-end: cram sheets over the real server, written by the learner's fake endpoint. The
// build's refusals in their order, the retry after an over-long answer and the cut to the word
// cap, the failure that reports what the calls used, then list, read, drill (a miss demotes its
// proposition in review.json, once) and delete. The stored pages are read by cmark-gfm, the
// change events by the `eventsource` package, and the title's local date is checked against
// Python's zoneinfo in the server's time zone.
#include "e2e/app_events_peer.h"
#include "e2e/chat_fixture.h"
#include "base/ids.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kCramNodes =
    R"({"id":"n_a","name":"Glycolysis","statement":"Glucose splits into two pyruvate.","aliases":[],"createdAt":"2026-01-05T10:00:00.000Z","provenance":[{"chatId":"c1","messageId":"m1"}],"discipline":"biology"}
{"id":"n_b","name":"ATP yield","statement":"Glycolysis nets two ATP.","aliases":[],"createdAt":"2026-01-05T10:00:00.000Z","provenance":[{"chatId":"c1","messageId":"m1"}],"discipline":"biology"}
{"id":"n_c","name":"Pyruvate fate","statement":"Pyruvate enters the mitochondrion.","aliases":[],"createdAt":"2026-01-05T10:00:00.000Z","provenance":[{"chatId":"c1","messageId":"m2"}],"discipline":"biology"}
)";
constexpr const char* kCramChains =
    R"({"id":"ch_1","premises":["n_a","n_b"],"conclusion":"n_c","provenance":[{"chatId":"c1","messageId":"m2"}]}
)";

// A section of `lines` bullets of 21 words each.
std::string long_markdown(int lines) {
  std::string markdown;
  for (int i = 0; i < lines; ++i) {
    if (i > 0) markdown += "\n";
    markdown += "- l" + std::to_string(i) + " b c d e f g h i j k l m n o p q r s t";
  }
  return markdown;
}

Json cram_answer(Json sections) {
  return Json{{"sections", std::move(sections)},
              {"drill", Json::array({{{"nodeId", "n_a"}, {"prompt", "What does glucose split into?"}, {"answer", "Two pyruvate"}},
                                     {{"nodeId", "n_b"}, {"prompt", "Net ATP?"}, {"answer", "Two"}},
                                     {{"nodeId", "n_x"}, {"prompt", "Not offered"}, {"answer", "Skipped"}}})}};
}

// 1 + 399 + 2 + 3 = 405 words.
std::string over_cap_answer() {
  Json sections = Json::array({{{"heading", "Core"}, {"markdown", long_markdown(19)}, {"nodeIds", {"n_a", "n_b"}}},
                               {{"heading", "Watch out"}, {"markdown", "- careful here"}, {"nodeIds", {"n_c"}}}});
  return "Here is the sheet:\n```json\n" + cram_answer(std::move(sections)).dump() + "\n```";
}

std::string short_answer() {
  Json sections = Json::array({{{"heading", "## Energy"}, {"markdown", "- **Glycolysis**: glucose → 2 pyruvate\n- Net 2 ATP"}, {"nodeIds", {"n_a", "n_b"}}},
                               {{"heading", "Next steps"}, {"markdown", "- Pyruvate enters the mitochondrion"}, {"nodeIds", {"n_c", "n_x"}}}});
  return cram_answer(std::move(sections)).dump();
}

// The standard output of a command run through the shell, or nothing when it did not run.
std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The level and text of every heading of the page, as cmark-gfm parses it.
std::vector<std::pair<int, std::string>> cmark_headings(const std::string& markdown) {
  testing::TempDir dir;
  testing::write_file(dir / "page.md", markdown);
  auto xml = shell_output("cmark-gfm -t xml '" + (dir / "page.md").string() + "'");
  EXPECT_TRUE(xml) << "cmark-gfm did not run";
  std::vector<std::pair<int, std::string>> headings;
  if (!xml) return headings;
  const std::string heading = R"re(<heading level="(\d)">\s*<text xml:space="preserve">([^<]*)</text>\s*</heading>)re";
  for (const auto& found : corvanel::testing::search_all(*xml, heading)) headings.emplace_back(std::stoi(found[1]), found[2]);
  return headings;
}

// "Mon D" of the instant in the zone, as Python's zoneinfo gives it.
std::string zoneinfo_short_date(const std::string& iso, const std::string& zone) {
  const std::string script = "import datetime, zoneinfo; t = datetime.datetime.fromisoformat('" +
                             iso.substr(0, iso.size() - 1) + "+00:00').astimezone(zoneinfo.ZoneInfo('" + zone +
                             "')); print(t.strftime('%b') + ' ' + str(t.day), end='')";
  return shell_output("python3 -c \"" + script + "\"").value_or("(python3 failed)");
}

class ServedCram : public ServedChat {
 protected:
  void SetUp() override {
    server_env["TZ"] = "America/Santiago";
    ServedChat::SetUp();
  }
  HttpResponse build(Json body) { return call("POST", "/api/review/cram", std::move(body)); }
  void write_graph() {
    testing::write_file(data / "graph" / "nodes.jsonl", kCramNodes);
    testing::write_file(data / "graph" / "chains.jsonl", kCramChains);
  }
  void use_fake_model() {
    auto strong = call("PUT", "/api/settings/models", Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}}});
    ASSERT_EQ(strong.status, 200) << strong.body;
  }
  Json review_doc() { return Json::parse(testing::read_file(data / "review.json")); }
};

TEST_F(ServedCram, BuildLadderThenListReadDrillAndDelete) {
  // Requests the route cannot take, before anything is read.
  auto bad_minutes = build(Json{{"minutes", 7}});
  EXPECT_EQ(bad_minutes.status, 400);
  EXPECT_EQ(bad_minutes.body, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})");
  HttpRequest raw{"POST", "/api/review/cram", {{"Authorization", "Bearer " + token}}, "{oops"};
  auto garbled = http_request(server->port(), raw, 20s);
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 400);
  EXPECT_EQ(garbled->body, R"({"error":"the body must be JSON"})");
  auto blank_exam = build(Json{{"examId", "  "}});
  EXPECT_EQ(blank_exam.body, R"({"error":"examId must be a string when given"})");
  auto unknown_exam = build(Json{{"examId", "exam_nope"}});
  EXPECT_EQ(unknown_exam.status, 404);
  EXPECT_EQ(unknown_exam.body, R"({"error":"unknown exam","code":"not_found"})");

  // No facts yet and no model: the empty scope is what the learner hears.
  auto cleared = call("PUT", "/api/settings/models", Json::object());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // No body at all asks for the defaults: a 10-minute sheet over the whole (empty) map.
  auto nothing = call("POST", "/api/review/cram");
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.body, R"({"error":"there are no facts in this scope to cram yet","code":"nothing_to_cram"})");
  write_graph();
  auto no_model = build(Json::object());
  EXPECT_EQ(no_model.status, 503) << no_model.body;
  EXPECT_EQ(Json::parse(no_model.body)["code"], "models_not_configured");
  use_fake_model();
  EXPECT_TRUE(model.completions(ModelCaller::cram_writer).empty());

  // Over the cap twice: one retry, then the second answer is cut to 300 words and stored.
  model.push(ModelCaller::cram_writer, reply({over_cap_answer()}));
  model.push(ModelCaller::cram_writer, reply({over_cap_answer()}));
  auto trimmed = build(Json{{"minutes", 5}});
  ASSERT_EQ(trimmed.status, 201) << trimmed.body;
  const auto calls = model.completions(ModelCaller::cram_writer);
  ASSERT_EQ(calls.size(), 2u);
  const Json& retry = calls[1]["messages"];
  ASSERT_GE(retry.size(), 3u);
  EXPECT_EQ(retry[retry.size() - 2]["role"], "assistant");
  EXPECT_THAT(retry[retry.size() - 2].dump(), HasSubstr("Here is the sheet:"));
  EXPECT_EQ(retry.back()["role"], "user");
  EXPECT_THAT(retry.back().dump(), HasSubstr("That sheet is 405 words; the limit is 300. Shorten it to fit"));
  const Json first = Json::parse(trimmed.body);
  EXPECT_EQ(first["minutes"], 5);
  EXPECT_EQ(first["examId"], nullptr);
  EXPECT_EQ(first["sections"], Json::parse(R"([{"heading":"Core","nodeIds":["n_a","n_b"]},{"heading":"Watch out","nodeIds":["n_c"]}])"));
  EXPECT_EQ(first["usage"], Json::parse(R"({"inputTokens":24,"outputTokens":10,"costUsd":null})"));
  EXPECT_THAT(first["sheetMarkdown"].get<std::string>(), HasSubstr("- l13 "));
  EXPECT_THAT(first["sheetMarkdown"].get<std::string>(), ::testing::Not(HasSubstr("- l14 ")));
  EXPECT_EQ(first["drill"].size(), 2u);
  EXPECT_FALSE(first.contains("drillResults"));

  // Two answers that do not read: 502 with what the calls used; nothing stored.
  model.push(ModelCaller::cram_writer, reply({"I cannot write that."}));
  model.push(ModelCaller::cram_writer, reply({"{\"sections\": []}"}));
  auto failed = build(Json::object());
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body,
            R"({"error":"the cram sheet could not be written: the model did not return a usable cram sheet","code":"cram_failed","usage":{"inputTokens":24,"outputTokens":10,"costUsd":null}})");

  // A good first answer is stored after one call.
  model.push(ModelCaller::cram_writer, reply({short_answer()}));
  auto built = build(Json{{"minutes", 10}});
  ASSERT_EQ(built.status, 201) << built.body;
  EXPECT_EQ(model.completions(ModelCaller::cram_writer).size(), 5u);
  const Json sheet = Json::parse(built.body);
  const std::string id = sheet["id"];
  EXPECT_TRUE(id.starts_with("cram_")) << id;
  EXPECT_EQ(sheet["title"], "Cram sheet — " + zoneinfo_short_date(sheet["createdAt"], "America/Santiago"));
  EXPECT_EQ(sheet["sections"][1]["nodeIds"], Json::array({"n_c"}));
  EXPECT_EQ(sheet["drill"], Json::parse(R"([{"id":"d1","nodeId":"n_a","prompt":"What does glucose split into?","answer":"Two pyruvate"},{"id":"d2","nodeId":"n_b","prompt":"Net ATP?","answer":"Two"}])"));
  EXPECT_THAT(sheet["sourceNodeIds"], ::testing::UnorderedElementsAre("n_a", "n_b", "n_c"));

  // List, newest first, and read one.
  auto listed = call("GET", "/api/review/cram");
  ASSERT_EQ(listed.status, 200);
  const Json sheets = Json::parse(listed.body)["sheets"];
  ASSERT_EQ(sheets.size(), 2u);
  for (const auto& row : sheets) {
    EXPECT_FALSE(row.contains("sheetMarkdown"));
    EXPECT_FALSE(row.contains("drill"));
  }
  auto read = call("GET", "/api/review/cram/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Json::parse(read.body), sheet);
  EXPECT_EQ(call("GET", "/api/review/cram/a.b").status, 404);
  EXPECT_EQ(call("GET", "/api/review/cram/cram_missing").body, R"({"error":"unknown cram sheet","code":"not_found"})");

  // Every stored page: the title as the one level-1 heading, then the sections in order.
  for (const auto& row : sheets) {
    const Json stored = Json::parse(testing::read_file(data / "cram" / (row["id"].get<std::string>() + ".json")));
    std::vector<std::pair<int, std::string>> expected{{1, stored["title"].get<std::string>()}};
    for (const auto& section : stored["sections"]) expected.emplace_back(2, section["heading"].get<std::string>());
    EXPECT_EQ(cmark_headings(stored["sheetMarkdown"]), expected) << stored["sheetMarkdown"];
  }

  // Drill: the miss demotes its proposition, the hit changes nothing, the unknown id is skipped.
  const Json before = review_doc();
  const Json results = {{"results", Json::array({{{"drillId", "d1"}, {"gotIt", false}},
                                                 {{"drillId", "d2"}, {"gotIt", true}},
                                                 {{"drillId", "d9"}, {"gotIt", false}},
                                                 {{"drillId", "d1"}, {"gotIt", true}}})}};
  auto drilled = call("POST", "/api/review/cram/" + id + "/drill", results);
  ASSERT_EQ(drilled.status, 200) << drilled.body;
  EXPECT_EQ(drilled.body, R"({"demoted":1})");
  const Json after = review_doc();
  const Json& demoted = after["nodes"]["n_a"];
  EXPECT_EQ(demoted["strength"], 1);
  ASSERT_EQ(demoted["history"].size(), 1u);
  EXPECT_EQ(demoted["history"][0]["key"], "cram:" + id + ":d1");
  EXPECT_EQ(demoted["history"][0]["grade"], "miss");
  const auto at = base::parse_iso_timestamp_ms(demoted["history"][0]["at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(base::parse_iso_timestamp_ms(demoted["nextDue"].get<std::string>()), *at + 86'400'000);
  EXPECT_EQ(after["nodes"]["n_b"], before["nodes"]["n_b"]);
  const Json stored = Json::parse(testing::read_file(data / "cram" / (id + ".json")));
  EXPECT_EQ(stored["drillResults"], Json::parse(R"({"d1":false,"d2":true})"));

  // A repeat demotes nothing and writes nothing.
  const std::string review_bytes = testing::read_file(data / "review.json");
  auto again = call("POST", "/api/review/cram/" + id + "/drill", results);
  EXPECT_EQ(again.body, R"({"demoted":0})");
  EXPECT_EQ(testing::read_file(data / "review.json"), review_bytes);
  auto bad_results = call("POST", "/api/review/cram/" + id + "/drill", Json{{"results", {{{"drillId", "d1"}, {"gotIt", "no"}}}}});
  EXPECT_EQ(bad_results.body, R"({"error":"results must be a list of {drillId: string, gotIt: boolean}"})");
  EXPECT_EQ(call("POST", "/api/review/cram/cram_missing/drill", Json{{"results", Json::array()}}).status, 404);

  // Delete: once, then not found.
  EXPECT_EQ(call("DELETE", "/api/review/cram/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/review/cram/" + id).body, R"({"error":"unknown cram sheet","code":"not_found"})");
  EXPECT_EQ(Json::parse(call("GET", "/api/review/cram").body)["sheets"].size(), 1u);
}

// How many review-changed rows the peer has logged so far.
TEST_F(ServedCram, ChangeEventsReachABrowserEventSource) {
  if (!testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("the npm peers are not installed (scripts/deps)");
  write_graph();
  testing::TempDir peer_dir;
  AppEventsPeer events(server->port(), token, peer_dir.path(), {"review-changed"});
  ASSERT_TRUE(events.wait_ready());

  // The build: review.json is created by its seeding, then the sheet is stored.
  model.push(ModelCaller::cram_writer, reply({short_answer()}));
  auto built = build(Json::object());
  ASSERT_EQ(built.status, 201) << built.body;
  EXPECT_TRUE(events.wait_for("review-changed", 2));
  const std::string id = Json::parse(built.body)["id"];
  auto drilled = call("POST", "/api/review/cram/" + id + "/drill", Json{{"results", {{{"drillId", "d1"}, {"gotIt", false}}}}});
  EXPECT_EQ(drilled.body, R"({"demoted":1})");
  EXPECT_TRUE(events.wait_for("review-changed", 3));
  EXPECT_EQ(call("DELETE", "/api/review/cram/" + id).status, 204);
  EXPECT_TRUE(events.wait_for("review-changed", 4));

  const auto seen = events.stop();
  EXPECT_EQ(seen.size(), 4u) << Json(seen).dump();
  for (const auto& event : seen) {
    EXPECT_EQ(event["name"], "review-changed");
    EXPECT_EQ(event["data"], Json::object());
  }
}

}  // namespace
}  // namespace corvanel::e2e
