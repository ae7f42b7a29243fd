#include "shell/desktop/commands.h"

#include <algorithm>
#include <array>

namespace corvanel::shell::desktop {
namespace {

constexpr std::array<CommandArg, 1> kWidenArgs{{{"width", ArgType::number, true}}};
constexpr std::array<CommandArg, 1> kZoomArgs{{{"factor", ArgType::number, true}}};
constexpr std::array<CommandArg, 1> kReportArgs{{{"payload", ArgType::object, true}}};
constexpr std::array<CommandArg, 3> kRemoteSaveArgs{
    {{"url", ArgType::text, true}, {"deviceName", ArgType::text, true}, {"token", ArgType::text, false}}};
constexpr std::array<CommandArg, 1> kRemoteDisconnectArgs{{{"forget", ArgType::boolean, false}}};
constexpr std::array<CommandArg, 4> kOpenAttachmentArgs{{{"chatId", ArgType::text, true},
                                                         {"attachmentId", ArgType::text, true},
                                                         {"path", ArgType::text, false},
                                                         {"name", ArgType::text, true}}};

const std::array<CommandSpec, 13> kCommands{{
    {"widen_window", CommandRun::sync, kWidenArgs},
    {"set_zoom", CommandRun::sync, kZoomArgs},
    {"open_logs_folder", CommandRun::sync, {}},
    {"verify_report", CommandRun::sync, kReportArgs},
    {"remote_status", CommandRun::async, {}},
    {"remote_save", CommandRun::async, kRemoteSaveArgs},
    {"remote_connect", CommandRun::async, {}},
    {"remote_disconnect", CommandRun::async, kRemoteDisconnectArgs},
    {"remote_test", CommandRun::async, {}},
    {"update_check", CommandRun::async, {}},
    {"update_download", CommandRun::async, {}},
    {"update_install", CommandRun::async, {}},
    {"open_attachment", CommandRun::async, kOpenAttachmentArgs},
}};

// The main window's grants, in order (verify_report is never among them).
constexpr std::array<std::string_view, 12> kMainWindowCommands{
    "widen_window",  "set_zoom",     "open_attachment", "open_logs_folder", "update_check",      "update_download",
    "update_install", "remote_status", "remote_save",     "remote_test",      "remote_connect", "remote_disconnect"};

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::number: return value.is_number();
    case ArgType::text: return value.is_string();
    case ArgType::boolean: return value.is_boolean();
    case ArgType::object: return value.is_object();
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::number: return "a number";
    case ArgType::text: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::object: return "an object";
  }
  return "a value";
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

std::string allow_permission(std::string_view command) {
  std::string name = "allow-";
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

Capability main_window_capability(std::string id, std::string origin) {
  Capability capability{std::move(id), {"main"}, {std::move(origin)}, {}};
  for (auto command : kMainWindowCommands) capability.permissions.push_back(allow_permission(command));
  return capability;
}

Capability verification_capability() {
  return Capability{"verification", {"verify-*"}, {"cvverify"}, {allow_permission("verify_report")}};
}

std::expected<void, std::string> check_command_access(const Capability& capability, std::string_view label,
                                                      const CommandSpec& command) {
  const bool window_granted = std::ranges::any_of(
      capability.windows, [&](const std::string& pattern) { return label_matches(pattern, label); });
  const auto permission = allow_permission(command.name);
  if (window_granted && std::ranges::find(capability.permissions, permission) != capability.permissions.end())
    return {};
  return std::unexpected(std::string(command.name) + " is not allowed in this window");
}

std::expected<void, std::string> check_command_args(const CommandSpec& command, const Json& args) {
  const std::string prefix = "invalid args for command " + std::string(command.name) + ": ";
  if (!args.is_object()) return std::unexpected(prefix + "the arguments must be an object");
  for (const auto& arg : command.args) {
    const Json* value = find_member(args, arg.key);
    const bool absent = value == nullptr || (!arg.required && value->is_null());
    if (absent) {
      if (arg.required) return std::unexpected(prefix + "missing " + std::string(arg.key));
      continue;
    }
    if (!has_type(*value, arg.type))
      return std::unexpected(prefix + std::string(arg.key) + " must be " + std::string(type_name(arg.type)));
  }
  return {};
}

std::optional<LogicalSize> widened_size(double requested_width, double scale, double physical_width,
                                        double physical_height) {
  if (!(scale > 0)) scale = 1;
  const double width = std::min(std::max(requested_width, 640.0), 4096.0);
  const double current = physical_width / scale;
  if (!(width > current)) return std::nullopt;
  return LogicalSize{width, physical_height / scale};
}

double clamped_zoom(double factor) { return std::min(std::max(factor, 0.25), 3.0); }

}  // namespace corvanel::shell::desktop
