/*
 * Prepares what a launch of the Claude Code program needs: private files on disk, command-line
 * arguments, a filtered environment, and a spec that describes the launch. write_turn_files makes
 * a temporary folder owned by a TurnFiles object, and build_cli_args then refers to the paths in
 * it, so that object has to outlive the program's use of them. The environment is copied from this
 * process, stripped of provider variables and then overlaid with the bridge's own settings.
 * build_cli_launch_spec collects the settings by which a later step is compared with a held
 * session.
 */
#include "bridge/launch_spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

// POSIX leaves it to the program to declare this variable itself; process_environment reads it.
extern char** environ;

namespace corvanel::bridge {
namespace {

std::string launch_errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Writes a new file readable by its owner only; the error text on failure.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so nothing is
  // overwritten. The 0600 mode applies from creation, leaving no moment at which others could read
  // the token, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(launch_errno_text(path.string(), errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done. Empty input skips the
  // loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // The error is saved before close can change errno. A write that returns 0 sets no errno, so
      // EIO stands in for it.
      const int error = wrote < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(launch_errno_text(path.string(), error));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(launch_errno_text(path.string(), errno));
  return {};
}

constexpr std::array<std::string_view, 8> kDroppedVariables = {
    "ANTHROPIC_API_KEY",        "ANTHROPIC_API_URL",         "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",     "CLAUDE_CODE_OAUTH_TOKEN",   "ANTHROPIC_CUSTOM_HEADERS",
    "AWS_BEARER_TOKEN_BEDROCK", "ANTHROPIC_DEFAULT_HEADERS"};
// Prefixes cover whole families of provider switches: CLAUDE_CODE_USE_BEDROCK is dropped by the
// first one. Both lists are matched with case.
constexpr std::array<std::string_view, 3> kDroppedPrefixes = {"CLAUDE_CODE_USE_", "ANTHROPIC_BEDROCK_",
                                                              "ANTHROPIC_VERTEX_"};

bool is_dropped_variable(std::string_view name) {
  for (std::string_view dropped : kDroppedVariables) {
    if (name == dropped) return true;
  }
  for (std::string_view prefix : kDroppedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The program is always given an effort word, so off and minimal fall to the lowest one, "low". An
// absent level is not the same as off: it gives "medium".
std::string effort_word(std::optional<engine::ThinkingLevel> level) {
  if (!level) return "medium";
  switch (*level) {
    case engine::ThinkingLevel::off:
    case engine::ThinkingLevel::minimal:
    case engine::ThinkingLevel::low:
      return "low";
    case engine::ThinkingLevel::medium:
      return "medium";
    case engine::ThinkingLevel::high:
      return "high";
    case engine::ThinkingLevel::xhigh:
      return "xhigh";
    case engine::ThinkingLevel::max:
      return "max";
  }
  return "medium";
}

TurnFiles::TurnFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
// folder_ is emptied with exchange because a moved-from path has no guaranteed value; if it kept
// its text, the other object's destructor would delete the folder that now belongs here.
TurnFiles::TurnFiles(TurnFiles&& other) noexcept
    : mcp_config(std::move(other.mcp_config)),
      cwd(std::move(other.cwd)),
      system_prompt_file(std::move(other.system_prompt_file)),
      folder_(std::exchange(other.folder_, {})) {}
// The folder held so far is deleted before the new one is taken over, or it would stay on disk.
// The self check keeps an object from deleting its own folder.
TurnFiles& TurnFiles::operator=(TurnFiles&& other) noexcept {
  if (this != &other) {
    remove();
    mcp_config = std::move(other.mcp_config);
    cwd = std::move(other.cwd);
    system_prompt_file = std::move(other.system_prompt_file);
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}
TurnFiles::~TurnFiles() { remove(); }

// Runs from the destructor, so a failed deletion goes into an error code instead of being thrown.
// Clearing folder_ makes a second call do nothing.
void TurnFiles::remove() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

// server_name becomes the key under mcpServers, and build_cli_args puts the same name into the
// tool names it allows; the two must agree for the allowed list to match.
std::string mcp_config_json(const std::string& server_name, unsigned port, const std::string& token) {
  Json server = Json::object();
  server["type"] = "http";
  server["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  server["headers"] = Json{{"Authorization", "Bearer " + token}};
  Json servers = Json::object();
  servers[server_name] = std::move(server);
  Json config = Json::object();
  config["mcpServers"] = std::move(servers);
  // The replace handler swaps invalid UTF-8 for the replacement character, where the default
  // handler would throw.
  return config.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<TurnFiles, std::string> write_turn_files(const BridgeConfig& config, unsigned port,
                                                      const std::string& token,
                                                      const std::optional<std::string>& system_prompt,
                                                      const std::filesystem::path& temp_root) {
  std::error_code error;
  // error is set only when the system folder is looked up; with a given temp_root it stays clear
  // and the next check passes.
  const std::filesystem::path root = temp_root.empty() ? std::filesystem::temp_directory_path(error) : temp_root;
  if (error) return std::unexpected(error.message());
  // mkdtemp makes the folder 0700 and never reuses an existing name.
  std::string pattern = (root / "corvanel-turn-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so afterwards pattern holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(launch_errno_text(pattern, errno));
  TurnFiles files{std::filesystem::path(pattern)};  // removed again on any failure below
  files.mcp_config = files.folder() / "mcp.json";
  if (auto wrote = write_private_file(files.mcp_config, mcp_config_json(config.mcp_server_name, port, token)); !wrote) {
    return std::unexpected(wrote.error());
  }
  // An absent prompt writes no file, and build_cli_args then leaves out its flag. A prompt that is
  // present but empty still gets both.
  if (system_prompt) {
    files.system_prompt_file = files.folder() / "system-prompt.txt";
    if (auto wrote = write_private_file(*files.system_prompt_file, *system_prompt); !wrote) {
      return std::unexpected(wrote.error());
    }
  }
  // cwd is an empty folder of its own, which keeps the token file and the prompt out of it.
  files.cwd = files.folder() / "cwd";
  if (::mkdir(files.cwd.c_str(), 0700) != 0) return std::unexpected(launch_errno_text(files.cwd.string(), errno));
  return files;
}

std::vector<std::string> build_cli_args(const BridgeConfig& config, const TurnFiles& files,
                                        const std::vector<std::string>& tool_names, const std::string& model,
                                        std::optional<engine::ThinkingLevel> level) {
  std::vector<std::string> args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                   "--verbose", "--include-partial-messages"};
  if (files.system_prompt_file) {
    args.push_back("--system-prompt-file");
    args.push_back(files.system_prompt_file->string());
  }
  args.insert(args.end(), {"--mcp-config", files.mcp_config.string(), "--strict-mcp-config", "--tools", "",
                           "--setting-sources", "", "--settings", R"({"disableAllHooks":true})",
                           "--disable-slash-commands"});
  if (!tool_names.empty()) {
    std::string allowed;
    // For the server name corvanel and the tools read and write this gives
    // "mcp__corvanel__read,mcp__corvanel__write". Without tools the flag is left out altogether.
    for (const std::string& name : tool_names) {
      if (!allowed.empty()) allowed += ',';
      allowed += "mcp__" + config.mcp_server_name + "__" + name;
    }
    args.push_back("--allowedTools");
    args.push_back(std::move(allowed));
  }
  args.insert(args.end(), {"--permission-prompts", "none", "--no-session-persistence", "--model", model, "--effort",
                           effort_word(level)});
  return args;
}

// Later assignments win: first the inherited variables, then the configuration folder and the
// fixed settings, and extra last. Entries in extra do not pass the drop list, so they can set a
// name that was removed above.
CliEnvironment build_cli_environment(const std::vector<std::pair<std::string, std::string>>& system,
                                     const std::optional<std::filesystem::path>& config_dir,
                                     const std::map<std::string, std::string>& extra) {
  CliEnvironment environment;
  for (const auto& [name, value] : system) {
    if (is_dropped_variable(name)) continue;
    environment[name] = value;
  }
  if (config_dir) environment["CLAUDE_CONFIG_DIR"] = config_dir->string();
  environment["DISABLE_AUTOUPDATER"] = "1";
  environment["MCP_TOOL_TIMEOUT"] = "1800000";
  for (const auto& [name, value] : extra) environment[name] = value;
  return environment;
}

// Joins each pair into the "NAME=value" form in which a child process receives its environment.
std::vector<std::string> environment_entries(const CliEnvironment& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<std::string> program_run_environment(const BridgeConfig& config) {
  return environment_entries(build_cli_environment(process_environment(), config.config_dir, config.extra_environment));
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // An entry without an equals sign is skipped. The split is at the first sign, so "A=b=c"
    // becomes the name A with the value "b=c".
    if (equals == std::string_view::npos) continue;
    variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

// The port, token and turn folder are not copied in: they belong to a single launch, and would
// keep a later step's spec from equalling the held one. The environment is read afresh here, so a
// variable changed between two steps shows up in the new spec.
CliLaunchSpec build_cli_launch_spec(const BridgeConfig& config, const engine::EngineRequest& request) {
  CliLaunchSpec spec;
  spec.model = request.model;
  spec.cli_program = config.cli_program;
  spec.mcp_server_name = config.mcp_server_name;
  spec.system_prompt = request.system;
  // Starts as an array so that a request without tools yields [] and not null; the tools keep the
  // order of the request.
  spec.tools = Json::array();
  for (const engine::ToolDefinition& tool : request.tools) {
    spec.tools.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  }
  // Storing the word instead of the level makes off, minimal and low the same setting, as they are
  // on the command line.
  spec.effort = effort_word(request.thinking_level);
  spec.environment = build_cli_environment(process_environment(), config.config_dir, config.extra_environment);
  return spec;
}

}  // namespace corvanel::bridge
