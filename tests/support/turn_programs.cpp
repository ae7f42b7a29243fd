#include "support/turn_programs.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvanel::testing {

std::vector<pid_t> turn_programs_of(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
    if (error || cwd.string().find("/corvanel-turn-") == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state and the parent follow the command name, which may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent && state != "Z") pids.push_back(std::stoi(entry.path().filename().string()));
  }
  return pids;
}

}  // namespace corvanel::testing
