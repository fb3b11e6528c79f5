#include "server/crash/crash.hpp"

#include "support/utf8.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>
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
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include "server/logging/fixed_text.hpp"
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
// A fatal signal may strike inside the allocator or the logger with their locks
// held, so its report is made from these, in buffers allocated here, with
// async-signal-safe calls only.
struct Handler {
  bool chain = false;
  void (*previous)(const Failure&, const std::string& thread) = nullptr;
  const logging::Target* target = nullptr;
  std::optional<ImageInfo> image;
  std::string program;
  std::string process_name;
  // The report's second line, the same for every failure.
  std::string build_line;
  // Room for a signal's report and for the record around it; taken by the
  // first thread that reports a signal, the process ends right after.
  std::vector<char> report_buffer;
  std::vector<char> record_buffer;
  std::atomic_flag signal_buffers_taken;
};

std::atomic<Handler*> installed{nullptr};

// Set while the thread reports a failure: a second one on the way, a signal
// included, ends the process at once.
thread_local bool reporting = false;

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

// The text of a signal's message, written into `out`.
void signal_message(logging::FixedText& out, int sig, const siginfo_t* info) {
  const char* name = "signal";
  const char* what = "";
  switch (sig) {
    case SIGSEGV: name = "SIGSEGV"; what = "invalid memory reference"; break;
    case SIGBUS: name = "SIGBUS"; what = "bus error"; break;
    case SIGFPE: name = "SIGFPE"; what = "arithmetic error"; break;
    case SIGILL: name = "SIGILL"; what = "illegal instruction"; break;
    case SIGABRT: name = "SIGABRT"; what = "aborted"; break;
  }
  out.append("fatal signal ");
  out.append(name);
  out.append(" (");
  out.append(what);
  out.append(")");
  if ((sig == SIGSEGV || sig == SIGBUS) && info) {
    out.append(" at address ");
    out.append_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
}

// The calling thread's label, as `current_thread_label` gives it, into `out`.
void signal_safe_thread_label(logging::FixedText& out, const Handler& handler) {
  char name[64] = {};
#if defined(__linux__)
  if (::prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
#else
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
#endif
  name[sizeof name - 1] = '\0';
  std::string_view raw(name);
  // Invalid sequences become U+FFFD, as `support::lossy_utf8` makes them.
  char text[sizeof name * 3];
  logging::FixedText lossy(text);
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t bad = 0;
    std::size_t n = support::utf8_sequence(raw, i, &bad);
    if (n) {
      lossy.append(raw.substr(i, n));
      i += n;
    } else {
      lossy.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
#if defined(__APPLE__)
  (void)handler;
  std::string_view process;  // threads start without a name here
#else
  std::string_view process = handler.process_name;
#endif
  bool unnamed = lossy.size() == 0 || lossy.view() == process;
  if (!unnamed) {
    out.append(lossy.view());
  } else {
    out.append(on_main_thread() ? "main" : "<unnamed>");
  }
}

struct FixedWalk {
  std::uint64_t* frames;
  std::size_t count;
  std::size_t max;
};

_Unwind_Reason_Code fixed_walk_step(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<FixedWalk*>(arg);
  auto ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = static_cast<std::uint64_t>(ip);
  return walk->count >= walk->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The report of a fatal signal: the same record as `hook` logs, made from what
// `install` prepared. The unwinder was run once there, so that it has nothing
// left to load or allocate here.
__attribute__((noinline)) void report_signal(Handler& handler, int sig, const siginfo_t* info) {
  std::uint64_t frames[max_frames];
  FixedWalk walk{frames, 0, max_frames};
  _Unwind_Backtrace(fixed_walk_step, &walk);

  // One thread at a time: a second thread failing meanwhile waits for the
  // process to end.
  while (handler.signal_buffers_taken.test_and_set(std::memory_order_acquire)) {
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }

  char thread[256];
  logging::FixedText thread_text(thread);
  signal_safe_thread_label(thread_text, handler);
  char message[256];
  logging::FixedText message_text(message);
  signal_message(message_text, sig, info);

  if (handler.target && handler.target->enabled(logging::Level::error)) {
    logging::FixedText text(handler.report_buffer);
    text.append("panic in thread '");
    text.append(thread_text.view());
    text.append("' at unknown: ");
    text.append(message_text.view());
    text.append('\n');
    text.append(handler.build_line);
    for (std::size_t i = 0; i < walk.count; ++i) {
      auto address = frames[i];
      bool inside = false;
      if (handler.image) {
        for (const auto& s : handler.image->segments) {
          if (s.start <= address && address - s.start < s.size) {
            inside = true;
            break;
          }
        }
      }
      text.append("\ncrash frame ");
      text.append_decimal(i);
      text.append(' ');
      if (inside) {
        text.append(handler.program);
        text.append('+');
        text.append_hex(address - handler.image->base);
      } else {
        text.append_hex(address);
      }
    }
    logging::detail::write_record_signal_safe(logging::Level::error, handler.target->name(),
                                              text.view(), handler.record_buffer);
  }
  if (handler.chain && handler.previous) {
    // What the previous handler prints, `default_handler`, without its allocation.
    char line[768];
    logging::FixedText out(line);
    out.append("thread '");
    out.append(thread_text.view());
    out.append("' panicked at unknown:\n");
    out.append(message_text.view());
    out.append('\n');
    logging::write_stderr(out.view());
  }
}

// Reports the failure once per thread and ends the process. A failure while
// reporting ends it at once.
[[noreturn]] void fail(const Failure& failure) {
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

// Not instrumented by AddressSanitizer: before a call that does not return it
// looks up the thread's stack, and on the alternate signal stack that reads
// /proc/self/maps through malloc.
__attribute__((no_sanitize("address"))) void on_signal(int sig, siginfo_t* info, void*) {
  if (!reporting) {
    reporting = true;
    // Installed before the signal handlers are, and never taken down.
    if (auto* handler = installed.load(std::memory_order_acquire)) report_signal(*handler, sig, info);
  }
  ::_exit(exit_status);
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
  {
    Report head;
    head.program = handler->program;
    head.version = VANTREL_VERSION;
    head.platform = platform();
    head.image = handler->image;
    auto text = head.text();
    handler->build_line = text.substr(text.find('\n') + 1);
  }
  // A signal's report: its two lines, each frame's line, and the record's
  // time stamp, level and target around them.
  constexpr std::size_t head_room = 1024;
  constexpr std::size_t frame_room = 64;
  std::size_t report_size =
      head_room + handler->build_line.size() + max_frames * (frame_room + handler->program.size());
  handler->report_buffer.resize(report_size);
  handler->record_buffer.resize(report_size + 256 + handler->target->name().size());
  // Runs the unwinder through a whole stack now, so that whatever it loads or
  // caches on first use is in place before a failing thread needs it.
  (void)collect_frames();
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
