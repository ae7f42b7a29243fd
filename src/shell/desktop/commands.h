#pragma once
// The page commands: the one table of the thirteen commands the page (and the hidden
// verification pages) may invoke, the capabilities that grant them to windows, the checks
// every call passes before a body runs, and the pure parts of the window commands.
//
//   auto spec = find_command("set_zoom");                      // null: unknown, refused
//   if (auto allowed = check_command_access(capability, *spec); !allowed) reject(allowed.error());
//   if (auto args = check_command_args(*spec, json); !args) reject(args.error());
#include "base/json.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::shell::desktop {

enum class CommandRun { sync, async };
enum class ArgType { number, text, boolean, object };

struct CommandArg {
  std::string_view key;
  ArgType type;
  bool required;  // an optional argument given as null counts as absent
};

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::span<const CommandArg> args;
};

// The table, in its order: widen_window, set_zoom, open_logs_folder, verify_report,
// remote_status, remote_save, remote_connect, remote_disconnect, remote_test, update_check,
// update_download, update_install, open_attachment.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// "allow-" and the name with "-" for "_" ("allow-set-zoom").
std::string allow_permission(std::string_view command);

// A named set of permissions granted to windows: windows whose label matches (an exact label,
// or a prefix ending in "*"), on pages of the given origins only.
struct Capability {
  std::string id;
  std::vector<std::string> windows;
  std::vector<std::string> origins;  // "cvverify" names the verification pages' own scheme
  std::vector<std::string> permissions;
};

// The main window's capability ("main-remote" on the core's origin in local mode): the twelve
// commands other than verify_report, in the order the main window is granted them.
Capability main_window_capability(std::string id, std::string origin);
// Every "verify-*" window, on its cvverify page: verify_report alone.
Capability verification_capability();

// Whether a capability grants `command` to the window `label`. The refusals are the shell's
// own sentences: "<command> is not allowed in this window".
std::expected<void, std::string> check_command_access(const Capability& capability, std::string_view label,
                                                      const CommandSpec& command);

// Every required argument present and every given one of its type, in the table's order; the
// first that fails refuses the call before its body runs:
// "invalid args for command <name>: <key> must be a <type>" or "...: missing <key>".
std::expected<void, std::string> check_command_args(const CommandSpec& command, const Json& args);

// widen_window's arithmetic: the width (640..4096 logical pixels) and the current height in
// logical pixels to set, or none when the window is already at least that wide.
struct LogicalSize {
  double width;
  double height;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
std::optional<LogicalSize> widened_size(double requested_width, double scale, double physical_width,
                                        double physical_height);

// set_zoom's factor, held to 0.25..3.0.
double clamped_zoom(double factor);

}  // namespace corvanel::shell::desktop
