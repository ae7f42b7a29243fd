#pragma once
// What the web benchmarks share: a folder of input files for a Node script under bench/, the
// script run with node from PATH, and its one JSON line of figures read back.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace corvanel::bench {

inline std::filesystem::path web_bench_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The script's standard output (one line of JSON), or nothing when node failed.
inline std::optional<std::string> run_web_bench_script(const std::string& script, const std::string& arguments) {
  const std::string command = "node '" + std::string(CORVANEL_SOURCE_DIR) + "/bench/" + script + "' " + arguments;
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0 || output.empty()) return std::nullopt;
  return output;
}

}  // namespace corvanel::bench
