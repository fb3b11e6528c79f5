/*
 * Turns filter text into per-module levels and takes records from their call sites to one shared
 * sink. A `Target` keeps its own level, so unwanted records are dropped by a cheap check; those
 * that pass go through `Target::write`, which joins message and fields and hands them to the sink
 * held in `installed`. `install_logger` publishes that state once and then raises the handles
 * already registered, while `target` levels later handles as it makes them. Both work under
 * `registry_mutex`, so no handle misses the filter. Until the state is published, records are
 * dropped.
 */
#include "server/logging/logging.hpp"

#include "support/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "server/logging/sinks.hpp"
#include "support/private_file.hpp"

namespace logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes a whole word in either case, so "OFF" works but "warning" is no level. As a bare
// directive, `Filter::parse` then reads "warning" as a module path at trace.
std::optional<LevelFilter> parse_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return LevelFilter::off;
  if (lower == "error") return LevelFilter::error;
  if (lower == "warn") return LevelFilter::warn;
  if (lower == "info") return LevelFilter::info;
  if (lower == "debug") return LevelFilter::debug;
  if (lower == "trace") return LevelFilter::trace;
  return std::nullopt;
}

// A module path: identifier characters and "::" separators.
bool valid_module(std::string_view path) {
  if (path.empty()) return false;
  std::size_t i = 0;
  while (i < path.size()) {
    // Each round needs at least one identifier character, then the end or a "::" with more behind
    // it. In "a::b" the first run stops at 1, the separator moves on to 3 and the run to 4
    // accepts; "a::", "::a" and "a:b" fail.
    std::size_t start = i;
    while (i < path.size() && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '_' ||
                               path[i] == '-'))
      ++i;
    if (i == start) return false;
    if (i == path.size()) return true;
    if (path.substr(i, 2) != "::") return false;
    i += 2;
    if (i == path.size()) return false;
  }
  return true;
}

// `module` covers `target` when it is the target or one of its parent modules.
bool covers(std::string_view module, std::string_view target) {
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

struct Installed {
  Filter filter;
  std::shared_ptr<RecordSink> sink;
};

std::mutex registry_mutex;
std::map<std::string, std::unique_ptr<Target>, std::less<>>& registry() {
  // Allocated and never deleted, so references handed out by `target` stay valid even during
  // static destruction. The transparent comparison lets `find` take a string_view without building
  // a string.
  static auto* targets = new std::map<std::string, std::unique_ptr<Target>, std::less<>>;
  return *targets;
}
// Set once by init and never torn down: records may be written until the very end.
std::atomic<Installed*> installed{nullptr};
std::atomic<bool> init_called{false};

}  // namespace

std::string_view default_filter_text(std::uint8_t verbosity) {
  switch (verbosity) {
    case 0: return "info";
    case 1: return "debug";
    default: return "trace";
  }
}

// One bad directive rejects the whole text, even when others parsed. Blank ones are skipped, so ""
// and " , " give a valid filter that has no default level.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    auto directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(directive)) {
          filter.default_ = *level;
        } else if (valid_module(directive)) {
          filter.modules_.emplace_back(std::string(directive), LevelFilter::trace);
        } else {
          return std::nullopt;
        }
      } else {
        auto module = trim(directive.substr(0, eq));
        auto level = parse_level(trim(directive.substr(eq + 1)));
        if (!valid_module(module) || !level) return std::nullopt;
        filter.modules_.emplace_back(std::string(module), *level);
      }
    }
    // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and parse the
    // same directive forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LevelFilter Filter::level_for(std::string_view target) const {
  const std::pair<std::string, LevelFilter>* best = nullptr;
  for (const auto& m : modules_) {
    // All covering modules are prefixes of the target, so the longest is the most specific and
    // equal lengths mean the same module; `>=` lets the later directive win the tie.
    if (covers(m.first, target) && (!best || m.first.size() >= best->first.size())) best = &m;
  }
  if (best) return best->second;
  return default_.value_or(LevelFilter::off);
}

LevelFilter Filter::max_level() const {
  auto level = default_.value_or(LevelFilter::off);
  for (const auto& m : modules_) level = std::max(level, m.second);
  return level;
}

Filter choose_filter(std::uint8_t verbosity, const char* env_value) {
  if (env_value && support::valid_utf8(env_value)) {
    if (auto filter = Filter::parse(env_value)) return *filter;
  }
  return *Filter::parse(default_filter_text(verbosity));
}

namespace {

// The code point of a well-formed UTF-8 sequence of `n` bytes.
char32_t code_point(std::string_view seq, std::size_t n) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // For "\xc3\xa9", 0xc3 & 0x1f leaves 3, and (3 << 6) | 0x29 gives U+00E9. The caller must pass a
  // length from 1 to 4.
  char32_t cp = static_cast<unsigned char>(seq[0]) & kLeadBits[n];
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3f);
  return cp;
}

}  // namespace

void append_shown(std::string& out, std::string_view text, bool quotes) {
  std::string_view part = text;
  if (text.size() > kShownBytes) {
    // Cut before the character that the limit would split.
    std::size_t cut = kShownBytes;
    // `text[cut]` exists because the text is longer than the limit. A character has at most three
    // continuation bytes, so three steps reach its start; a longer run of them is malformed and is
    // cut where the steps end.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) --cut;
    part = text.substr(0, cut);
  }
  out.reserve(out.size() + part.size() + 2);
  while (!part.empty()) {
    const char ch = part[0];
    const std::size_t n = support::utf8_sequence(part, 0);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(ch));
      part.remove_prefix(1);
      continue;
    }
    const char32_t cp = code_point(part, n);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      case '"':
        if (quotes)
          out += "\\\"";
        else
          out += ch;
        break;
      default:
        // C0 and C1 controls, DEL and the Unicode line and paragraph separators.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(part.data(), n);
    }
    part.remove_prefix(n);
  }
  // The limit counts input bytes. An escape takes at most six bytes for one, so the text before
  // this note is at most 3072 bytes.
  if (text.size() > kShownBytes) fmt::format_to(std::back_inserter(out), "... ({} bytes in all)", text.size());
}

std::string shown(std::string_view text) {
  std::string out;
  append_shown(out, text);
  return out;
}

std::string Field::quote(std::string_view text) {
  std::string out;
  out += '"';
  append_shown(out, text, true);
  out += '"';
  return out;
}

Target& target(std::string_view name) {
  std::lock_guard lock(registry_mutex);
  auto& targets = registry();
  auto it = targets.find(name);
  if (it != targets.end()) return *it->second;
  auto t = std::make_unique<Target>(std::string(name));
  if (auto* state = installed.load()) t->set_level(state->filter.level_for(name));
  return *targets.emplace(std::string(name), std::move(t)).first->second;
}

void Target::write(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  auto* state = installed.load(std::memory_order_acquire);
  if (!state) return;
  auto payload = message_with_fields(message, fields, state->sink->colour());
  // The cast keeps the severity because both enums use the same numbers from error = 1 to trace =
  // 5. `msg` only views `payload`, which must live until the sink returns.
  spdlog::details::log_msg msg(name_, to_spdlog(static_cast<LevelFilter>(level)), payload);
  state->sink->log(msg);
}

namespace detail {

void write_record_signal_safe(Level level, std::string_view target, std::string_view message,
                              std::span<char> scratch) {
  auto* state = installed.load(std::memory_order_acquire);
  if (!state) return;
  // The failing thread may have been inside the sink: its lock may be held and
  // its file half-written, so the record goes to standard error.
  const bool inside = thread_in_sink();
  FixedText record(scratch);
  format_record_prefix(record, std::chrono::system_clock::now(), level, target,
                       !inside && state->sink->colour());
  record.append(message);
  record.append('\n');
  if (inside) {
    write_stderr(record.view());
  } else {
    state->sink->emit_signal_safe(record.view());
  }
}

}  // namespace detail

bool install_logger(std::uint8_t verbosity, std::optional<std::filesystem::path> log_file) {
  // The exchange claims the set-up before any state is built, so of two racing callers just one
  // goes on.
  if (init_called.exchange(true)) return false;

  auto* state = new Installed{choose_filter(verbosity, std::getenv(filter_variable)), nullptr};
  if (log_file) {
    state->sink = std::make_shared<FileSink>(*log_file);
  } else {
    state->sink = std::make_shared<StderrSink>(::isatty(STDERR_FILENO) == 1);
  }

  {
    std::lock_guard lock(registry_mutex);
    installed.store(state, std::memory_order_release);
    // Handles made earlier are still off. Their levels rise after the state is stored, since
    // records let through before it would be dropped by `write`.
    for (auto& [name, t] : registry()) t->set_level(state->filter.level_for(name));
  }

  // Code that logs through spdlog directly lands in the same output, filtered
  // by its logger's name as the target.
  auto route = [state](const std::shared_ptr<spdlog::logger>& l) {
    // Replaces the sinks of loggers registered so far, so their records do not also go to an older
    // output.
    l->sinks().assign(1, state->sink);
    l->set_level(to_spdlog(state->filter.level_for(l->name())));
  };
  spdlog::apply_all(route);
  auto facade = std::make_shared<spdlog::logger>("spdlog", state->sink);
  facade->set_level(to_spdlog(state->filter.level_for(facade->name())));
  spdlog::set_default_logger(facade);

  // A saved file whose folder could not be synchronised is saved all the
  // same; the user learns that a power cut could still undo it.
  state::set_folder_sync_warning([](const std::filesystem::path& folder, const support::Error& error) {
    LOG_WARN("vantrel_core::state", "saved in {}, but the folder could not be synchronised: {}", folder.string(),
             error.chain());
  });
  return true;
}

}  // namespace logging
