#include "support/node_peer.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>

namespace corvanel::testing {

std::filesystem::path peers_dir() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "peers";
}

bool node_peers_installed() { return std::filesystem::exists(peers_dir() / "node_modules"); }

std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

std::optional<Json> run_node_peer(const std::string& script, const Json& input, std::string* failure) {
  TempDir dir;
  const auto input_path = dir / "input.json";
  write_file(input_path, input.dump());
  // Standard error stays apart so warnings never corrupt the JSON answer.
  const std::string command = "node '" + (peers_dir() / script).string() + "' '" + input_path.string() + "' 2>'" +
                              (dir / "stderr.txt").string() + "'";
  const std::string output = command_output(command);
  try {
    return Json::parse(output);
  } catch (const std::exception&) {
    if (failure != nullptr) *failure = output + read_file(dir / "stderr.txt");
    return std::nullopt;
  }
}

}  // namespace corvanel::testing
