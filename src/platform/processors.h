#pragma once
// Which processor a thread runs on, and giving it up to another thread.

namespace corvanel::platform {

// The processor the calling thread runs on at this moment; -1 where the system does not say.
int current_processor();

// When the calling thread runs on `processor`, lets another thread ready to run there go first,
// once; otherwise does nothing.
void give_way_on(int processor);

}  // namespace corvanel::platform
