#include "platform/processes.h"

#include "platform/files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanel::platform {

namespace {

// A stat line is one short line; a /proc with more entries than this is read in part.
constexpr std::size_t kProcStatLimit = 4096;
constexpr std::size_t kProcEntryLimit = 1 << 20;
constexpr std::size_t kCommandLineLimit = 2 * 1024 * 1024;  // the kernel's own bound on arguments

std::string read_proc_stat(const std::filesystem::path& file) {
  std::string text;
  auto fd = open_regular_for_reading(file);
  if (!fd) return text;
  char buffer[kProcStatLimit];
  auto n = read_some(fd->get(), buffer);
  if (n) text.assign(buffer, *n);
  return text;
}

}  // namespace

std::vector<ProcessEntry> child_processes(pid_t parent) {
  std::vector<ProcessEntry> children;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  std::size_t seen = 0;
  for (; !ec && entries != std::filesystem::directory_iterator() && seen < kProcEntryLimit; entries.increment(ec), ++seen) {
    const std::string name = entries->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    // "pid (name) S ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    const std::string stat = read_proc_stat(entries->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string_view rest = std::string_view(stat).substr(close + 2);
    const char state = rest[0];
    pid_t ppid = -1;
    const auto ppid_at = rest.find(' ');
    if (ppid_at == std::string_view::npos) continue;
    const std::string_view field = rest.substr(ppid_at + 1);
    if (std::from_chars(field.data(), field.data() + field.size(), ppid).ec != std::errc()) continue;
    if (ppid == parent) children.push_back({pid, state});
  }
  return children;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::vector<std::string> args;
  auto fd = open_regular_for_reading("/proc/" + std::to_string(pid) + "/cmdline");
  if (!fd) return args;
  std::string text;
  char buffer[4096];
  while (text.size() < kCommandLineLimit) {
    auto n = read_some(fd->get(), buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\0', at), text.size());
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace corvanel::platform
