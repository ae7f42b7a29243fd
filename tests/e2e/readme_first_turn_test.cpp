// End-to-end: the README's "A first turn with curl" block, run as written against the real
// server and a fake OpenAI-compatible endpoint, so that the lines a newcomer copies cannot
// drift from what works. Only the block's settings lines (port, data folder, endpoint, model,
// program path) are replaced by the test's own.
#include "e2e/chat_fixture.h"
#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The first ```sh block after the heading.
std::string readme_block(const std::string& readme, const std::string& heading) {
  const auto at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const auto open = readme.find("```sh\n", at);
  if (open == std::string::npos) return {};
  const auto body = open + 6;
  const auto close = readme.find("\n```", body);
  if (close == std::string::npos) return {};
  return readme.substr(body, close - body + 1);
}

// The block with each `NAME=...` line whose name is in `values` set to the given value.
std::string with_settings(const std::string& block, const std::map<std::string, std::string>& values,
                          std::vector<std::string>& replaced) {
  std::istringstream lines(block);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      if (auto found = values.find(line.substr(0, eq)); found != values.end()) {
        line = found->first + "='" + found->second + "'";
        replaced.push_back(found->first);
      }
    }
    out += line + "\n";
  }
  return out;
}

TEST(Readme, TheFirstTurnWithCurlRunsAsWritten) {
  const std::string block = readme_block(testing::read_file(CORVANEL_README_PATH), "## A first turn with curl");
  ASSERT_FALSE(block.empty()) << "no sh block under the heading in " << CORVANEL_README_PATH;

  testing::TempDir dir;
  const auto data = dir.path() / "data";
  FakeModelEndpoint model;
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stderr_text();

  // The reply waits a little, so that the stream the block opens after sending sees it.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer answer = reply({"Entropy ", "counts arrangements."});
  answer.gate = gate;
  model.push(std::move(answer));
  std::thread opener([gate] {
    std::this_thread::sleep_for(1500ms);
    gate->store(true);
  });

  std::vector<std::string> replaced;
  const std::string script =
      "set -euo pipefail\n" + with_settings(block,
                                            {{"PORT", std::to_string(server.port())},
                                             {"DATA", data.string()},
                                             {"BASE", model.base_url()},
                                             {"MODEL", kModel},
                                             {"SERVE", program("corvanel_serve").string()}},
                                            replaced);
  EXPECT_EQ(replaced.size(), 5u) << script;
  auto ran = run("/bin/bash", {"-c", script}, {}, 120s);
  opener.join();
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;

  // The stream shows the reply when it opened before the turn ended (the gate makes that
  // likely), else the settled turn; either way it ends with "done" and the reply is stored.
  EXPECT_THAT(ran.out, HasSubstr("event: done")) << ran.out;
  // The block ends by saying how the turn ended, whatever the stream saw of it.
  EXPECT_THAT(ran.out, HasSubstr("\"stopReason\":\"stop\"")) << ran.out;
  std::vector<std::filesystem::path> chats;
  for (const auto& entry : std::filesystem::directory_iterator(data / "chats")) {
    if (entry.path().extension() == ".json") chats.push_back(entry.path());
  }
  ASSERT_EQ(chats.size(), 1u);
  const auto messages = Json::parse(testing::read_file(chats[0]))["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["content"][0]["text"], "Entropy counts arrangements.");
  auto requests = model.completions();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], kModel);
  EXPECT_THAT(requests[0]["messages"].dump(), HasSubstr("What is entropy?"));
  // The window the block set is the model's: a chat this short is not summarised.
  EXPECT_TRUE(model.completions(ModelCaller::compaction).empty());
  const auto settings = Json::parse(testing::read_file(data / "settings.json"));
  EXPECT_EQ(settings["customProvider"]["overrides"][kModel]["context"], 32768) << settings.dump();
}

}  // namespace
}  // namespace corvanel::e2e
