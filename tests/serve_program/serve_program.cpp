// A test build of the console server, for the end-to-end tests whose book tools read from
// fakes on 127.0.0.1 and nothing else (never installed): it points the OpenStax reader at the
// bases the test gives in CORVANEL_TEST_OPENSTAX_BASES. The shipped corvanel_serve reads no
// such variable, so nothing in a learner's environment can redirect the book catalogue.
#include "serve_program/openstax_bases.h"
#include "shell/serve.h"
#include "shell/serve_options.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  corvanel::shell::ServeBuild build;
  if (const char* bases = std::getenv("CORVANEL_TEST_OPENSTAX_BASES")) {
    build.openstax_bases = corvanel::testing::parse_openstax_test_bases(bases);
    if (!build.openstax_bases) {
      std::cerr << "CORVANEL_TEST_OPENSTAX_BASES takes four bases: API RAW SITE MIRROR (a mirror of - for none)\n";
      return corvanel::shell::kExitUsage;
    }
  }
  std::vector<std::string> args = corvanel::shell::program_arguments(argc, argv);
  auto code = corvanel::shell::run_serve_mode(corvanel::shell::with_serve_flag(std::move(args)), std::move(build));
  return code.value_or(corvanel::shell::kExitUsage);
}
