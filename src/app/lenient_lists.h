#pragma once
// Changing a record's lenient list (base::LenientList) without losing the elements that did
// not read: they are written back between the same neighbours.
#include "base/json_record.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvanel::app {

// Removes the items for which `remove` holds; answers how many went.
template <class T, class Remove>
std::size_t erase_lenient_if(base::LenientList<T>& list, Remove remove) {
  std::vector<std::size_t> kept_before(list.items.size() + 1, 0);  // items kept among the first i
  std::vector<T> items;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const bool gone = remove(std::as_const(list.items[i]));
    kept_before[i + 1] = kept_before[i] + (gone ? 0 : 1);
    if (!gone) items.push_back(std::move(list.items[i]));
  }
  const std::size_t removed = list.items.size() - items.size();
  for (auto& [position, raw] : list.kept) position = kept_before[std::min(position, list.items.size())];
  list.items = std::move(items);
  return removed;
}

}  // namespace corvanel::app
