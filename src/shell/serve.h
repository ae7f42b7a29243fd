#pragma once
// Server mode: what both programs run once the command line asks for the server.
//
//   if (auto code = shell::run_serve_mode(args)) return *code;   // else the desktop runs
//
// run_serve_mode refuses a bad command line (standard error, exit 2), runs a device action
// (exit 0, 1 or 2), or starts logging into <data>/logs with console
// output, builds the runtime and blocks on serve_main until the server has stopped.
//
// serve_main: find and create the data folder, take its lock, bind the core's loopback
// listener and the remote listener on the command line's host and port, print the banner,
// then fill the CoreConfig, open the host channel, start the core and serve both listeners
// (a request sent after the banner waits in the listen queue meanwhile), wait for Ctrl-C
// (SIGINT) or SIGTERM, then stop in order: the remote listener, the core (waited for at most
// 5 seconds). Exit codes: 0 after an orderly
// stop; 1 when the data folder, the lock, the core or the listener fails, when the interrupt
// handler cannot be installed, or when the API server stops by itself; 2 when no data
// folder can be found.
#include "api/core_config.h"
#include "base/async/cancel.h"
#include "base/async/runtime.h"
#include "shell/serve_options.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::shell {

// One version for both programs.
inline constexpr std::string_view kServerVersion = api::kAppVersion;

// What a build of the server puts in place of the defaults. The shipped programs give none;
// a test build (tests/serve_program/) points the book catalogue at hosts of the test's own,
// so that no variable of a learner's environment can redirect the book tools.
struct ServeBuild {
  std::optional<tools::openstax::OpenStaxBases> openstax_bases;
};

// What both programs do first: raises the soft open-file limit to the hard one
// (`platform::raise_open_file_limit`) and sets every listener's connection cap from it
// (`net::fit_connection_caps_to_descriptors`), so that no flood of connections leaves the store
// without a descriptor for a save.
void fit_listeners_to_open_file_limit();

// No value: the command line does not ask for server mode (the desktop program runs).
std::optional<int> run_serve_mode(const std::vector<std::string>& args, ServeBuild build = {});

// A signal cancelled when the process is asked to stop, or why it could not be watched.
using InterruptWatch =
    std::function<std::expected<base::CancelSignal, std::string>(const boost::asio::any_io_executor& ex)>;

// Watches SIGINT and SIGTERM. Installed before the server starts, so an interrupt that comes
// during start-up is kept and stops the server as soon as it has started.
std::expected<base::CancelSignal, std::string> watch_interrupts(const boost::asio::any_io_executor& ex);

// Why a running server stops: the process was asked to, or the API server task ended by
// itself (its HTTP server failed, which the task has logged), leaving no API to serve.
enum class StopCause { interrupted, core_ended };
boost::asio::awaitable<StopCause> wait_for_stop(base::CancelSignal interrupted, base::TaskHandle server);

// What serve_main uses of its process.
struct ServeHost {
  std::ostream* out = &std::cout;  // the banner
  std::ostream* err = &std::cerr;  // the fatal start-up line
  InterruptWatch interrupts = watch_interrupts;
  // Called once both listeners serve (the runtime starts the threads it kept for later, the
  // log file's writer among them).
  std::function<void()> ready;
  ServeBuild build;
};

boost::asio::awaitable<int> serve_main(ServeOptions options, ServeHost host = {});

// The server's CoreConfig: core_config with the user-interface folder, the version record,
// the command-line agent's checksum from CORVANEL_CLI_SHA256 (verbatim, when set), its
// release-signing key from CORVANEL_CLI_RELEASE_KEY (armored) and
// CORVANEL_CLI_RELEASE_FINGERPRINT (kept only when both are set and agree) and the native SVG
// rasteriser.
struct CliReleaseEnvironment {
  std::optional<std::string> sha256;
  std::optional<std::string> armored_key;
  std::optional<std::string> fingerprint;
};
CliReleaseEnvironment cli_release_environment();  // the three variables of this process
api::CoreConfig server_core_config(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> ui_dist,
                                   const CliReleaseEnvironment& cli_release);

// The five lines printed once the server runs; the pairing hint is add_device_hint(pairing_dir,
// program).
std::string serve_banner(std::string_view url, const std::filesystem::path& data_dir, bool tls, std::size_t devices,
                         const std::optional<std::filesystem::path>& pairing_dir,
                         std::string_view program = "corvanel");


}  // namespace corvanel::shell
