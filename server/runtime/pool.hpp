#pragma once
// The blocking pool seen from plain code, without the asynchronous headers:
// a blocking job that wants helpers on other threads hands them over here.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rt {

// The processor cores this process may run on (at least 1).
unsigned usable_cores();

// Queues `job` on the blocking pool of the runtime whose thread runs the
// caller and gives true; outside a runtime leaves `job` as it is and gives false.
bool submit_to_current_pool(std::move_only_function<void()>& job);

// Helper jobs of one piece of work: each runs on the current blocking pool,
// or on a thread of its own outside a runtime; `join` waits for all of them.
// Telling the jobs to stop is the owner's: they must end for `join` to return.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() { join(); }

  void spawn(std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::move_only_function<void()> job = [this, fn = std::move(fn)]() mutable {
      fn();
      std::lock_guard lock(mutex_);
      --running_;
      done_.notify_all();
    };
    if (!submit_to_current_pool(job)) threads_.emplace_back(std::move(job));
  }

  void join() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace rt
