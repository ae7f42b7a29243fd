// The Claude Code status: refused while Connect Claude has not connected the program or its
// file is missing, else the four states from the installed program's "--version".
#include "app/settings/claude_code.h"

#include "base/async/runtime.h"
#include "providers/connections/connect_claude_state.h"
#include "store/paths.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::app::claude_code_tests {
namespace {

namespace connections = providers::connections;

struct ClaudeCodeFixture {
  ClaudeCodeFixture() { state = connections::new_connect_claude_state(rt.executor(), connections::claude_release_pins(), dir.path()); }

  void connect(bool connected) {
    state->update([connected](connections::ClaudeStatus& status) { status.connected = connected; });
  }
  // Made here: the fake program is written into an existing folder.
  std::filesystem::path version_folder() const {
    auto folder = store::cli_path(dir.path(), "2.1.318");
    std::filesystem::create_directories(folder);
    return folder;
  }
  std::expected<Json, Refusal> status() { return rt.block_on(claude_code_status(state)); }

  base::Runtime rt{2};
  corvanel::testing::TempDir dir;
  std::shared_ptr<connections::ConnectClaudeState> state;
};

void expect_not_connected(const std::expected<Json, Refusal>& answer, const char* what) {
  ASSERT_FALSE(answer) << what << ": " << answer->dump();
  EXPECT_EQ(answer.error().kind, RefusalKind::forbidden) << what;
  EXPECT_FALSE(answer.error().code) << what;
  EXPECT_EQ(answer.error().message, "the Claude integration is not connected \xE2\x80\x94 run Connect Claude first") << what;
}

TEST(ClaudeCodeStatus, RefusedUntilConnectedWithTheProgramInPlace) {
  ClaudeCodeFixture fx;
  corvanel::testing::FakeClaude fake(fx.version_folder());
  expect_not_connected(fx.status(), "installed but not connected");
  fx.connect(true);
  ASSERT_TRUE(fx.status());
  std::filesystem::remove_all(fx.version_folder());
  expect_not_connected(fx.status(), "connected, the version folder gone");
  expect_not_connected(fx.rt.block_on(claude_code_status(nullptr)), "no Connect Claude state");
  EXPECT_TRUE(fx.state->snapshot().connected);  // the route changes nothing
}

TEST(ClaudeCodeStatus, TheProgramsVersionAnswerGivesTheState) {
  struct Case {
    const char* what;
    std::string version_action;
    Json answer;
  };
  const auto answer = [](const char* state, Json version) {
    return Json{{"state", state}, {"version", std::move(version)}, {"minimumVersion", "2.1.318"}};
  };
  const Case cases[] = {
      {"the pinned version", "echo '2.1.318 (Claude Code)'; exit 0\n", answer("meets-minimum", "2.1.318")},
      {"a newer version", "echo '2.2.0 (Claude Code)'; exit 0\n", answer("update-required", "2.2.0")},
      {"an older version", "echo '2.1.3'; exit 0\n", answer("update-required", "2.1.3")},
      {"a pre-release of the pin", "echo '2.1.318-beta.1'; exit 0\n", answer("update-required", "2.1.318-beta.1")},
      {"a failing program", "echo '2.1.318'; exit 3\n", answer("version-unchecked", nullptr)},
      {"no version printed", "echo 'Claude Code'; exit 0\n", answer("version-unchecked", nullptr)},
      {"a program that hangs", "sleep 30\n", answer("version-unchecked", nullptr)},
  };
  ClaudeCodeFixture fx;
  fx.connect(true);
  corvanel::testing::FakeClaude fake(fx.version_folder());
  for (const Case& c : cases) {
    fake.set_version_action(c.version_action);
    auto status = fx.status();
    ASSERT_TRUE(status) << c.what << ": " << status.error().message;
    EXPECT_EQ(*status, c.answer) << c.what;
  }
}

}  // namespace
}  // namespace corvanel::app::claude_code_tests
