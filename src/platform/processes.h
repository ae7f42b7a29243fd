#pragma once
// Other processes as /proc shows them now: the children of a process, with their state letter
// ('Z' for one that has ended and waits to be reaped), and a process's arguments.
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvanel::platform {

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';
};

// Empty when /proc cannot be read.
std::vector<ProcessEntry> child_processes(pid_t parent);

// The arguments the process was started with, its program's name first (/proc/<pid>/cmdline,
// at most 2 MiB of it); empty when they cannot be read (an ended process, one outside this
// process's view).
std::vector<std::string> process_arguments(pid_t pid);

}  // namespace corvanel::platform
