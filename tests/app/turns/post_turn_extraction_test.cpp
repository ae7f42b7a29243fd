/*
 * Runs the extraction step that follows a turn on real stores in a temporary directory and judges
 * it by its log output. Silence means the step decided not to run, the refusal line means it
 * tried, and an error line means the chat could not be loaded. The tests vary the chunk size, the
 * graph switch and the kind of session.
 */
#include "app/turns/post_turn_extraction.h"

#include "agents/extraction/part_run.h"
#include "agents/extraction/registry.h"
#include "base/async/runtime.h"
#include "store/graph/files.h"
#include "store/session/coverage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvanel::app::turns {
namespace {

using namespace corvanel::testing;
using corvanel::testing::kChat;

// No models are configured, so a run that starts ends at once in the extractor's refusal:
// the info line tells that the step decided to run.
class PostTurnExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails if a part is ever run. It captures nothing, so the coroutine does not depend on how
    // long the lambda object lives.
    agents::extraction::PartRunner no_parts =
        [](agents::extraction::ExtractionPart) -> boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> {
      co_return std::unexpected(std::string("no part runner in this test"));
    };
    // Settings are passed as a function reading the fixture's member, so a test can change them
    // after the registry is built.
    registry = agents::extraction::extraction_registry(
        std::make_shared<store::graph::GraphStore>(dir.path()), std::make_shared<store::session::ChatStore>(dir.path()),
        nullptr, [this] { return settings; }, nullptr, std::move(no_parts));
  }
  // A chat of two teaching replies; the uncovered tokens it holds.
  std::uint64_t store_chat(std::optional<std::string> kind = std::nullopt) {
    auto session = session_with({user("u1", "teach me"), assistant("a1", {text_block("Cells divide by mitosis.")}, "stop"),
                                 assistant("a2", {text_block("Mitosis has four phases.\nProphase is first.")}, "stop")},
                                kind);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the latter.
    EXPECT_TRUE(registry->chats->save_session(session));
    std::uint64_t total = 0;
    // Measured with an empty coverage list, so the whole chat counts as uncovered. Tests derive
    // their chunk size from this sum instead of fixing a number that depends on the token count.
    for (const auto& unit : store::session::messages_outside_coverage(session, std::vector<store::graph::CoverageRow>{})) {
      total += unit.tokens;
    }
    return total;
  }
  std::string run() {
    LogCapture log;
    // Blocks until the coroutine has finished, so the captured text is complete when it is
    // returned.
    runtime.block_on(run_post_turn_extraction(kChat, registry));
    return log.text();
  }

  // Declared first and so destroyed last, after the registry.
  base::Runtime runtime{2};
  TempDir dir;
  store::settings::SettingsView settings;
  agents::extraction::ExtractionRegistryPtr registry;
};

constexpr std::string_view kRefused = "corvanel_api::turns info extraction skipped honestly: ";

TEST_F(PostTurnExtraction, RunsOnceTheUncoveredProseReachesTheChunkSize) {
  const std::uint64_t tokens = store_chat();
  ASSERT_GT(tokens, 0u);
  // The limit is inclusive: with 20 uncovered tokens, a chunk size of 21 stays silent and 20 runs.
  settings.extraction_chunk_tokens = tokens + 1;
  EXPECT_EQ(run(), "");
  settings.extraction_chunk_tokens = tokens;
  const std::string logged = run();
  EXPECT_NE(logged.find(kRefused), std::string::npos) << logged;
  EXPECT_NE(logged.find("chat=chat_test code=models_not_configured"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("error"), std::string::npos) << logged;
}

TEST_F(PostTurnExtraction, DisabledMapAndPracticeSessionsNeverRun) {
  // The chat is exactly large enough to run, so the disabled graph is what stops it.
  settings.extraction_chunk_tokens = store_chat();
  settings.graph_enabled = false;
  EXPECT_EQ(run(), "");
  settings.graph_enabled = true;
  // Same messages with the graph on again, leaving the session kind as the only reason for
  // silence.
  store_chat("practice");
  EXPECT_EQ(run(), "");
}

// No chat is stored here. Unlike the missing models, which give an info line, this is logged as an
// error.
TEST_F(PostTurnExtraction, MissingChatIsAFailure) {
  const std::string logged = run();
  EXPECT_NE(logged.find("corvanel_api::turns error extraction failed chat=chat_test error=\"chat not found\""),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace corvanel::app::turns
