#include "platform/processors.h"

#if defined(__linux__)
#include <sched.h>
#else
#include <thread>
#endif

namespace corvanel::platform {

#if defined(__linux__)
int current_processor() { return ::sched_getcpu(); }

void give_way_on(int processor) {
  if (processor >= 0 && ::sched_getcpu() == processor) ::sched_yield();
}
#else
int current_processor() { return -1; }

void give_way_on(int processor) {
  if (processor >= 0 && processor == current_processor()) std::this_thread::yield();
}
#endif

}  // namespace corvanel::platform
