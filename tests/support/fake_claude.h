#pragma once
// A scripted stand-in for the Claude Code program: a shell script that answers "--version",
// records its arguments, environment, working folder and the lines it reads, answers the
// initialize request, reads the first user message and then runs the test's own shell lines
// (print scripted output, flood stderr, close stdout, hang, exit with a code).
//
//   FakeClaude fake(dir.path());
//   fake.set_body(fake.print_reply({R"({"type":"stream_event",...})"}) + "sleep 600\n");
//   config.cli_program = fake.program();
//   ... fake.recorded("stdin") ... fake.recorded("args")
//
// Its sign-in, like the real program's, lives in its configuration folder (CLAUDE_CONFIG_DIR):
// "auth status --json" prints the record that "auth login" (or `sign_in`) stored there, else
// {"loggedIn":false}; a provider key in its environment also reads as signed in, as it does for
// the real program. Each of the two records the environment it saw ("env-auth-status",
// "env-auth-login").
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::testing {

class FakeClaude {
 public:
  explicit FakeClaude(std::filesystem::path folder, std::string version = "2.1.318");

  const std::filesystem::path& program() const { return program_; }
  // The shell lines run instead of the default version answer ("echo <version> (Claude Code)").
  void set_version_action(std::string lines);
  // The shell lines run after the first user message was read.
  void set_body(std::string lines);
  // Whether the program answers the initialize request (it does by default).
  void set_answers_initialize(bool answers);
  // The shell lines of "auth login" (CONFIG is the configuration folder). By default it stores
  // a signed-in record with subscriptionType "max" and goes on running, as the real program
  // does while it shows its sign-in page.
  void set_login_action(std::string lines);
  // The shell lines of "auth status --json" before it prints the record (a hang, an exit code).
  void set_status_prelude(std::string lines);
  // Stores `record` (JSON) as the sign-in of the configuration folder `config_dir`.
  static void sign_in(const std::filesystem::path& config_dir, const std::string& record);
  // Shell lines that store `record` in the configuration folder, for a login action.
  static std::string store_sign_in(const std::string& record);
  // Lines that print `lines` on standard output, one each (written to a file beside the script).
  std::string print_reply(const std::vector<std::string>& lines);
  // What the program recorded: "args", "env", "cwd" or "stdin"; empty when not (yet) written.
  std::string recorded(const std::string& name) const;
  // Waits up to 10 s for a recorded file to exist.
  bool wait_for(const std::string& name) const;

  // Stream-json lines of one assistant message of text, stopping with `stop_reason`.
  static std::vector<std::string> text_message(const std::vector<std::string>& deltas,
                                               const std::string& stop_reason = "end_turn");

 private:
  void write_script();
  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::string version_action_;
  std::string body_;
  int replies_ = 0;
  bool answers_initialize_ = true;
  std::string login_action_;
  std::string status_prelude_;
};

}  // namespace corvanel::testing
