// End-to-end: the real server on a disk whose flushes fail, made by the preloaded flush fault
// library (tests/support/flush_faults.h), switched on once the chat is set up. With the folders'
// flushes failing (the files' working), and with the files' flushes failing, an answer of
// failure leaves the old state in effect and an answer of success shows the change: a settings
// save, a rename, a message, a new chat, an upload, a chat's deletion and a cram sheet's
// deletion. A change that took effect before its folder's flush failed is answered as applied,
// and the server says at warn that its durability is unknown. With the disk working again, the
// next message sends the model no message that was answered as not saved.
//
// And, with no fault, from the library's log of flushes: every removal that was answered has
// been flushed out of its folder when its answer comes.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/flush_faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace corvanel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kUnknownDurability = "a change is in effect but its folder could not be flushed";

bool succeeded(int status) { return status >= 200 && status < 300; }
bool succeeded(const HttpResponse& answer) { return succeeded(answer.status); }

// A server whose flushes under its data folder go through the library: failing as the test's
// parameter says ("folders" or "files") while the switch file exists, and logged.
class FlushFaults : public ServedChat, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::flush_faults_library())) << testing::flush_faults_library();
    // The library matches the paths the kernel names, so a link on the way must be resolved.
    server_env = testing::flush_fault_env({.fail = GetParam(),
                                           .under = fs::weakly_canonical(data),
                                           .while_present = switch_file,
                                           .log = flush_log});
    ServedChat::SetUp();
  }

  void faults(bool on) {
    if (on) {
      testing::write_file(switch_file, "");
    } else {
      fs::remove(switch_file);
    }
  }

  // The answer against the state the server serves afterwards.
  void expect_told_as_it_is(const std::string& what, const HttpResponse& answer, bool in_effect) {
    if (succeeded(answer)) {
      EXPECT_TRUE(in_effect) << what << " answered " << answer.status << " but is not in effect";
    } else {
      EXPECT_FALSE(in_effect) << what << " answered " << answer.status << " " << answer.body << " but is in effect";
    }
  }

  Json chat_view(const std::string& id) { return Json::parse(call("GET", "/api/chats/" + id).body); }
  std::vector<std::string> listed_chats() {
    const Json list = Json::parse(call("GET", "/api/chats").body);
    std::vector<std::string> ids;
    for (const Json& row : list.at("chats")) ids.push_back(row.at("id"));
    return ids;
  }
  std::string new_chat() {
    auto made = call("POST", "/api/chats", Json::object());
    EXPECT_EQ(made.status, 200) << made.body;
    return succeeded(made) ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  }

  fs::path switch_file = dir.path() / "flush-faults-on";
  fs::path flush_log = dir.path() / "flushes.log";
};

TEST_P(FlushFaults, AnAnswerOfFailureLeavesTheOldStateAndOneOfSuccessTheNew) {
  // Made while the disk works: what the test deletes, and a sheet on the disk.
  const std::string doomed = new_chat();
  const std::string sheet = "cram_flushes";
  testing::write_file(data / "cram" / (sheet + ".json"), Json{{"id", sheet}, {"title", "Cells"}}.dump());
  ASSERT_EQ(call("GET", "/api/review/cram/" + sheet).status, 200);
  faults(true);
  std::map<std::string, int> answered;

  {
    const Json before = Json::parse(call("GET", "/api/settings").body)["settings"]["agent"];
    auto saved = use_fake_for_extraction();
    answered["settings"] = saved.status;
    expect_told_as_it_is("a settings save", saved, Json::parse(call("GET", "/api/settings").body)["settings"]["agent"] != before);
  }
  {
    auto renamed = call("PUT", "/api/chats/" + chat_id, Json{{"title", "Thermodynamics"}});
    answered["rename"] = renamed.status;
    expect_told_as_it_is("a rename", renamed, chat_view(chat_id)["title"] == "Thermodynamics");
  }
  const std::string lost_text = "Explain entropy while the disk fails";
  {
    model.push(reply({"Entropy counts arrangements."}));
    auto sent = send_text(lost_text);
    answered["message"] = sent.status;
    if (succeeded(sent)) (void)reply_once_the_turn_ends();
    expect_told_as_it_is("a message", sent, chat_view(chat_id).dump().find(lost_text) != std::string::npos);
  }
  {
    const auto before = listed_chats();
    auto made = call("POST", "/api/chats", Json::object());
    answered["new chat"] = made.status;
    expect_told_as_it_is("a new chat", made, listed_chats().size() == before.size() + 1);
  }
  {
    auto uploaded = http_request(server->port(),
                                 device_file_upload("/api/chats/" + chat_id + "/attachments", token, "file", "cells.md",
                                                    std::string(100 * 1024, 'c')),
                                 std::chrono::seconds(60))
                        .value_or(HttpResponse{});
    answered["upload"] = uploaded.status;
    expect_told_as_it_is("an upload", uploaded, !chat_view(chat_id)["attachments"].empty());
    std::error_code none;
    EXPECT_TRUE(fs::is_empty(data / "attachments" / ".staging", none) || !fs::exists(data / "attachments" / ".staging"));
  }
  {
    auto deleted = call("DELETE", "/api/chats/" + doomed + "?mode=preserve-graph");
    answered["deletion"] = deleted.status;
    expect_told_as_it_is("a chat's deletion", deleted, call("GET", "/api/chats/" + doomed).status == 404);
  }
  {
    auto deleted = call("DELETE", "/api/review/cram/" + sheet);
    answered["cram deletion"] = deleted.status;
    expect_told_as_it_is("a cram sheet's deletion", deleted, call("GET", "/api/review/cram/" + sheet).status == 404);
  }

  if (GetParam() == "folders") {
    // Each of these took effect before its folder's flush: applied, and said to be of unknown
    // durability. An upload's copies are flushed before they move, so it fails before.
    for (const char* change : {"settings", "rename", "message", "new chat", "deletion", "cram deletion"}) {
      EXPECT_TRUE(succeeded(answered[change])) << change << " answered " << answered[change];
    }
    EXPECT_EQ(answered["upload"], 500);
    EXPECT_THAT(server->child().stderr_text() + server->child().stdout_text(), HasSubstr(kUnknownDurability));
    // The folders the upload made for its copies could not be flushed into theirs: taken back,
    // so that the next upload makes and flushes them instead of trusting them.
    EXPECT_FALSE(fs::exists(data / "attachments" / ".staging"));
  } else {
    // The files' own flushes come before any change: every write fails, and nothing changed.
    for (const char* change : {"settings", "rename", "message", "new chat", "upload"}) {
      EXPECT_EQ(answered[change], 500) << change;
    }
  }

  // The disk works again: the next message goes to the model without one told as not saved.
  faults(false);
  const auto sent_before = model.completions().size();
  auto again = reply_to("And now?", reply({"Now it works."}));
  ASSERT_TRUE(again);
  const auto requests = model.completions();
  ASSERT_GT(requests.size(), sent_before);
  if (!succeeded(answered["message"])) {
    EXPECT_THAT(requests.back().dump(), Not(HasSubstr(lost_text)));
  }
  auto uploaded = http_request(server->port(),
                               device_file_upload("/api/chats/" + chat_id + "/attachments", token, "file", "cells.md", "# Cells\n"),
                               std::chrono::seconds(60));
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200) << uploaded->body;
}

INSTANTIATE_TEST_SUITE_P(FailingFlushes, FlushFaults, ::testing::Values("folders", "files"),
                         [](const auto& info) { return info.param; });

// A revocation from the command line while the data folder's flushes fail ("folders": the
// removal is in the list but not known to be on the disk; "files": the list is not written)
// answers failure; retried on a working disk, as the failure says, it is told as done, and a
// third try knows no such device.
class RevocationRetry : public ::testing::TestWithParam<std::string> {};

TEST_P(RevocationRetry, ARevocationRetriedOnceTheDiskWorksIsToldAsDone) {
  ASSERT_TRUE(fs::exists(testing::flush_faults_library())) << testing::flush_faults_library();
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_FALSE(pair_device(data, "Tablet").empty());
  const std::vector<std::string> revoke = {"--data-dir", data.string(), "--revoke-device", "tablet"};

  Outcome failing = run(program("corvanel_serve"), revoke,
                        testing::flush_fault_env({.fail = GetParam(), .under = fs::weakly_canonical(data)}));
  EXPECT_EQ(failing.code, 1) << failing.out;
  EXPECT_THAT(failing.out, Not(HasSubstr("Revoked device")));

  Outcome again = run(program("corvanel_serve"), revoke);
  EXPECT_EQ(again.code, 0) << again.out;
  if (GetParam() == "folders") {
    EXPECT_EQ(again.out, "Device Tablet was revoked already; that is now on the disk. Its token no longer works.\n");
  } else {
    EXPECT_EQ(again.out, "Revoked device Tablet. Its token no longer works.\n");
  }
  Outcome listed = run(program("corvanel_serve"), {"--data-dir", data.string(), "--list-devices"});
  EXPECT_THAT(listed.out, Not(HasSubstr("Tablet")));

  Outcome third = run(program("corvanel_serve"), revoke);
  EXPECT_EQ(third.code, 1) << third.out;
  EXPECT_EQ(third.out, "no device named \"tablet\"\n");
}

INSTANTIATE_TEST_SUITE_P(FailingFlushes, RevocationRetry, ::testing::Values("folders", "files"),
                         [](const auto& info) { return info.param; });

// The same server with every flush working and logged.
class RemovalFlushes : public ServedChat {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::flush_faults_library())) << testing::flush_faults_library();
    server_env = testing::flush_fault_env({.under = fs::weakly_canonical(data), .log = flush_log});
    ServedChat::SetUp();
  }

  // The folder flushes logged since `from` (bytes of the log).
  std::vector<std::string> folders_flushed_since(std::size_t from) {
    std::vector<std::string> folders;
    const std::string log = testing::read_file(flush_log).substr(from);
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (auto kind = line.find(" folder "); kind != std::string::npos) folders.push_back(line.substr(kind + 8));
      at = end + 1;
    }
    return folders;
  }
  std::size_t log_size() {
    std::error_code none;
    return fs::exists(flush_log, none) ? static_cast<std::size_t>(fs::file_size(flush_log)) : 0;
  }

  fs::path flush_log = dir.path() / "flushes.log";
};

TEST_F(RemovalFlushes, EveryAnsweredRemovalIsFlushedOutOfItsFolderBeforeItsAnswer) {
  const fs::path root = fs::weakly_canonical(data);
  using ::testing::Contains;
  {
    const std::string sheet = "cram_logged";
    testing::write_file(data / "cram" / (sheet + ".json"), Json{{"id", sheet}, {"title", "Cells"}}.dump());
    const std::size_t from = log_size();
    ASSERT_EQ(call("DELETE", "/api/review/cram/" + sheet).status, 204);
    EXPECT_THAT(folders_flushed_since(from), Contains((root / "cram").string()));
  }
  {
    auto uploaded = http_request(server->port(),
                                 device_file_upload("/api/chats/" + chat_id + "/attachments", token, "file", "a.md", "# A\n"),
                                 std::chrono::seconds(60));
    ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "");
    const std::string id = Json::parse(uploaded->body)["attachments"][0]["id"];
    const std::size_t from = log_size();
    ASSERT_EQ(call("DELETE", "/api/chats/" + chat_id + "/attachments/" + id).status, 204);
    EXPECT_THAT(folders_flushed_since(from), Contains((root / "attachments" / chat_id).string()));
  }
  {
    const std::size_t from = log_size();
    ASSERT_EQ(call("DELETE", "/api/chats/" + chat_id + "?mode=preserve-graph").status, 200);
    const auto flushed = folders_flushed_since(from);
    EXPECT_THAT(flushed, Contains((root / "chats").string()));
    EXPECT_THAT(flushed, Contains((root / "attachments").string()));
  }
}

}  // namespace
}  // namespace corvanel::e2e
