#include "bridge/launch_spec.h"
#include "bridge/config.h"
#include "bridge/errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace corvanel::bridge {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(BridgeConfig, PointsIntoTheDataFolderAtThePinnedVersion) {
  const BridgeConfig config = bridge_config("/data", "2.1.318");
  EXPECT_EQ(config.cli_program, std::filesystem::path("/data/cli/2.1.318/claude"));
  EXPECT_EQ(config.config_dir, std::filesystem::path("/data/claude-config"));
  EXPECT_EQ(config.mcp_server_name, "corvanel");
  EXPECT_EQ(config.tool_call_wait, std::chrono::seconds(30));
  EXPECT_EQ(config.initialize_wait, std::chrono::seconds(5));
  EXPECT_EQ(config.reuse_capacity, 4u);
  EXPECT_EQ(config.reuse_idle, std::chrono::seconds(600));
  EXPECT_TRUE(config.extra_environment.empty());
}

TEST(BridgeErrors, ReadExactlyAsTheLearnerSeesThem) {
  const std::pair<BridgeError, std::string> cases[] = {
      {BridgeError::cli_not_found("/x/claude"), "CLI not found at /x/claude"},
      {BridgeError::cli_start_failed("boom"), "CLI failed to start: boom"},
      {BridgeError::update_required("2.0.0", "2.1.318"), "Claude CLI update required: found 2.0.0, Corvanel pins 2.1.318"},
      {BridgeError::version_unchecked("why"),
       "Claude CLI version could not be checked \u2014 check the installation (why)"},
      {BridgeError::not_signed_in(), "not signed in to Claude \u2014 connect Claude in Corvanel's settings"},
      {BridgeError::malformed_stream(), "malformed stream output"},
      {BridgeError::cli_exited("-3"), "CLI exited unexpectedly (exit -3)"},
      {BridgeError::aborted(), "request was aborted"},
      {BridgeError::tool_batch_failed({ToolBatchErrorKind::undeclared_tool, "rm"}), "undeclared tool: rm"},
      {BridgeError::cli_failed("model refused"), "CLI failed: model refused"},
      {BridgeError::incomplete_delivery(3, 1),
       "the Claude CLI did not deliver all 3 tool calls of its batch (1 arrived) \u2014 retry the turn"},
      {BridgeError::setup_failed("turn files: x"), "turn setup failed: turn files: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_EQ((ToolBatchError{ToolBatchErrorKind::unsupported_native_tool, "Bash"}).text(),
            "unsupported native tool call: Bash");
}

TEST(CliArgs, FollowTheFixedOrderWithOptionalPartsLeftOut) {
  BridgeConfig config = bridge_config("/d", "1.0.0");
  TurnFiles files;
  files.mcp_config = "/t/mcp.json";
  const std::vector<std::string> bare = build_cli_args(config, files, {}, "sonnet", std::nullopt);
  const std::vector<std::string> expected = {
      "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
      "--include-partial-messages", "--mcp-config", "/t/mcp.json", "--strict-mcp-config", "--tools", "",
      "--setting-sources", "", "--settings", R"({"disableAllHooks":true})", "--disable-slash-commands",
      "--permission-prompts", "none", "--no-session-persistence", "--model", "sonnet", "--effort", "medium"};
  EXPECT_EQ(bare, expected);

  files.system_prompt_file = "/t/system-prompt.txt";
  const std::vector<std::string> full =
      build_cli_args(config, files, {"read", "ls"}, "opus", engine::ThinkingLevel::xhigh);
  EXPECT_EQ(full[7], "--system-prompt-file");
  EXPECT_EQ(full[8], "/t/system-prompt.txt");
  const auto allowed = std::find(full.begin(), full.end(), "--allowedTools");
  ASSERT_NE(allowed, full.end());
  EXPECT_EQ(*(allowed + 1), "mcp__corvanel__read,mcp__corvanel__ls");
  EXPECT_EQ(full.back(), "xhigh");
}

TEST(CliArgs, MapEveryThinkingLevelToAnEffortWord) {
  using engine::ThinkingLevel;
  const std::pair<std::optional<ThinkingLevel>, std::string> cases[] = {
      {std::nullopt, "medium"}, {ThinkingLevel::off, "low"},   {ThinkingLevel::minimal, "low"},
      {ThinkingLevel::low, "low"}, {ThinkingLevel::medium, "medium"}, {ThinkingLevel::high, "high"},
      {ThinkingLevel::xhigh, "xhigh"}, {ThinkingLevel::max, "max"}};
  for (const auto& [level, word] : cases) EXPECT_EQ(effort_word(level), word);
}

TEST(CliEnvironment, DropsProviderCredentialsAndSwitchesAndSetsItsOwn) {
  const std::vector<std::pair<std::string, std::string>> system = {
      {"PATH", "/bin"},
      {"ANTHROPIC_API_KEY", "secret"},
      {"ANTHROPIC_BASE_URL", "https://elsewhere"},
      {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
      {"CLAUDE_CODE_USE_BEDROCK", "1"},
      {"CLAUDE_CODE_USE_", "1"},
      {"ANTHROPIC_BEDROCK_REGION", "x"},
      {"ANTHROPIC_VERTEX_PROJECT", "x"},
      {"AWS_BEARER_TOKEN_BEDROCK", "x"},
      {"anthropic_api_key", "kept: names are compared exactly"},
      {"ANTHROPIC_MODEL", "kept"},
      {"CLAUDE_CONFIG_DIR", "/inherited"},
      {"MCP_TOOL_TIMEOUT", "5"},
  };
  const CliEnvironment cleaned = build_cli_environment(system, std::filesystem::path("/cfg"));
  const CliEnvironment expected = {{"PATH", "/bin"},
                                   {"anthropic_api_key", "kept: names are compared exactly"},
                                   {"ANTHROPIC_MODEL", "kept"},
                                   {"CLAUDE_CONFIG_DIR", "/cfg"},
                                   {"DISABLE_AUTOUPDATER", "1"},
                                   {"MCP_TOOL_TIMEOUT", "1800000"}};
  EXPECT_EQ(cleaned, expected);
  EXPECT_EQ(build_cli_environment(system, std::nullopt).at("CLAUDE_CONFIG_DIR"), "/inherited");
  // The test-only extra environment comes last and wins.
  EXPECT_EQ(build_cli_environment(system, std::nullopt, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}})
                .at("ANTHROPIC_BASE_URL"),
            "http://127.0.0.1:9");
}

TEST(TurnFiles, HoldTheConfigurationPromptAndFolderPrivatelyAndGoWithTheirOwner) {
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  BridgeConfig config = bridge_config("/d", "1.0.0");
  std::filesystem::path folder;
  {
    auto files = write_turn_files(config, 50123, "t0k", std::string("be brief\n"), root);
    ASSERT_TRUE(files) << files.error();
    folder = files->folder();
    EXPECT_TRUE(folder.filename().string().starts_with("corvanel-turn-"));
    EXPECT_EQ(folder.filename().string().size(), std::string("corvanel-turn-").size() + 6);
    EXPECT_EQ(read_whole(files->mcp_config),
              R"({"mcpServers":{"corvanel":{"type":"http","url":"http://127.0.0.1:50123/mcp","headers":{"Authorization":"Bearer t0k"}}}})");
    ASSERT_TRUE(files->system_prompt_file);
    EXPECT_EQ(read_whole(*files->system_prompt_file), "be brief\n");
    EXPECT_TRUE(std::filesystem::is_directory(files->cwd));
    // The token is for this user alone.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(files->mcp_config), 0600u);
    std::ofstream(files->cwd / "left-by-the-program") << "x";
    auto other = write_turn_files(config, 1, "t", std::nullopt, root);
    ASSERT_TRUE(other);
    EXPECT_NE(other->folder(), folder);
    EXPECT_FALSE(other->system_prompt_file);
    EXPECT_FALSE(std::filesystem::exists(other->folder() / "system-prompt.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(write_turn_files(config, 1, "t", std::nullopt, "/nonexistent/root"));
}

}  // namespace
}  // namespace corvanel::bridge
