// corvanel_serve: the console server. It always runs the server: "--serve" is put in front
// of its arguments unless one of them is exactly that.
#include "shell/serve.h"
#include "shell/serve_options.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer is an error on its socket, not the process's end
  corvanel::shell::fit_listeners_to_open_file_limit();
  std::vector<std::string> args = corvanel::shell::program_arguments(argc, argv);
  auto code = corvanel::shell::run_serve_mode(corvanel::shell::with_serve_flag(std::move(args)));
  return code.value_or(corvanel::shell::kExitUsage);
}
