#pragma once
// A value behind its own lock, for short critical sections that never span a wait.
#include <mutex>

namespace corvanel::base {

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

}  // namespace corvanel::base
