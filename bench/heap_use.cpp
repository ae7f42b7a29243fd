/*
 * Replaces the program's global operator new and delete and, while counting is on, keeps a running
 * total of the bytes in the blocks they hand out. Allocations are added in counted and frees taken
 * off in release, both by the allocator's usable size, so the total includes its rounding up. A
 * caller starts the count, reads it before and after the work and subtracts. Memory taken by
 * calling malloc directly is not in the total.
 */
#include "heap_use.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef CORVANEL_MIMALLOC
#include <mimalloc.h>
#endif

namespace corvanel::bench {
namespace {

std::atomic<bool> counting{false};
// Signed: blocks allocated before counting began are subtracted when they are freed.
std::atomic<std::int64_t> held{0};

// Lets null through uncounted, so the throwing and the nothrow forms can both wrap their malloc in
// it.
void* counted(void* block) {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  }
  return block;
}

void uncount(void* block) {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for a failure here, while new must give a real
  // pointer even for size 0.
  if (void* block = counted(std::malloc(size == 0 ? 1 : size))) return block;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  // For 100 bytes aligned to 64 the rounding gives (100 + 63) / 64 * 64 = 128.
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* block = counted(std::aligned_alloc(align, rounded == 0 ? align : rounded))) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  // Must come before the free: the block's size can't be asked for afterwards.
  uncount(block);
  std::free(block);
}

}  // namespace

void start_counting_heap() {
  // Zeroed before counting is switched on; the other way round, an allocation by another thread in
  // between would be lost.
  held.store(0);
  counting.store(true);
}

void stop_counting_heap() { counting.store(false); }

std::int64_t heap_in_use() { return held.load(); }

void release_free_memory() {
#ifdef CORVANEL_MIMALLOC
  mi_collect(true);
#else
  malloc_trim(0);
#endif
}

}  // namespace corvanel::bench

// The replacements every operator new and delete of the program goes through.
void* operator new(std::size_t size) { return corvanel::bench::allocate(size); }
void* operator new[](std::size_t size) { return corvanel::bench::allocate(size); }
// Doesn't go through allocate, whose bad_alloc would end the program in a noexcept function; a
// failure returns null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return corvanel::bench::counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return corvanel::bench::counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return corvanel::bench::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return corvanel::bench::allocate_aligned(size, alignment);
}
void operator delete(void* block) noexcept { corvanel::bench::release(block); }
void operator delete[](void* block) noexcept { corvanel::bench::release(block); }
// The size passed in is ignored: release asks the allocator, so it subtracts the same measure that
// was added.
void operator delete(void* block, std::size_t) noexcept { corvanel::bench::release(block); }
void operator delete[](void* block, std::size_t) noexcept { corvanel::bench::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { corvanel::bench::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { corvanel::bench::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { corvanel::bench::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { corvanel::bench::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { corvanel::bench::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { corvanel::bench::release(block); }
