#pragma once
// A mutex and its guards annotated for clang's thread-safety analysis
// (-Wthread-safety): data marked VANTREL_GUARDED_BY(m) may only be touched
// with `m` held, and functions marked VANTREL_REQUIRES(m) only be called so.
// Other compilers see plain std::mutex code.
//
// Thread safety: distinct objects: safe; a shared Mutex: safe, that is its
// purpose; a shared UniqueLock: unsafe (it belongs to the thread that made it).

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTREL_THREAD_ANNOTATION(x)
#endif

#define VANTREL_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(capability(x))
#define VANTREL_SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)
#define VANTREL_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(guarded_by(x))
#define VANTREL_REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTREL_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTREL_RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTREL_EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace rt::detail {

class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VANTREL_ACQUIRE() { m_.lock(); }
  void unlock() VANTREL_RELEASE() { m_.unlock(); }
  // For condition variables, through UniqueLock.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex from construction to destruction, except between an
// unlock() and the next lock(). Waiting on a condition variable releases and
// retakes it inside the wait, which the analysis need not see: the mutex is
// held again when the wait returns.
class VANTREL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) VANTREL_ACQUIRE(m) : lock_(m.native()) {}
  ~UniqueLock() VANTREL_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() VANTREL_ACQUIRE() { lock_.lock(); }
  void unlock() VANTREL_RELEASE() { lock_.unlock(); }

  // Write wait loops out (`while (!ready) lock.wait(cv);`) rather than pass a
  // predicate: a lambda is checked as a function of its own, which holds nothing.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class TimePoint>
  std::cv_status wait_until(std::condition_variable& cv, const TimePoint& t) {
    return cv.wait_until(lock_, t);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace rt::detail
