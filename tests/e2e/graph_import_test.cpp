// End-to-end: notes uploaded with curl into the knowledge map of the real server. While the
// fake model holds the extractor's answer, the activity list and the graph status show the
// runs and node deletion is refused; a page-like event-stream client (the eventsource
// package) sees activity-changed when it aborts one run; the upload's answer has one row per
// file in upload order.
#include "e2e/app_events_peer.h"
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/pdf_files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotesStatement = "Mitochondria make most of the cell's ATP.";

FakeAnswer notes_submit() {
  const Json proposition = {{"id", "p1"}, {"name", "Mitochondria"}, {"statement", kNotesStatement},
                            {"aliases", Json::array()}};
  const Json arguments = {{"propositions", Json::array({proposition})}, {"chains", Json::array()}};
  return {200, testing::chat_completions_stream(
                   {.tool_calls = {{"call_submit", "submit", {arguments.dump()}}}, .stop = "tool_use"})};
}

FakeAnswer empty_audit() {
  const Json arguments = {{"links", Json::array()}};
  return {200, testing::chat_completions_stream(
                   {.tool_calls = {{"call_audit", "submit", {arguments.dump()}}}, .stop = "tool_use"})};
}

class NotesImportE2e : public ServedChat {
 protected:
  void SetUp() override {
    ServedChat::SetUp();
    if (HasFatalFailure()) return;
    auto agent = use_fake_for_extraction();
    ASSERT_EQ(agent.status, 200) << agent.body;
  }

  // Polls GET /api/activity until `n` extraction runs are extracting.
  std::optional<Json> wait_for_extracting(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto activity = call("GET", "/api/activity");
      if (activity.status == 200) {
        Json answer = Json::parse(activity.body);
        std::size_t extracting = 0;
        for (const auto& run : answer["extractions"]) extracting += run["phase"] == "extracting" ? 1 : 0;
        if (extracting == n) return answer;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(NotesImportE2e, UploadedNotesAreImportedWhileTheActivityListShowsThem) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_FAIL() << "curl is needed (scripts/deps installs it)";
  const bool peers = testing::node_peers_installed();

  // Both accepted files ask the extractor; their answers wait for the gate.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 2; ++i) {
    FakeAnswer held = notes_submit();
    held.gate = gate;
    model.push(ModelCaller::extractor, std::move(held));
  }
  model.push(ModelCaller::auditor, empty_audit());

  const auto files = dir.path() / "upload";
  testing::write_file(files / "cells.md", "# Cells\n\nMitochondria make most of the cell's ATP.\n");
  testing::write_file(files / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  testing::write_file(files / "empty.txt", "");
  testing::write_file(files / "paper.pdf", testing::minimal_pdf({"Ribosomes build proteins."}));
  testing::write_file(files / "scan.pdf", testing::minimal_pdf({""}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/graph/import";
  std::vector<std::string> args = {"-sS", "--max-time", "120", "-H", "Authorization: Bearer " + token};
  for (const char* name : {"cells.md", "pic.png", "empty.txt", "paper.pdf", "scan.pdf"}) {
    args.push_back("-F");
    args.push_back(std::string("files=@") + (files / name).string());
  }
  args.push_back(url);
  auto upload = std::async(std::launch::async, [args] { return run("/usr/bin/curl", args, {}, 150s); });

  // While the fake holds both answers: the two runs are listed, by their hashed source keys.
  auto activity = wait_for_extracting(2);
  ASSERT_TRUE(activity) << call("GET", "/api/activity").body;
  std::map<std::string, std::string> key_of;  // title -> source key
  for (const auto& run : (*activity)["extractions"]) {
    EXPECT_THAT(run["chatId"].get<std::string>(), ::testing::MatchesRegex("src_[0-9a-f]{16}"));
    key_of[run["title"].get<std::string>()] = run["chatId"].get<std::string>();
  }
  ASSERT_EQ(key_of.size(), 2u) << activity->dump();
  ASSERT_TRUE(key_of.contains("cells.md") && key_of.contains("paper.pdf")) << activity->dump();
  const Json status = Json::parse(call("GET", "/api/graph/status").body);
  EXPECT_EQ(status["runs"].size(), 2u) << status.dump();

  auto deletion = call("DELETE", "/api/graph/nodes/prop_any");
  EXPECT_EQ(deletion.status, 409);
  EXPECT_THAT(deletion.body, ::testing::HasSubstr("extraction_running"));

  // Abort the Markdown file's run, as the page does, from an event-stream client.
  const Json abort = {{"kind", "extraction"}, {"id", key_of["cells.md"]}};
  if (peers) {
    testing::TempDir peer_dir;
    AppEventsPeer events(server->port(), token, peer_dir.path(), {"activity-changed"});
    ASSERT_TRUE(events.wait_ready());
    auto aborted = call("POST", "/api/activity/abort", abort);
    EXPECT_EQ(aborted.status, 200) << aborted.body;
    EXPECT_TRUE(events.wait_for("activity-changed", 1));
    events.stop();
    EXPECT_TRUE(events.opened());
  } else {
    auto aborted = call("POST", "/api/activity/abort", abort);
    EXPECT_EQ(aborted.status, 200) << aborted.body;
  }
  gate->store(true);

  const Outcome done = upload.get();
  ASSERT_EQ(done.code, 0) << done.err;
  const Json rows = Json::parse(done.out)["results"];
  ASSERT_EQ(rows.size(), 5u) << done.out;
  std::vector<std::string> summary;
  for (const auto& row : rows) {
    summary.push_back(row["requestIndex"].dump() + " " + row["filePath"].get<std::string>() + " " +
                      row["outcome"].get<std::string>() + " " + row.value("code", ""));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{"0 cells.md aborted ", "1 pic.png failed unsupported_type",
                                               "2 empty.txt failed empty_file", "3 paper.pdf completed ",
                                               "4 scan.pdf failed pdf_no_text"}))
      << done.out;
  EXPECT_THAT(testing::read_file(data / "graph" / "nodes.jsonl"), ::testing::HasSubstr(kNotesStatement));
  // The runs left the registry: deletion is allowed again (the id names no node).
  EXPECT_EQ(call("DELETE", "/api/graph/nodes/prop_any").status, 404);
  // Both runs recorded their usage under their files' source keys.
  const Json costs = Json::parse(call("GET", "/api/graph/costs").body);
  std::set<std::string> sources;
  for (const auto& run : costs["recent"]) sources.insert(run["source"].get<std::string>());
  EXPECT_EQ(sources, (std::set<std::string>{key_of["cells.md"], key_of["paper.pdf"]})) << costs.dump();
  if (!peers) CORVANEL_SKIP_UNLESS_CI("npm peers not installed: the event-stream client was not run");
}

TEST_F(NotesImportE2e, CoverageExtractionAnswersBeforeItRuns) {
  auto started = call("POST", "/api/graph/coverage/extract", Json{{"chatId", " " + chat_id + " "}});
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body, R"({"started":true})");
}

}  // namespace
}  // namespace corvanel::e2e
