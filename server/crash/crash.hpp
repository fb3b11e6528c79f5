#pragma once
// Crash reports. A fatal programming failure on any thread (a broken invariant
// raised with `crash::panic`, an uncaught exception, std::terminate, or a fatal
// signal) is written into the log as one error record that names the thread,
// the place and the message, identifies the exact build and lists the stack's
// return addresses relative to the program image, then the process ends with
// exit status 101 when the failure is on the main thread. Off the main thread
// the failing thread unwinds instead: a panic there is thrown as
// `crash::Panicked`, which a task of the runtime turns into a crashed task and
// anything else turns into the end of the process.

#include <cstddef>
#include <exception>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace crash {

inline constexpr std::size_t max_frames = 128;
inline constexpr int exit_status = 101;
inline constexpr const char* test_panic_variable = "VANTREL_TEST_PANIC";

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct ImageInfo {
  std::vector<Segment> segments;
  std::optional<std::string> build_id;
  std::uint64_t base = 0;  // where the image's header is loaded
};

struct Report {
  std::string location;
  std::string thread;
  std::string message;
  std::string program;
  std::string version;
  std::string platform;
  std::optional<ImageInfo> image;
  std::vector<std::uint64_t> frames;  // innermost first

  // The report as logged: several lines, no trailing newline.
  std::string text() const;
};

// What the handler is told about a failure.
struct Failure {
  std::optional<std::string> message;                // none: not a text
  std::optional<std::source_location> location;      // none: not known (signals, terminate)
};

// Thrown by `panic` off the main thread, once the failure has been reported.
class Panicked : public std::exception {
 public:
  explicit Panicked(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Installs the crash handler (terminate handler, fatal signal handlers, the
// handler of `panic`). With `chain`, the failure is also written to standard
// error after it is logged, as the handler in place before would have done.
void install(bool chain);

// The handler's body: builds the report on the calling thread and logs it.
void hook(const Failure& failure);

// Reports a broken invariant; ends the process on the main thread, else throws
// `Panicked` so that the failing thread unwinds.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Reports an exception that escaped a task of the runtime, unless it is a
// panic that was reported already.
void report_escaped(const std::exception_ptr& failure);

// Crashes on purpose when VANTREL_TEST_PANIC is exactly "1".
void run_self_test();

// ---- what a report is made of, each usable on its own

// Return addresses of the calling thread's stack, innermost first.
std::vector<std::uint64_t> collect_frames(std::size_t max = max_frames);

// The program image as the dynamic loader sees it; none when it cannot be read.
std::optional<ImageInfo> main_image();

// Walks the load commands of a 64-bit Mach-O header held in `bytes` (the header
// and `sizeofcmds` bytes of commands). Segments other than __PAGEZERO are
// shifted by `slide`; the UUID command gives the build id.
std::optional<ImageInfo> parse_macho(std::span<const std::byte> bytes, std::uint64_t slide,
                                     std::uint64_t base);

// The GNU build id from the bytes of an ELF note segment, as lower-case hex
// (the form readelf prints). `align` is the segment's alignment (4 or 8).
std::optional<std::string> elf_build_id(std::span<const std::byte> notes, std::size_t align);

// 16 UUID bytes as upper-case hex grouped 8-4-4-4-12.
std::string uuid_text(std::span<const std::byte, 16> uuid);

// "main" for the unnamed main thread, "<unnamed>" for other unnamed threads.
// On Linux an unnamed thread carries the process's name, so a name equal to
// `process_name` counts as none.
std::string thread_label(bool is_main, std::string_view name, std::string_view process_name);
std::string current_thread_label();

// The operating-system word and the architecture word, e.g. "macos-x64", "linux-x64".
std::string platform();
// The stem of the running executable's file name, or "unknown".
std::string program_name();
std::string format_location(const std::source_location& location);

}  // namespace crash

// A panic whose message is formatted.
#define VANTREL_PANIC(...) ::crash::panic(::fmt::format(__VA_ARGS__), std::source_location::current())
