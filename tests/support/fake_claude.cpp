/*
 * Assembles a /bin/sh script from pieces of shell text kept in the object, and rewrites the whole
 * file each time a setter changes one. The script tests its arguments in order: version, auth
 * status, auth login, then the conversation run, which saves its arguments, environment and folder
 * before it reads standard input. Script and test meet in one folder, where the script leaves its
 * recordings and the test polls for them. Set the pieces before starting the program, because the
 * file is truncated and rewritten in place.
 */
#include "support/fake_claude.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace corvanel::testing {

FakeClaude::FakeClaude(std::filesystem::path folder, std::string version)
    : folder_(std::move(folder)), program_(folder_ / "claude") {
  version_action_ = "echo '" + version + " (Claude Code)'; exit 0\n";
  // The record is stored before the sleep, so a status check can already find the sign-in while
  // the login process is still running.
  login_action_ = store_sign_in(R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max",)"
                                R"("loginExpiresAt":"2027-01-01T00:00:00Z"})") +
                  "sleep 600\n";
  write_script();
}

// Lines that do not exit fall through: `$1` matches neither auth branch, so the script goes on to
// record and read like a conversation run.
void FakeClaude::set_version_action(std::string lines) {
  version_action_ = std::move(lines);
  write_script();
}

void FakeClaude::set_answers_initialize(bool answers) {
  answers_initialize_ = answers;
  write_script();
}

void FakeClaude::set_login_action(std::string lines) {
  login_action_ = std::move(lines);
  write_script();
}

// These lines run after the environment was saved, so env-auth-status exists even when they hang
// or exit.
void FakeClaude::set_status_prelude(std::string lines) {
  status_prelude_ = std::move(lines);
  write_script();
}

namespace {

// The shell expands nothing between single quotes. An inner quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void FakeClaude::sign_in(const std::filesystem::path& config_dir, const std::string& record) {
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "fake-auth.json", std::ios::binary | std::ios::trunc) << record << '\n';
}

// Writing a temporary file and renaming it means that a status check running at the same moment
// prints the old record or the whole new one. CONFIG is set by the script ahead of its auth
// branches.
std::string FakeClaude::store_sign_in(const std::string& record) {
  return "printf '%s\\n' " + shell_quoted(record) + " > \"$CONFIG/fake-auth.json.tmp\"; mv \"$CONFIG/fake-auth.json.tmp\" \"$CONFIG/fake-auth.json\"\n";
}

void FakeClaude::set_body(std::string lines) {
  body_ = std::move(lines);
  write_script();
}

// Each call takes the next number (reply0, reply1), so lines returned earlier keep printing their
// own reply. Going through a file spares the reply text any shell quoting.
std::string FakeClaude::print_reply(const std::vector<std::string>& lines) {
  const std::filesystem::path file = folder_ / ("reply" + std::to_string(replies_++));
  std::ofstream out(file, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
  return "cat '" + file.string() + "'\n";
}

std::string FakeClaude::recorded(const std::string& name) const {
  std::ifstream in(folder_ / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FakeClaude::wait_for(const std::string& name) const {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(folder_ / name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Two deltas give eight lines: three that open the message, one per delta, three that close it.
// The token counts are fixed for tests to expect: 12 in, 1 out at the start, then 7 out and 3 read
// from cache.
std::vector<std::string> FakeClaude::text_message(const std::vector<std::string>& deltas,
                                                  const std::string& stop_reason) {
  using nlohmann::json;
  const auto event = [](json value) { return json{{"type", "stream_event"}, {"event", std::move(value)}}.dump(); };
  std::vector<std::string> lines = {
      R"({"type":"system","subtype":"init"})",
      event({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}),
      event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
  };
  for (const std::string& delta : deltas) {
    lines.push_back(event({{"type", "content_block_delta"}, {"index", 0},
                           {"delta", {{"type", "text_delta"}, {"text", delta}}}}));
  }
  lines.push_back(event({{"type", "content_block_stop"}, {"index", 0}}));
  lines.push_back(event({{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}},
                         {"usage", {{"output_tokens", 7}, {"cache_read_input_tokens", 3}}}}));
  lines.push_back(event({{"type", "message_stop"}}));
  return lines;
}

// Pieces are pasted in as they are, so each must end with a newline; otherwise the `fi` or `exit
// 0` after it would join its last line.
void FakeClaude::write_script() {
  const std::string d = folder_.string();
  std::ofstream out(program_, std::ios::binary | std::ios::trunc);
  out << "#!/bin/sh\n"
      << "D='" << d << "'\n"
      << "if [ \"$1\" = \"--version\" ]; then\n" << version_action_ << "fi\n"
      << "CONFIG=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"\n"
      << "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then\n"
      << "env > \"$D/env-auth-status.tmp\"; mv \"$D/env-auth-status.tmp\" \"$D/env-auth-status\"\n"
      << status_prelude_
      << "if [ -n \"$ANTHROPIC_API_KEY\" ]; then echo '{\"loggedIn\":true,\"authMethod\":\"api_key\"}'; exit 0; fi\n"
      << "if [ -f \"$CONFIG/fake-auth.json\" ]; then cat \"$CONFIG/fake-auth.json\"; else echo '{\"loggedIn\":false}'; fi\n"
      << "exit 0\nfi\n"
      << "if [ \"$1 $2\" = \"auth login\" ]; then\n"
      << "env > \"$D/env-auth-login.tmp\"; mv \"$D/env-auth-login.tmp\" \"$D/env-auth-login\"\n"
      << login_action_ << "exit 0\nfi\n"
      << "printf '%s\\n' \"$@\" > \"$D/args.tmp\"; mv \"$D/args.tmp\" \"$D/args\"\n"
      << "env > \"$D/env\"\n"
      << "pwd > \"$D/cwd\"\n"
      << "IFS= read -r line; printf '%s\\n' \"$line\" >> \"$D/stdin\"\n"
      << (answers_initialize_ ? "printf '%s\\n' "
                                "'{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":"
                                "\"corvanel-init-1\",\"response\":{}}}'\n"
                              : "")
      << "IFS= read -r line; printf '%s\\n' \"$line\" >> \"$D/stdin\"\n"
      << body_;
  out.close();
  ::chmod(program_.c_str(), 0755);
}

}  // namespace corvanel::testing
