#pragma once
// The Claude Code programs a process runs: its children whose working folder is a bridge turn
// folder ("corvanel-turn-…"), zombies left out. For tests that check a program is held, reused
// or gone.
#include <sys/types.h>

#include <vector>

namespace corvanel::testing {

std::vector<pid_t> turn_programs_of(pid_t parent);

}  // namespace corvanel::testing
