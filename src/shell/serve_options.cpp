#include "shell/serve_options.h"

#include "base/unicode.h"
#include "platform/folders.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <span>

namespace corvanel::shell {
namespace {

constexpr std::array<std::string_view, 9> kServeKeys = {
    "--port",     "--host",     "--serve",        "--tls-key",      "--data-dir",
    "--tls-cert", "--add-device", "--list-devices", "--revoke-device",
};

constexpr std::array<std::string_view, 7> kValueOptions = {
    "--port", "--host", "--data-dir", "--tls-cert", "--tls-key", "--add-device", "--revoke-device",
};

bool is_one_of(std::string_view text, std::span<const std::string_view> names) {
  return std::ranges::find(names, text) != names.end();
}

std::string with_usage(std::string text) {
  text += '\n';
  text += kServeUsage;
  return text;
}

bool asks_for_server(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](std::string_view arg) {
    return is_one_of(arg.substr(0, arg.find('=')), kServeKeys);
  });
}

// An unsigned 16-bit decimal: one optional '+', then ASCII digits only; 0 does not count.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct Parser {
  const std::vector<std::string>& args;
  ServeOptions options;
  int device_actions = 0;

  // Applies one option; a refusal ends the parse.
  std::optional<CommandLineRefusal> apply(std::string_view option, const std::string& value) {
    if (option == "--port") {
      auto port = parse_port(value);
      if (!port) return CommandLineRefusal{"--port must be a number from 1 to 65535, not " + value};
      options.port = *port;
    } else if (option == "--host") {
      auto host = base::trim(value);
      if (host.empty()) return CommandLineRefusal{"--host needs a value"};
      options.host = std::string(host);
    } else if (option == "--data-dir") {
      options.data_dir = std::filesystem::path(value);
    } else if (option == "--tls-cert") {
      options.tls_cert = std::filesystem::path(value);
    } else if (option == "--tls-key") {
      options.tls_key = std::filesystem::path(value);
    } else if (option == "--add-device") {
      options.device_action = {DeviceAction::Kind::add, value};
      ++device_actions;
    } else {  // --revoke-device
      options.device_action = {DeviceAction::Kind::revoke, value};
      ++device_actions;
    }
    return std::nullopt;
  }

  ServeArgs run() {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view arg = args[i];
      std::string_view option = arg;
      std::optional<std::string> inline_value;
      if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
        option = arg.substr(0, equals);
        inline_value = std::string(arg.substr(equals + 1));
      }

      if (is_one_of(option, kValueOptions)) {
        std::string value;
        if (inline_value) {
          value = *std::move(inline_value);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
          value = args[++i];
        } else {
          return CommandLineRefusal{with_usage(std::string(option) + " needs a value")};
        }
        if (auto refusal = apply(option, value)) return *std::move(refusal);
      } else if (option == "--list-devices") {
        options.device_action = {DeviceAction::Kind::list, {}};
        ++device_actions;
      } else if (option != "--serve") {
        return CommandLineRefusal{with_usage("unknown option " + std::string(option) + " for --serve")};
      }
    }
    if (device_actions >= 2) {
      return CommandLineRefusal{with_usage("give at most one of --add-device, --list-devices, --revoke-device")};
    }
    if (options.tls_cert.has_value() != options.tls_key.has_value()) {
      return CommandLineRefusal{"--tls-cert and --tls-key go together"};
    }
    return options;
  }
};

}  // namespace

ServeArgs parse_serve_args(const std::vector<std::string>& args) {
  if (!asks_for_server(args)) return NotServeMode{};
  if (std::ranges::find(args, "--serve") == args.end()) {
    return CommandLineRefusal{with_usage("these options need --serve")};
  }
  // Asked for anywhere, the usage wins over whatever else the line holds: whoever asks for it
  // has not yet written a line that parses.
  if (std::ranges::any_of(args, [](std::string_view arg) { return arg == "--help" || arg == "-h"; })) {
    return UsageAsked{};
  }
  return Parser{args, ServeOptions{}, 0}.run();
}

std::string desktop_usage() {
  std::string text = "usage: corvanel\n       ";
  text += kServeUsage.substr(std::string_view("usage: ").size());
  return text;
}

ServeDecision decide_serve_mode(const std::vector<std::string>& args) {
  auto parsed = parse_serve_args(args);
  if (auto* refusal = std::get_if<CommandLineRefusal>(&parsed)) return Refuse{std::move(refusal->text), kExitUsage};
  if (std::holds_alternative<NotServeMode>(parsed)) {
    // The desktop program takes no argument: whatever it is given was meant for something else,
    // and starting the window regardless would hide the mistake.
    if (args.empty()) return RunDesktop{};
    if (std::ranges::any_of(args, [](std::string_view arg) { return arg == "--help" || arg == "-h"; }))
      return ShowUsage{desktop_usage()};
    return Refuse{"unknown argument " + args.front() + "\n" + desktop_usage(), kExitUsage};
  }
  if (std::holds_alternative<UsageAsked>(parsed)) return ShowUsage{};
  auto& options = std::get<ServeOptions>(parsed);
  if (options.device_action.kind != DeviceAction::Kind::none) return RunDeviceAdmin{std::move(options)};
  return RunServer{std::move(options)};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::vector<std::string> with_serve_flag(std::vector<std::string> args) {
  if (std::ranges::find(args, "--serve") == args.end()) args.insert(args.begin(), "--serve");
  return args;
}

std::expected<std::filesystem::path, std::string> serve_data_dir(const ServeOptions& options,
                                                                 const std::optional<std::filesystem::path>& roaming) {
  if (options.data_dir) return *options.data_dir;
  if (roaming) return *roaming / "corvanel";
  return std::unexpected(std::string(kNoDataDir));
}

std::expected<std::filesystem::path, std::string> serve_data_dir(const ServeOptions& options) {
  return serve_data_dir(options, platform::roaming_app_data_dir());
}

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::optional<std::filesystem::path> pairing_folder(const ServeOptions& options,
                                                    const std::optional<std::filesystem::path>& roaming) {
  if (!options.data_dir) return std::nullopt;
  auto full = [](const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    // The folder the kernel opens: "link/../d" is the link target's sibling, not "./d", so links
    // are resolved before ".." is taken (a part that does not exist yet is kept as written).
    auto normal = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) normal = absolute.lexically_normal();
    if (normal.filename().empty() && normal != normal.root_path()) normal = normal.parent_path();  // "dir/"
    return normal;
  };
  auto served = full(*options.data_dir);
  if (auto usual = serve_data_dir(ServeOptions{}, roaming); usual && full(*usual) == served) return std::nullopt;
  return served;
}

std::string add_device_hint(const std::optional<std::filesystem::path>& pairing_dir, std::string_view program) {
  const std::string folder = pairing_dir ? " --data-dir " + shell_word(pairing_dir->string()) : std::string();
  return std::string(program) + " --serve" + folder + " --add-device <name>";
}

namespace {

constexpr std::string_view kProgramName = "corvanel";

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// As a POSIX shell looks a command up: each folder of the list in turn, an empty one being the
// working folder.
bool found_on_path(std::string_view path_env, std::string_view name) {
  while (true) {
    const std::size_t colon = path_env.find(':');
    const std::string_view folder = path_env.substr(0, colon);
    if (is_executable_file(std::filesystem::path(folder.empty() ? "." : folder) / name)) return true;
    if (colon == std::string_view::npos) return false;
    path_env.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string pairing_program_word(std::optional<std::string_view> path_env,
                                 const std::optional<std::filesystem::path>& running_program) {
  if (path_env && found_on_path(*path_env, kProgramName)) return std::string(kProgramName);
  if (!running_program || running_program->empty()) return std::string(kProgramName);
  const auto beside = running_program->parent_path() / kProgramName;
  return shell_word((is_executable_file(beside) ? beside : *running_program).string());
}

std::string pairing_program_word() {
  std::optional<std::string_view> path_env;
  if (const char* path = std::getenv("PATH")) path_env = path;
  std::optional<std::filesystem::path> running;
  std::error_code ec;
  if (auto program = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) running = std::move(program);
  return pairing_program_word(path_env, running);
}

}  // namespace corvanel::shell
