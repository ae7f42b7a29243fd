#pragma once
// A lookup from 64-bit hashes to entry numbers of the caller's own list, in one flat array
// (open addressing, linear probing, at most three quarters full). The caller keeps the keys and says which entry equals the
// key looked for: folding tens of thousands of lines and building the model do one lookup per
// id, and a node-based hash map spends most of that time allocating and chasing nodes.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::store::graph::detail {

class FlatIndex {
 public:
  // Room for `expected` entries without growing.
  explicit FlatIndex(std::size_t expected) { allocate(capacity_for(expected)); }

  // The entry equal to the key (same(entry) is true), or none.
  template <class Same>
  std::optional<std::uint32_t> find(std::uint64_t hash, Same&& same) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t pos = hash & mask_;; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.entry == kEmpty) return std::nullopt;
      if (slot.tag == tag && same(slot.entry)) return slot.entry;
    }
  }

  // Starts loading the slot a lookup of this hash begins at, for a caller with several lookups
  // to make: their waits on memory then overlap.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  // The entry equal to the key; when there is none, records `entry` for it and answers none.
  template <class Same>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, std::uint32_t entry, Same&& same) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint32_t tag = tag_of(hash);
    std::size_t pos = hash & mask_;
    for (;; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.entry == kEmpty) break;
      if (slot.tag == tag && same(slot.entry)) return slot.entry;
    }
    slots_[pos] = {tag, entry};
    ++count_;
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  // The hash's low half: the place in the table (of at most 2^32 slots), and what tells most
  // unequal keys apart without asking the caller. Eight bytes a slot: the lookups of a fold
  // wait mostly on the table's memory.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = kEmpty;
  };
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

  static std::size_t capacity_for(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity * 3 < expected * 4) capacity *= 2;
    return capacity;
  }
  void allocate(std::size_t capacity) {
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    allocate(old.size() * 2);
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty) continue;
      std::size_t pos = slot.tag & mask_;
      while (slots_[pos].entry != kEmpty) pos = (pos + 1) & mask_;
      slots_[pos] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

inline std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Spreads the bits of a number whose low bits alone would cluster (pairs of small indices).
inline std::uint64_t hash_number(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  return value ^ (value >> 33);
}

}  // namespace corvanel::store::graph::detail
