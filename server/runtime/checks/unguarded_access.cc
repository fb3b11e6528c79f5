// Compiled by a test (with clang) that expects the thread-safety analysis to
// refuse it: guarded data touched without its lock.
#include "server/runtime/locking.hpp"

struct Counter {
  rt::detail::Mutex mutex;
  int value VANTREL_GUARDED_BY(mutex) = 0;
};

int locked(Counter& c) {
  rt::detail::UniqueLock lock(c.mutex);
  return ++c.value;
}

int unlocked(Counter& c) { return ++c.value; }
