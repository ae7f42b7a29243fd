// corvanel: the desktop program; with serve options, the server.
#include "shell/desktop/app.h"
#include "shell/serve.h"
#include "shell/serve_options.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer is an error on its socket, not the process's end
  corvanel::shell::fit_listeners_to_open_file_limit();
  std::vector<std::string> args = corvanel::shell::program_arguments(argc, argv);
  if (auto code = corvanel::shell::run_serve_mode(args)) return *code;
  return corvanel::shell::desktop::run_desktop();
}
