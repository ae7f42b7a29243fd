#include "providers/connections/claude_cli_probe.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <stdlib.h>

namespace corvanel::providers::connections {
namespace {

namespace fs = std::filesystem;

fs::path probe_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string describe(const CliVersionCheck& check) {
  if (std::holds_alternative<CliNotInstalled>(check)) return "not installed";
  if (const auto* m = std::get_if<CliVersionMismatch>(&check)) return "mismatch " + m->version;
  if (const auto* f = std::get_if<CliVersionFailed>(&check)) return "failed " + f->text;
  return "pinned " + std::get<CliVersionPinned>(check).version;
}

TEST(ClaudeCliVersionProbe, Verdicts) {
  corvanel::testing::TempDir dir;
  struct Case {
    std::string name, body, pin, verdict;
  };
  const std::vector<Case> cases = {
      {"pinned", "echo '2.1.318 (Claude Code)'", "2.1.318", "pinned 2.1.318"},
      {"leading v and white space", "printf '\\n\\t v2.1.318\\n'", "2.1.318", "pinned 2.1.318"},
      {"other version", "echo 2.1.317-beta.1+b7", "2.1.318", "mismatch 2.1.317-beta.1+b7"},
      {"build differs", "echo 2.1.318+other", "2.1.318", "mismatch 2.1.318+other"},
      {"exit code", "echo 2.1.318; exit 3", "2.1.318", "failed version check exited exit code: 3"},
      {"no version", "echo Claude Code", "2.1.318", "failed version output did not parse"},
      {"silent", "true", "2.1.318", "failed version output did not parse"},
      {"pin not semver", "echo 2.1.318", "latest", "failed app pin is not a semver: latest"},
      // Standard error is not read.
      {"stderr only", "echo 2.1.318 >&2", "2.1.318", "failed version output did not parse"},
  };
  for (const auto& c : cases) {
    const fs::path program = probe_script(dir.path(), "p" + std::to_string(&c - cases.data()), c.body);
    EXPECT_EQ(describe(check_claude_cli_version(program, c.pin, {})), c.verdict) << c.name;
  }
  EXPECT_EQ(describe(check_claude_cli_version(dir / "missing", "2.1.318", {})), "not installed");
  EXPECT_EQ(describe(check_claude_cli_version(dir.path(), "2.1.318", {})), "not installed");
  std::ofstream(dir / "not-executable") << "#!/bin/sh\necho 2.1.318\n";
  EXPECT_TRUE(describe(check_claude_cli_version(dir / "not-executable", "2.1.318", {})).starts_with("failed could not run version check: "));
}

// The program sees the environment it is given, not the server's: a credential the server
// holds in its own environment never reaches it.
TEST(ClaudeCliVersionProbe, RunsWithTheGivenEnvironmentOnly) {
  corvanel::testing::TempDir dir;
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-from-the-server", 1);
  const fs::path program = probe_script(
      dir.path(), "env-check", R"([ -z "$ANTHROPIC_API_KEY" ] && [ "$PROBE_MARK" = given ] && echo 2.1.318)");
  EXPECT_EQ(describe(check_claude_cli_version(program, "2.1.318", {"PROBE_MARK=given"})), "pinned 2.1.318");
  EXPECT_EQ(describe(check_claude_cli_version(program, "2.1.318", {})), "failed version check exited exit code: 1");
  ::unsetenv("ANTHROPIC_API_KEY");
}

TEST(ClaudeCliVersionProbe, AProgramThatHangsIsKilledAtTheDeadline) {
  corvanel::testing::TempDir dir;
  // One keeps its output open, the other closes both its outputs first and then hangs.
  for (const std::string body : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    EXPECT_EQ(describe(check_claude_cli_version(probe_script(dir.path(), "hang", body), "2.1.318", {})),
              "failed version check timed out")
        << body;
  }
}

}  // namespace
}  // namespace corvanel::providers::connections
