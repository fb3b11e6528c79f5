#pragma once
// The process-wide logger: levelled records tagged with the module path of the
// code that logged them ("target"), filtered per module, written whole to
// standard error or to a rotating log file.
//
//   LOG_INFO("vantrel_core::run", "listening on {}:{}", host, port);
//   LOG_WARN("vantrel_core::paths", {{"path", path}, {"error", e.message()}},
//            "cannot read the configuration");
//
// The target must be a constant text (each call site keeps its target).
// Fields are printed after the message as ` name=value`, values in their debug
// form: texts and paths quoted and escaped, numbers and booleans as they are.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logging {

// Most severe first; a record passes a filter level when it is at least as
// severe, so the numeric order is the order of verbosity.
enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };
enum class LevelFilter : std::uint8_t { off = 0, error, warn, info, debug, trace };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// The environment variable whose filter text replaces the verbosity's default.
inline constexpr const char* filter_variable = "VANTREL_LOG";

// "info", "debug" or "trace" for a verbosity count of 0, 1, 2 or more.
std::string_view default_filter_text(std::uint8_t verbosity);

// Comma-separated directives, each a bare level (trace, debug, info, warn,
// error, off) that applies to every target, or `module::path=level` for that
// module and the modules below it, or a bare module path (all its records).
// The most specific module directive matching a target wins; a later directive
// for the same module, or a later bare level, replaces an earlier one. Targets
// that no directive covers are off, so the empty filter logs nothing.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);

  LevelFilter level_for(std::string_view target) const;
  // The most verbose level that any target can reach.
  LevelFilter max_level() const;

 private:
  std::optional<LevelFilter> default_;
  std::vector<std::pair<std::string, LevelFilter>> modules_;
};

// The filter `init` uses: the variable's text when it is set, valid UTF-8 and
// parses, otherwise the verbosity's default. `env_value` is null when unset.
Filter choose_filter(std::uint8_t verbosity, const char* env_value);

// Sets up the one logger of the process, then installs the crash handler and
// honours the crash self-test. Must be called once, before anything logs; a
// second call is a crash ("Unable to install global subscriber"). Defined with
// the start-up (server/logging_init.cpp), above both the logger and the crash
// handler, since crash reports are written through the logger.
void init(std::uint8_t verbosity, std::optional<std::filesystem::path> log_file);

// Texts given to a record as arguments come from anywhere (a port, a command
// or a device name an app sent), so a record shows them, not writes them:
// control characters, line separators, bytes that are not UTF-8 and the
// backslash as visible escapes (\n, \r, \t, \0, \\, \u{1b}, \x{ff}), and
// a text longer than `kShownBytes` cut there with a note of its full length.
// A record thus stays one line of bounded size whatever an app sends. The
// format text itself is the program's own and is written as it stands.
inline constexpr std::size_t kShownBytes = 512;
// Appends `text` as a record shows it; `quotes` escapes '"' as well.
void append_shown(std::string& out, std::string_view text, bool quotes = false);
std::string shown(std::string_view text);

// A text argument of a record; formatted as `append_shown` shows it.
struct ShownText {
  std::string_view text;
};

namespace detail {
// Texts by their type alone: values that merely convert to text (a JSON value
// does) keep their own formatting.
template <class T, class D = std::remove_cvref_t<std::decay_t<T>>>
constexpr bool is_text_v = std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                           std::is_same_v<D, const char*> || std::is_same_v<D, char*>;

template <class T>
auto as_shown(const T& v) {
  if constexpr (is_text_v<T>) {
    return ShownText{std::string_view(v)};
  } else {
    return std::cref(v);
  }
}

template <class T>
using shown_arg_t = std::conditional_t<is_text_v<T>, ShownText, const T&>;

template <class... A>
std::string format_shown(fmt::string_view format, const A&... args) {
  const std::tuple<shown_arg_t<A>...> shown_args{as_shown(args)...};
  return std::apply([&](const auto&... a) { return fmt::vformat(format, fmt::make_format_args(a...)); },
                    shown_args);
}
}  // namespace detail

// The logger half of `init`: false, and nothing changed, when a logger was
// installed already.
bool install_logger(std::uint8_t verbosity, std::optional<std::filesystem::path> log_file);

// One field of a record: its name and its value in debug form.
struct Field {
  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(debug_form(v)) {}

  std::string_view name;
  std::string value;

  static std::string quote(std::string_view text);

 private:
  template <class T>
  static std::string debug_form(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return quote(v.string());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return quote(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }
};

// A module's handle on the logger. Handles live until the process ends; the
// level follows the filter installed by `init` (everything is off before it).
class Target {
 public:
  explicit Target(std::string name) : name_(std::move(name)) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const std::string& name() const { return name_; }
  bool enabled(Level level) const {
    return passes(level, static_cast<LevelFilter>(level_.load(std::memory_order_relaxed)));
  }
  void set_level(LevelFilter level) {
    level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
  }

  // Writes one record whose message is already formatted.
  void write(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

  template <class... A>
  void log(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (enabled(level)) write(level, detail::format_shown(static_cast<fmt::string_view>(format), args...));
  }
  template <class... A>
  void log(Level level, std::initializer_list<Field> fields, fmt::format_string<A...> format,
           A&&... args) const {
    if (enabled(level)) write(level, detail::format_shown(static_cast<fmt::string_view>(format), args...), fields);
  }

 private:
  std::string name_;
  std::atomic<std::uint8_t> level_{0};
};

// The handle of a target, made on first use.
Target& target(std::string_view name);

namespace detail {
// True while the calling thread is inside a sink of the logger, so that a crash
// there can report without waiting for the sink's own lock.
bool thread_in_sink();

// For the handler of fatal signals, which may neither lock nor allocate: writes
// one whole record (time stamp, level, target, message, newline) straight to the
// logger's output, formatted in `scratch`, with async-signal-safe calls only.
// A thread that failed inside a sink writes to standard error instead, as its
// sink may be half-way through a record. Does nothing before `init`.
void write_record_signal_safe(Level level, std::string_view target, std::string_view message,
                              std::span<char> scratch);
}  // namespace detail

}  // namespace logging

template <>
struct fmt::formatter<logging::ShownText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const logging::ShownText& t, FormatContext& ctx) const -> decltype(ctx.out()) {
    std::string out;
    logging::append_shown(out, t.text);
    return fmt::formatter<std::string_view>::format(std::string_view(out), ctx);
  }
};

#define VANTREL_LOG_AT(lvl, tgt, ...)                                 \
  do {                                                                \
    static ::logging::Target& vantrel_log_target_ = ::logging::target(tgt); \
    if (vantrel_log_target_.enabled(lvl)) vantrel_log_target_.log(lvl, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(tgt, ...) VANTREL_LOG_AT(::logging::Level::error, tgt, __VA_ARGS__)
#define LOG_WARN(tgt, ...) VANTREL_LOG_AT(::logging::Level::warn, tgt, __VA_ARGS__)
#define LOG_INFO(tgt, ...) VANTREL_LOG_AT(::logging::Level::info, tgt, __VA_ARGS__)
#define LOG_DEBUG(tgt, ...) VANTREL_LOG_AT(::logging::Level::debug, tgt, __VA_ARGS__)
#define LOG_TRACE(tgt, ...) VANTREL_LOG_AT(::logging::Level::trace, tgt, __VA_ARGS__)
