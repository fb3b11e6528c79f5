#pragma once
// Runs asynchronous jobs at once, each on a runtime task of its own, at most
// `limit` at a time, and gives their results in job order whatever order they
// finish in. A job whose task ended abnormally gives none.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/runtime/task.hpp"

namespace push {

template <class T>
using Job = std::function<boost::asio::awaitable<T>()>;

namespace detail {

template <class T>
struct Batch {
  std::vector<Job<T>> jobs;
  std::vector<std::optional<T>> results;
  std::atomic<std::size_t> next{0};
};

template <class T>
boost::asio::awaitable<void> run_one(std::shared_ptr<Batch<T>> batch, std::size_t i) {
  Job<T> job = std::move(batch->jobs[i]);
  T result = co_await job();
  batch->results[i] = std::move(result);
}

// Takes the next job as long as there is one; each job gets a task of its own.
template <class T>
boost::asio::awaitable<void> lane(std::shared_ptr<Batch<T>> batch) {
  for (;;) {
    const std::size_t i = batch->next.fetch_add(1);
    if (i >= batch->jobs.size()) co_return;
    auto task = rt::spawn(run_one(batch, i));
    (void)co_await task.join();
  }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> in_parallel(std::vector<Job<T>> jobs, std::size_t limit) {
  auto batch = std::make_shared<detail::Batch<T>>();
  const std::size_t n = jobs.size();
  batch->results.resize(n);
  batch->jobs = std::move(jobs);
  std::vector<rt::JoinHandle<void>> lanes;
  for (std::size_t k = 0; k < std::min(n, limit == 0 ? 1 : limit); ++k) lanes.push_back(rt::spawn(detail::lane(batch)));
  for (auto& l : lanes) (void)co_await l.join();
  co_return std::move(batch->results);
}

}  // namespace push
