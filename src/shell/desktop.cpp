/*
 * Prints a hint to use --serve on standard error and returns the failure code.
 */
#include "shell/desktop.h"

#include "shell/serve_options.h"

#include <iostream>

namespace corvanel::shell {

int run_desktop() {
  std::cerr << "the Corvanel desktop window is not built yet; run the server with --serve\n" << std::flush;
  return kExitFailure;
}

}  // namespace corvanel::shell
