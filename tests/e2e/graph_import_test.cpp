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

#include <csignal>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotesStatement = "Mitochondria make most of the cell's ATP.";

FakeAnswer notes_submit() {
  const Json proposition = {{"id", "p1"}, {"name", "Mitochondria"}, {"statement", kNotesStatement},
                            {"aliases", Json::array()}};
  return submit_call(Json{{"propositions", Json::array({proposition})}, {"chains", Json::array()}});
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

// A long notes import, the model answering two new facts a part: as the map grows, each part's
// request to the extractor stays within a bound (what of the map it shows is bounded), and what
// the running import keeps for its listing stays bounded per part.
TEST_F(NotesImportE2e, ALongImportsRequestsAndWhatItKeepsStayBoundedAsTheMapGrows) {
  constexpr int kParts = 150;
  ASSERT_EQ(call("PUT", "/api/settings/graph", Json{{"extractionChunkTokens", 500}}).status, 200);
  auto facts = std::make_shared<std::atomic<int>>(0);
  auto two_new_facts = [facts](const Json&) {
    Json propositions = Json::array();
    for (int i = 0; i < 2; ++i) {
      const int n = ++*facts;
      const std::string name = "Fact " + std::to_string(n);
      propositions.push_back({{"id", "p" + std::to_string(i + 1)},
                              {"name", name},
                              {"statement", name + " holds: " + std::string(240, 'a' + n % 26) + "."},
                              {"aliases", Json::array()}});
    }
    const Json arguments = {{"propositions", propositions}, {"chains", Json::array()}};
    return testing::chat_completions_stream({.tool_calls = {{"call_submit", "submit", {arguments.dump()}}},
                                             .input_tokens = 1500,
                                             .output_tokens = 120,
                                             .stop = "tool_use"});
  };
  const std::string audit = testing::chat_completions_stream(
      {.tool_calls = {{"call_audit", "submit", {Json{{"links", Json::array()}}.dump()}}},
       .input_tokens = 900,
       .output_tokens = 40,
       .stop = "tool_use"});
  auto gate = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kParts; ++i) {
    FakeAnswer answer;
    answer.body_for = two_new_facts;
    if (i == kParts - 1) answer.gate = gate;  // the last part waits: the import is still listed
    model.push(ModelCaller::extractor, std::move(answer));
    model.push(ModelCaller::auditor, FakeAnswer{200, audit});
  }
  // Lines of 79 bytes weigh 20 tokens: 25 of them fill a part of 500.
  std::string notes;
  for (int part = 0; part < kParts; ++part) {
    for (int line = 0; line < 25; ++line) {
      const std::string head =
          "Part " + std::to_string(1000 + part).substr(1) + " line " + std::to_string(100 + line).substr(1) + " ";
      notes += head + std::string(79 - head.size(), 'x') + "\n";
    }
  }
  auto upload = std::async(std::launch::async, [&] {
    return http_request(server->port(), device_file_upload("/api/graph/import", token, "files", "long.md", notes),
                        std::chrono::seconds(120));
  });

  const auto end = std::chrono::steady_clock::now() + 90s;
  while (model.completions(ModelCaller::extractor).size() < kParts && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  const auto requests = model.completions(ModelCaller::extractor);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kParts));
  const std::size_t first = requests.front().dump().size();
  const std::size_t last = requests.back().dump().size();
  EXPECT_LT(last, first + 24 * 1024) << "the request grew with the map: " << first << " -> " << last;

  // Each part's run as the graph status lists it, with the batch's usage so far.
  auto status = call("GET", "/api/graph/status");
  ASSERT_EQ(status.status, 200);
  const Json runs = Json::parse(status.body)["runs"];
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kParts));
  std::size_t largest = 0;
  for (const auto& run : runs) largest = std::max(largest, run.dump().size());
  EXPECT_LT(largest, 4096u) << "a part keeps more the longer the import runs";

  gate->store(true);
  auto done = upload.get();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  const Json row = Json::parse(done->body)["results"][0];
  EXPECT_EQ(row["outcome"], "completed") << done->body;
  EXPECT_EQ(row["stats"]["nodesAppended"], 2 * kParts) << done->body;
}

TEST_F(NotesImportE2e, CoverageExtractionAnswersBeforeItRuns) {
  auto started = call("POST", "/api/graph/coverage/extract", Json{{"chatId", " " + chat_id + " "}});
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body, R"({"started":true})");
}

// sources.json as stored: source id -> entry.
Json stored_sources(const std::filesystem::path& data) {
  const auto path = data / "graph" / "sources.json";
  return std::filesystem::exists(path) ? Json::parse(testing::read_file(path)) : Json::object();
}

// The one attachment made of a notes file uploaded to the chat: its id.
std::string upload_note(std::uint16_t port, const std::string& token, const std::string& chat_id,
                        const std::string& name, const std::string& content) {
  const std::string boundary = "e2eN0tes";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: text/markdown\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  HttpRequest request{"POST", "/api/chats/" + chat_id + "/attachments", {}, body};
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto made = http_request(port, request, 20s);
  EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  if (!made || made->status != 200) return "";
  return Json::parse(made->body)["attachments"][0]["id"].get<std::string>();
}

TEST_F(NotesImportE2e, QueuedAttachmentImportsAKillCutShortStayListedUnfinishedUntilOneCompletes) {
  // Four notes sent for the notes: three imports hold the extractor (three run at a time), the
  // fourth waits for its turn when the server is killed.
  const std::vector<std::string> names = {"a.md", "b.md", "c.md", "d.md"};
  Json choices = Json::array();
  for (const std::string& name : names) {
    const std::string id = upload_note(server->port(), token, chat_id, name, "# " + name + "\n\n" + kNotesStatement + "\n");
    ASSERT_FALSE(id.empty());
    choices.push_back({{"id", id}, {"importToNotes", true}});
  }
  auto never = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 3; ++i) {  // the fourth import asks nothing before the kill
    FakeAnswer held = notes_submit();
    held.gate = never;
    model.push(ModelCaller::extractor, std::move(held));
  }
  model.push(reply({"Noted."}));
  auto sent = call("POST", "/api/chat", Json{{"chatId", chat_id}, {"input", text_input("My notes")}, {"attachments", choices}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_EQ(Json::parse(sent.body)["imports"].size(), names.size()) << sent.body;
  ASSERT_TRUE(wait_for_extracting(3)) << call("GET", "/api/activity").body;
  // A run shows "extracting" before its request reaches the model: the kill waits until the
  // three held answers are taken, or the restarted server's import would take one left over
  // and wait for it for ever. The turn's reply too, so the next turn takes its own.
  ASSERT_TRUE(model.wait_for_completions(ModelCaller::extractor, 3, 30s))
      << model.completions(ModelCaller::extractor).size();
  ASSERT_TRUE(model.wait_for_completions(1, 30s));

  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(kExitLimit);
  server.emplace(data, "corvanel_serve", std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();

  // Every queued file is listed, and its entry says its import did not finish.
  const Json sources = stored_sources(data);
  std::map<std::string, std::string> key_of;  // file path -> source key
  for (const auto& [key, entry] : sources.items()) {
    EXPECT_EQ(entry.value("unfinished", false), true) << sources.dump();
    EXPECT_FALSE(entry.contains("extractions")) << sources.dump();
    key_of[entry["filePath"].get<std::string>()] = key;
  }
  ASSERT_EQ(key_of.size(), names.size()) << sources.dump();
  for (const std::string& name : names) EXPECT_TRUE(key_of.contains(name)) << name;
  auto view = call("GET", "/api/graph");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Json::parse(view.body)["fileSources"].size(), names.size()) << view.body;

  // Imported again, the file's entry no longer says so; the others still do.
  model.push(ModelCaller::extractor, notes_submit());
  model.push(ModelCaller::auditor, empty_audit());
  model.push(reply({"Noted again."}));
  const std::string again = upload_note(server->port(), token, chat_id, "a.md", std::string("# a\n\n") + kNotesStatement + "\n");
  ASSERT_FALSE(again.empty());
  auto resent = call("POST", "/api/chat",
                     Json{{"chatId", chat_id}, {"input", text_input("Once more")},
                          {"attachments", Json::array({Json{{"id", again}, {"importToNotes", true}}})}});
  ASSERT_EQ(resent.status, 200) << resent.body;
  const std::string key = key_of["a.md"];
  Json entry;
  for (int i = 0; i < 1500; ++i) {
    entry = stored_sources(data)[key];
    if (entry.contains("extractions")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(entry.contains("extractions")) << entry.dump();
  EXPECT_FALSE(entry.contains("unfinished")) << entry.dump();
  for (const std::string other : {"b.md", "c.md", "d.md"}) {
    EXPECT_EQ(stored_sources(data)[key_of[other]].value("unfinished", false), true) << other;
  }
}

}  // namespace
}  // namespace corvanel::e2e
