#include "platform/processors.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace corvanel::platform {

#if defined(__linux__)
int current_processor() { return ::sched_getcpu(); }

void give_way_on(int processor) {
  if (processor >= 0 && ::sched_getcpu() == processor) ::sched_yield();
}
#else
// No processor is ever named here, so there is nothing to give way on.
int current_processor() { return -1; }

void give_way_on(int) {}
#endif

}  // namespace corvanel::platform
