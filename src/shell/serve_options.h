#pragma once
// The serve command line: whether a program run asks for the server, the parsed options, and
// the refusals (each printed to standard error followed by a line feed, exit code 2).
//
//   corvanel --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>]
//                    [--tls-cert <pem> --tls-key <pem>]
//   corvanel --serve --add-device <name> | --list-devices | --revoke-device <name>
//
// "--help" or "-h" anywhere on a serve command line prints the usage instead (exit code 0).
// Options take their value inline ("--port=9000") or as the next argument ("--port 9000").
// Without any argument the desktop program runs; without a serve option "--help" or "-h"
// prints the desktop program's usage, and any other argument is refused (the program takes
// none). A serve option without "--serve" is refused. The console program corvanel_serve
// always runs the server (with_serve_flag).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::shell {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // runtime, data folder, lock, core, listener or device store
inline constexpr int kExitUsage = 2;    // refused command line, or no data folder

inline constexpr std::string_view kServeUsage =
    "usage: corvanel --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] [--tls-cert <pem> --tls-key <pem>]\n"
    "       corvanel --serve --add-device <name> | --list-devices | --revoke-device <name>";

// The desktop program's usage: its own line, then the serve lines.
std::string desktop_usage();

// A device-administration action; names are kept exactly as typed (the device store checks
// and trims them).
struct DeviceAction {
  enum class Kind { none, add, list, revoke };
  Kind kind = Kind::none;
  std::string name;  // add and revoke only
  bool operator==(const DeviceAction&) const = default;
};

// The parsed serve command line. Paths are kept as typed; the TLS files are both present or
// both absent.
struct ServeOptions {
  DeviceAction device_action;
  std::string host = "0.0.0.0";
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> tls_cert;
  std::uint16_t port = 8700;
  bool operator==(const ServeOptions&) const = default;
};

struct NotServeMode {
  bool operator==(const NotServeMode&) const = default;
};
// "--help" (or "-h") on a serve command line: the usage goes to standard output, exit code 0.
struct UsageAsked {
  bool operator==(const UsageAsked&) const = default;
};
// A text for people, without the final line feed.
struct CommandLineRefusal {
  std::string text;
  bool operator==(const CommandLineRefusal&) const = default;
};

using ServeArgs = std::variant<NotServeMode, ServeOptions, CommandLineRefusal, UsageAsked>;

// Reads the arguments (without the program name); touches no file and no environment variable.
ServeArgs parse_serve_args(const std::vector<std::string>& args);

// What the process does with its command line.
struct RunDesktop {};
struct RunDeviceAdmin {  // run the one device action and exit with its code
  ServeOptions options;
};
struct RunServer {  // start logging, build the runtime and run the server until Ctrl-C
  ServeOptions options;
};
struct Refuse {  // write `text` and a line feed to standard error, exit with `exit_code`
  std::string text;
  int exit_code = kExitUsage;
};
struct ShowUsage {  // write `text` and a line feed to standard output, exit with kExitOk
  std::string text = std::string(kServeUsage);
};
using ServeDecision = std::variant<RunDesktop, RunDeviceAdmin, RunServer, Refuse, ShowUsage>;

ServeDecision decide_serve_mode(const std::vector<std::string>& args);

// The process's arguments without the program name, in order. A process may be started with
// none at all, not even its name (argc 0): then the list is empty.
std::vector<std::string> program_arguments(int argc, char** argv);

// The console program's arguments: "--serve" put in front unless one argument is exactly it.
std::vector<std::string> with_serve_flag(std::vector<std::string> args);

inline constexpr std::string_view kNoDataDir = "no data directory: pass --data-dir";

// --data-dir as given, else the roaming application-data folder joined with "corvanel", else
// the refusal kNoDataDir. Creates nothing. The first form asks the platform for the folder.
std::expected<std::filesystem::path, std::string> serve_data_dir(const ServeOptions& options);
std::expected<std::filesystem::path, std::string> serve_data_dir(const ServeOptions& options,
                                                                 const std::optional<std::filesystem::path>& roaming);

// The folder the pairing hint must name: none when the server serves the usual folder (the
// roaming folder's "corvanel", also when --data-dir spells it out), else --data-dir made
// absolute with its links resolved (the folder the server opened: "link/../d" is the link
// target's sibling), since the hint may be run from another working folder.
std::optional<std::filesystem::path> pairing_folder(const ServeOptions& options,
                                                    const std::optional<std::filesystem::path>& roaming);

// `text` as one word of a POSIX shell's command line: as it is when no shell reads any of its
// characters specially, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view text);

// The command that pairs a device into the folder served: "corvanel --serve --add-device
// <name>", with "--data-dir" and the folder as one shell word when `pairing_dir` is given
// (pairing_folder), so that the command as shown pairs where the server serves. `program` is
// the shell word the command starts with (pairing_program_word).
std::string add_device_hint(const std::optional<std::filesystem::path>& pairing_dir,
                            std::string_view program = "corvanel");

// The word a pairing hint names the program by: "corvanel" when a shell finds it through
// `path_env` (the PATH variable's value; an executable file in one of its folders), else the
// program by its path, as one shell word: `corvanel` beside the running program
// (`running_program`, the file /proc/self/exe names), or, when there is none, the running
// program itself (corvanel_serve takes the same options). Someone who ran the server from a
// build folder has no `corvanel` on the PATH. "corvanel" when the running program is not known.
std::string pairing_program_word(std::optional<std::string_view> path_env,
                                 const std::optional<std::filesystem::path>& running_program);
// The same for this process: its PATH and /proc/self/exe.
std::string pairing_program_word();

}  // namespace corvanel::shell
