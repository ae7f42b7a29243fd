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
};

}  // namespace corvanel::testing
