#pragma once
// The benchmarks' heap figures, whichever allocator the program links (glibc's malloc or
// mimalloc, corvanel_allocator): bytes allocated through operator new and not yet freed, counted
// from start_counting_heap() on (the count before it is zero), and a way to hand freed memory
// back to the system before a reading of the resident size.
#include <cstdint>

namespace corvanel::bench {

// Counting costs a little on every allocation, so a benchmark counts around its heap readings
// only, not in its timings. Between two readings taken while counting, the difference is what
// was allocated less what was freed meanwhile, whenever the freed blocks were allocated.
void start_counting_heap();
void stop_counting_heap();
// The bytes counted as held now: subtract two readings for what lay between them (a reading
// alone can be below zero once blocks from before the counting are freed).
std::int64_t heap_in_use();
// The free memory the allocator keeps for the calling thread, handed back (malloc_trim for
// glibc's; mimalloc's collection), so that a resident-size reading shows what is really held.
void release_free_memory();

}  // namespace corvanel::bench
