#include "server/crash/crash.hpp"

#include "support/utf8.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/syscall.h>
#endif

#include "server/logging/logging.hpp"
#include "server/logging/sinks.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

namespace crash {
namespace {

constexpr std::string_view crash_target = "vantrel_core::crash";

// Everything the handler needs that is better had before anything fails: the
// image does not move, and the loader's queries are not safe inside a signal.
struct Handler {
  bool chain = false;
  void (*previous)(const Failure&, const std::string& thread) = nullptr;
  const logging::Target* target = nullptr;
  std::optional<ImageInfo> image;
  std::string program;
  std::string process_name;
};

std::atomic<Handler*> installed{nullptr};

std::string location_text(const Failure& failure) {
  return failure.location ? format_location(*failure.location) : std::string("unknown");
}

// What a failure prints when no crash handler is installed, and what a chained
// handler prints after the report is logged.
void default_handler(const Failure& failure, const std::string& thread) {
  logging::write_stderr(fmt::format("thread '{}' panicked at {}:\n{}\n", thread,
                                    location_text(failure),
                                    failure.message.value_or("(no message)")));
}

#if !defined(__APPLE__)
// The name every thread starts with: the main thread's, taken from the program file.
std::string read_process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}
#endif

bool on_main_thread() {
#if defined(__APPLE__)
  return pthread_main_np() != 0;
#else
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
#endif
}

struct Walk {
  std::vector<std::uint64_t>* out;
  std::size_t max;
};

_Unwind_Reason_Code walk_step(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  auto ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->out->push_back(static_cast<std::uint64_t>(ip));
  return walk->out->size() >= walk->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

std::string signal_message(int sig, const siginfo_t* info) {
  const char* name = "signal";
  const char* what = "";
  switch (sig) {
    case SIGSEGV: name = "SIGSEGV"; what = "invalid memory reference"; break;
    case SIGBUS: name = "SIGBUS"; what = "bus error"; break;
    case SIGFPE: name = "SIGFPE"; what = "arithmetic error"; break;
    case SIGILL: name = "SIGILL"; what = "illegal instruction"; break;
    case SIGABRT: name = "SIGABRT"; what = "aborted"; break;
  }
  auto text = fmt::format("fatal signal {} ({})", name, what);
  if ((sig == SIGSEGV || sig == SIGBUS) && info)
    text += fmt::format(" at address {:#x}", reinterpret_cast<std::uintptr_t>(info->si_addr));
  return text;
}

// Reports the failure once per thread and ends the process. A failure while
// reporting ends it at once.
[[noreturn]] void fail(const Failure& failure) {
  static thread_local bool reporting = false;
  if (!reporting) {
    reporting = true;
    if (installed.load(std::memory_order_acquire)) {
      hook(failure);
    } else {
      default_handler(failure, current_thread_label());
    }
  }
  ::_exit(exit_status);
}

void on_signal(int sig, siginfo_t* info, void*) {
  Failure failure;
  failure.message = signal_message(sig, info);
  fail(failure);
}

[[noreturn]] void on_terminate() {
  Failure failure;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panicked&) {
      ::_exit(exit_status);  // reported where it was raised
    } catch (const std::exception& e) {
      failure.message = e.what();
    } catch (const std::string& s) {
      failure.message = s;
    } catch (const char* s) {
      if (s) failure.message = s;
    } catch (...) {
    }
  }
  fail(failure);
}

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void install_signal_handlers() {
  // The handler must run even when the stack itself has overflowed.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    constexpr std::size_t size = 128 * 1024;
    stack_t alt{};
    alt.ss_sp = new char[size];
    alt.ss_size = size;
    ::sigaltstack(&alt, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals) ::sigaction(sig, &action, nullptr);
}

}  // namespace

std::string Report::text() const {
  std::string out = fmt::format("panic in thread '{}' at {}: {}\n", thread, location, message);
  std::string build_id = image && image->build_id ? *image->build_id : "unknown";
  std::string base = image ? fmt::format("{:#x}", image->base) : "unknown";
  fmt::format_to(std::back_inserter(out), "crash program={} version={} platform={} build-id={} base={}",
                 program, version, platform, build_id, base);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto address = frames[i];
    bool inside = false;
    if (image) {
      for (const auto& s : image->segments) {
        if (s.start <= address && address - s.start < s.size) {
          inside = true;
          break;
        }
      }
    }
    if (inside) {
      fmt::format_to(std::back_inserter(out), "\ncrash frame {} {}+{:#x}", i, program,
                     address - image->base);
    } else {
      fmt::format_to(std::back_inserter(out), "\ncrash frame {} {:#x}", i, address);
    }
  }
  return out;
}

std::string format_location(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

std::string platform() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("{}-{}", os, arch);
}

std::string program_name() {
  std::string path;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return "unknown";
  path.resize(std::strlen(path.c_str()));
#else
  std::error_code ec;
  path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "unknown";
  // The link of a program replaced on disk while it runs.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
#endif
  auto stem = std::filesystem::path(path).stem().string();
  if (stem.empty()) return "unknown";
  return support::lossy_utf8(stem);
}

std::string thread_label(bool is_main, std::string_view name, std::string_view process_name) {
  bool unnamed = name.empty() || name == process_name;
  if (!unnamed) return std::string(name);
  return is_main ? "main" : "<unnamed>";
}

std::string current_thread_label() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
#if defined(__APPLE__)
  std::string process;  // threads start without a name here
#else
  auto* handler = installed.load(std::memory_order_acquire);
  std::string process = handler ? handler->process_name : read_process_name();
#endif
  return thread_label(on_main_thread(), support::lossy_utf8(name), process);
}

__attribute__((noinline)) std::vector<std::uint64_t> collect_frames(std::size_t max) {
  std::vector<std::uint64_t> frames;
  if (max == 0) return frames;
  frames.reserve(max);
  Walk walk{&frames, max};
  _Unwind_Backtrace(walk_step, &walk);
  return frames;
}

void hook(const Failure& failure) {
  Report report;
  report.frames = collect_frames();
  auto* handler = installed.load(std::memory_order_acquire);
  report.image = handler ? handler->image : main_image();
  report.thread = current_thread_label();
  report.message = failure.message.value_or("(no message)");
  report.program = handler ? handler->program : program_name();
  report.location = location_text(failure);
  report.platform = platform();
  report.version = VANTREL_VERSION;

  const auto& target = handler && handler->target ? *handler->target
                                                  : logging::target(crash_target);
  if (target.enabled(logging::Level::error)) {
    if (logging::detail::thread_in_sink()) {
      // The failure happened inside the logger: its lock may be held.
      std::string line;
      logging::format_record(line, std::chrono::system_clock::now(), logging::Level::error,
                             target.name(), report.text(), false);
      logging::write_stderr(line);
    } else {
      target.write(logging::Level::error, report.text());
    }
  }
  if (handler && handler->chain && handler->previous) handler->previous(failure, report.thread);
}

void install(bool chain) {
  auto* handler = new Handler;
  handler->chain = chain;
  auto* earlier = installed.load();
  handler->previous = earlier ? earlier->previous : default_handler;
  handler->target = &logging::target(crash_target);
  handler->image = main_image();
  handler->program = program_name();
#if !defined(__APPLE__)
  handler->process_name = read_process_name();
#endif
  // Loads the unwinder now rather than inside a failing thread.
  (void)collect_frames(1);
  installed.store(handler, std::memory_order_release);
  install_signal_handlers();
  std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location location) {
  Failure failure{std::string(message), location};
  if (on_main_thread()) fail(failure);
  if (installed.load(std::memory_order_acquire)) {
    hook(failure);
  } else {
    default_handler(failure, current_thread_label());
  }
  throw Panicked(std::string(message));
}

void report_escaped(const std::exception_ptr& failure) {
  if (!failure) return;
  Failure f;
  try {
    std::rethrow_exception(failure);
  } catch (const Panicked&) {
    return;
  } catch (const std::exception& e) {
    f.message = e.what();
  } catch (const std::string& text) {
    f.message = text;
  } catch (...) {
  }
  if (installed.load(std::memory_order_acquire)) hook(f);
}

void run_self_test() {
  const char* value = std::getenv(test_panic_variable);
  if (value && std::string_view(value) == "1") {
    panic(fmt::format("{}=1: deliberate panic, to test crash reports", test_panic_variable));
  }
}

}  // namespace crash
