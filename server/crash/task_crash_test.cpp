// A failure inside a task of the runtime is reported as a crash of that task;
// the server goes on and the task's join tells that it failed.

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/crash/crash.hpp"
#include "server/logging/forked_child.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/testing.hpp"

namespace {

int count_matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(TaskCrash, AFailingTaskIsReportedOnceAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    void (*fail)();
    const char* message;
  };
  const Case cases[] = {
      {"panic", [] { crash::panic("index out of range"); }, "index out of range"},
      {"exception", [] { throw std::runtime_error("queue broke"); }, "queue broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = testing_child::fresh_dir("task-crash");
    auto path = dir / "server.log";
    auto outcome = testing_child::run([&] {
      logging::init(0, path);
      auto runtime = rt::Runtime::create();
      if (!runtime) ::_exit(3);
      auto failing = c.fail;
      const bool joined_as_failure = (*runtime)->block_on([failing]() -> boost::asio::awaitable<bool> {
        // The failure comes in as a parameter, kept by the task itself: a
        // capture would live in a closure gone before the task first runs.
        auto handle = rt::spawn([](void (*fail)()) -> boost::asio::awaitable<void> {
          fail();
          co_return;
        }(failing));
        auto result = co_await handle.join();
        co_return !result.has_value();
      }());
      ::_exit(joined_as_failure ? 0 : 4);
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    const std::string log = testing_child::read_file(path);
    EXPECT_EQ(count_matches(log, "panic in thread '[^']*' at [^:]*:[^ ]* " + std::string(c.message)), 1) << log;
  }
}

}  // namespace
