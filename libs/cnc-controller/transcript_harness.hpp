#pragma once
// A transcript driver for the controller in tests: commands, reply lines and
// the passing of time go in, as the controller thread would hand them over
// (each input followed by a tick); the bytes queued for the port and the
// events come out as short readable lines.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/program.hpp"

namespace cnc_controller::testing {

using namespace controller;

// Events or port writes of a transcript, one a line.
using Lines = std::vector<std::string>;

// The lines that start with `prefix`.
inline Lines only(Lines lines, std::string_view prefix) {
  std::erase_if(lines, [&](const std::string& l) { return !l.starts_with(prefix); });
  return lines;
}

// Bytes as a transcript shows them: printable ASCII as is, the rest escaped.
inline std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

inline std::string origin_name(Origin o) {
  switch (o) {
    case Origin::Client: return "client";
    case Origin::Feeder: return "feeder";
    case Origin::Sender: return "sender";
    case Origin::Poll: return "poll";
  }
  return "?";
}

inline std::string hold_text(const HoldReason& h) {
  return fmt::format("{}|{}{}", h.reason, h.message, h.error ? "|error" : "");
}

// One event as a line; the bulky ones (Received, MachineChanged,
// SettingsChanged, Sender/FeederChanged) only by name and a few fields.
inline std::string describe(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Written>) {
          return fmt::format("Written {} {}", origin_name(v.origin), shown(v.bytes));
        } else if constexpr (std::is_same_v<T, event::Received>) {
          return "Received " + v.line;
        } else if constexpr (std::is_same_v<T, event::Greeted>) {
          return "Greeted";
        } else if constexpr (std::is_same_v<T, event::WorkflowChanged>) {
          return fmt::format("WorkflowChanged {}", static_cast<int>(v.workflow));
        } else if constexpr (std::is_same_v<T, event::Paused>) {
          return "Paused " + (v.reason ? hold_text(*v.reason) : std::string("-"));
        } else if constexpr (std::is_same_v<T, event::ProgramPause>) {
          return "ProgramPause " + hold_text(v.reason);
        } else if constexpr (std::is_same_v<T, event::RunProgress>) {
          return fmt::format("RunProgress {} {}/{}{}", v.hold_reason.value_or("-"), v.received, v.total,
                             v.paused ? " paused" : "");
        } else if constexpr (std::is_same_v<T, event::SenderChanged>) {
          return fmt::format("SenderChanged {}/{}/{}", v.report->sent, v.report->received, v.report->total);
        } else if constexpr (std::is_same_v<T, event::FeederChanged>) {
          return fmt::format("FeederChanged {} {}", v.report->queue,
                             v.report->hold ? hold_text(v.report->hold_reason) : "-");
        } else if constexpr (std::is_same_v<T, event::ProgramLoaded>) {
          return fmt::format("ProgramLoaded {} {}", v.total, v.name);
        } else if constexpr (std::is_same_v<T, event::LoadFailed>) {
          return fmt::format("LoadFailed {}: {}", v.name, v.error);
        } else if constexpr (std::is_same_v<T, event::ProgramUnloaded>) {
          return "ProgramUnloaded";
        } else if constexpr (std::is_same_v<T, event::SingleBlock>) {
          return fmt::format("SingleBlock {}", v.enabled);
        } else if constexpr (std::is_same_v<T, event::HomingState>) {
          return fmt::format("HomingState {} {}", v.active, v.homed);
        } else if constexpr (std::is_same_v<T, event::ProbeReports>) {
          return fmt::format("ProbeReports {} {} {}", v.error.value_or("-"),
                             v.request ? std::to_string(*v.request) : "-", v.reports.size());
        } else if constexpr (std::is_same_v<T, event::Notice>) {
          return "Notice " + v.name;
        } else if constexpr (std::is_same_v<T, event::ProgramFinished>) {
          return "ProgramFinished " + v.name;
        } else if constexpr (std::is_same_v<T, event::ProgramStopped>) {
          return v.reason ? "ProgramStopped " + *v.reason : std::string("ProgramStopped");
        } else if constexpr (std::is_same_v<T, event::RunAlarm>) {
          return "RunAlarm " + v.text;
        } else if constexpr (std::is_same_v<T, event::ErrorReport>) {
          return fmt::format("ErrorReport {} {}", v.reason, v.message);
        } else if constexpr (std::is_same_v<T, event::AlarmReport>) {
          return fmt::format("AlarmReport {} {}", v.reason, v.message);
        } else if constexpr (std::is_same_v<T, event::RequestSettled>) {
          return fmt::format("RequestSettled {} {}", v.id, v.error.value_or("ok"));
        } else if constexpr (std::is_same_v<T, event::MachineChanged>) {
          return "MachineChanged " + v.status->state;
        } else if constexpr (std::is_same_v<T, event::SettingsChanged>) {
          return "SettingsChanged";
        } else if constexpr (std::is_same_v<T, event::NotAnswering>) {
          return "NotAnswering";
        } else if constexpr (std::is_same_v<T, event::GreetingAnswered>) {
          return "GreetingAnswered";
        } else if constexpr (std::is_same_v<T, event::GreetingOverdue>) {
          return "GreetingOverdue";
        } else if constexpr (std::is_same_v<T, event::ExpressionRefused>) {
          return fmt::format("ExpressionRefused {} {}|{}", v.from_feeder ? "feeder" : "sender", v.line,
                             cnc_gcode::expression::limits::describe(v.bound));
        } else {
          return "IntentRefused " + v.refusal.message.value_or("-");
        }
      },
      e);
}

// A program written to a file of its own for the life of the value.
class TempProgram {
 public:
  explicit TempProgram(std::string_view content) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            fmt::format("ctl-program-{}-{}.nc", ::getpid(), counter++);
    std::ofstream(path_, std::ios::binary) << content;
    source_ = std::make_shared<program::FileSource>(path_);
  }
  ~TempProgram() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempProgram(const TempProgram&) = delete;
  TempProgram& operator=(const TempProgram&) = delete;
  std::shared_ptr<const program::ProgramSource> source() const { return source_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<program::FileSource> source_;
};

class Transcript {
 public:
  explicit Transcript(toolchange::Config config = toolchange::policy::Pause{}) : c(std::move(config)) {
    c.open = true;
  }

  void command(Command cmd) {
    c.command(std::move(cmd), now);
    after();
  }
  void reply(std::string_view line) {
    c.receive_line(line, now);
    after();
  }
  void replies(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) reply(l);
  }
  void advance(std::int64_t ms) {
    now += ms;
    c.tick(now);
    drain();
  }
  // The controller has answered: later polls are the regular ones. The
  // lines that follow the first answer (the settings read, the parser-state
  // poll) are answered too, so that the next "ok" answers the next line.
  void greet_idle() {
    reply("<Idle|WPos:0.000,0.000,0.000|FS:0,0>");
    answer_all();
    take_events();
    take_writes();
  }
  // Answers `count` lines with "ok", oldest first, and the parser-state polls
  // written among them, as a peer would.
  void answer_lines(int count) {
    for (int i = 0; i < count;) {
      if (!c.unanswered.empty() && c.unanswered.front().origin == Origin::Poll) {
        reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
        reply("ok");
        continue;
      }
      reply("ok");
      ++i;
    }
  }
  // Answers every line written and not yet answered, as a peer would, in
  // the order written.
  void answer_all() {
    while (!c.unanswered.empty()) {
      if (c.unanswered.front().parser_query) reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
      reply("ok");
    }
  }
  void load(std::string_view name, const TempProgram& program) {
    command(command::Load{std::string(name), {}, program.source()});
  }

  // Events since the last take, each as a line.
  std::vector<std::string> take_events(bool with_bulk = false) {
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (!with_bulk && (std::holds_alternative<event::Received>(e) ||
                         std::holds_alternative<event::MachineChanged>(e) ||
                         std::holds_alternative<event::SettingsChanged>(e) ||
                         std::holds_alternative<event::SenderChanged>(e) ||
                         std::holds_alternative<event::FeederChanged>(e))) {
        continue;
      }
      if (!with_bulk && std::holds_alternative<event::Written>(e) &&
          std::get<event::Written>(e).origin == Origin::Poll) {
        continue;
      }
      out.push_back(describe(e));
    }
    events_.clear();
    return out;
  }
  // The raw events since the last take.
  std::vector<Event> take_raw_events() { return std::exchange(events_, {}); }
  // Port bytes since the last take, one chunk a line; polls left out unless asked.
  std::vector<std::string> take_writes(bool with_polls = false) {
    std::vector<std::string> out;
    for (auto& [origin, bytes] : writes_) {
      if (origin == Origin::Poll && !with_polls) continue;
      out.push_back(shown(bytes));
    }
    writes_.clear();
    return out;
  }

  Controller c;
  std::int64_t now = 1000;

 private:
  void after() {
    c.tick(now);
    drain();
  }
  void drain() {
    // The port receives exactly what the Written events announce.
    auto chunks = c.take_output();
    std::size_t i = 0;
    for (Event& e : c.take_events()) {
      if (auto* w = std::get_if<event::Written>(&e)) {
        if (i >= chunks.size() || chunks[i] != w->bytes) {
          throw std::logic_error("Written event differs from the bytes queued for the port");
        }
        ++i;
        writes_.emplace_back(w->origin, w->bytes);
      }
      events_.push_back(std::move(e));
    }
    if (i != chunks.size()) throw std::logic_error("bytes queued for the port without a Written event");
  }
  std::vector<std::pair<Origin, std::string>> writes_;
  std::vector<Event> events_;
};

}  // namespace cnc_controller::testing
