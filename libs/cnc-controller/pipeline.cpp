// The host side of the wire: every byte the controller queues for the port,
// the expansion of program and feeder lines just before they are written,
// and the streaming of program lines under flow control.

#include <algorithm>
#include <cmath>
#include <limits>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/text.hpp"
#include "cnc-gcode/expression/expand.hpp"
#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/line.hpp"
#include "cnc-gcode/white_space.hpp"

namespace cnc_controller::controller {

namespace {

const dialect::Grbl kDialect;

double plain_number(double v) { return (std::isnan(v) || v == 0) ? 0 : v; }

double number_of_text(const std::optional<std::string>& t) {
  if (!t) return 0;
  auto v = cnc_gcode::js::parse_number(*t);
  return v ? plain_number(*v) : 0;
}

constexpr std::string_view kAxisLetters[] = {"x", "y", "z", "a", "b", "c"};

Object axis_texts(const std::vector<std::string>& values) {
  Object o;
  for (std::size_t i = 0; i < values.size() && i < 6; ++i) {
    o.set(std::string(kAxisLetters[i]), Value::string(values[i]));
  }
  return o;
}

// Grbl takes these bytes out of the stream wherever they come, even inside a
// line: they never reach its receive buffer and are never answered.
bool realtime_byte(unsigned char c) { return c == '?' || c == '!' || c == '~' || c == 0x18 || c >= 0x80; }

// Cuts a text into the non-blank lines of a batch.
void append_lines(std::string_view text, bool stop_on_error, const Requester& who, std::uint64_t id,
                  std::vector<sender::FeederItem>& out) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!cnc_gcode::text::trim(line).empty()) out.push_back({who, std::string(line), id, stop_on_error});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Whether expanding the (trimmed) line reads or changes the variables: a %
// line, or one with a bracketed expression. Every other line goes out as it
// is, so the machine's values need not be put into the variables for it: each
// name they fill is filled afresh before the next line that reads them, and
// refilling one that was filled before gives what it held.
bool reads_scope(std::string_view trimmed) {
  return (!trimmed.empty() && trimmed.front() == '%') || trimmed.find('[') != std::string_view::npos;
}

}  // namespace

// ---- Written bytes -----------------------------------------------------

void Controller::write_line(std::string_view bytes, Origin origin) {
  if (!open) return;
  if (cnc_gcode::gcode::is_utf8(bytes)) kDialect.note_written_line(bytes, state.settings);
  events.emplace_back(event::Written{origin, std::string(bytes)});
  output.emplace_back(bytes);
  note_written_lines(bytes, origin);
}

void Controller::note_written_lines(std::string_view bytes, Origin origin) {
  constexpr std::size_t kKeptText = 256;  // enough to name a line in a message
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (realtime_byte(c)) continue;
    ++partial_bytes;
    if (c != '\n') {
      if (partial_line.size() < kKeptText) partial_line.push_back(ch);
      continue;
    }
    Unanswered line;
    line.origin = origin;
    if (!partial_line.empty() && partial_line.back() == '\r') partial_line.pop_back();
    // Copied rather than taken, so that the next line is gathered in the
    // room this one used.
    line.line = partial_line;
    partial_line.clear();
    line.bytes = std::exchange(partial_bytes, 0);
    line.current_run = origin == Origin::Sender;
    line.parser_query = text::trim(line.line) == "$G";
    flow->sent(line.bytes);
    unanswered.push_back(std::move(line));
  }
}

void Controller::forget_program_lines() {
  // Their answers still come, but no longer count for the program.
  for (Unanswered& line : unanswered) line.current_run = false;
}

void Controller::forget_unanswered(const std::string& why, bool restarted) {
  std::deque<Unanswered> lost = std::exchange(unanswered, {});
  flow->clear();
  // The greeting's questions are lost with them: the next answer asks again.
  if (std::any_of(lost.begin(), lost.end(), [](const Unanswered& l) { return l.greeting; }))
    settings_requested = false;
  parser_ok_pending = false;
  client_parser_asked = false;
  // A parser poll among them is never answered either: the next one may go.
  if (std::any_of(lost.begin(), lost.end(), [](const Unanswered& l) { return l.parser_query; }))
    parser_poll_outstanding = false;
  if (restarted) {
    partial_bytes = 0;
    partial_line.clear();
    // What an app wrote before the restart is not run on the fresh
    // controller: the lines already gone are lost, and the rest would run
    // without them.
    raw_waiting.clear();
  }
  // Program lines written and not answered are gone: they count as not sent,
  // so that the run, should it go on, sends them again.
  if (sender.loaded() && sender.sent > sender.received) {
    sender.sent = sender.received;
    std::erase_if(sender.motion_lines, [&](std::uint64_t n) { return n > sender.received; });
    sender.requeued.reset();
    sender.requeued_past_hold = false;
    sender.tool_change_after_line = false;
  }
  // Whoever waited for a feeder line's answer gets one; the rest of the
  // feeder's sequences would run without the lines that were lost.
  const bool feeder_lost = std::any_of(lost.begin(), lost.end(),
                                       [](const Unanswered& l) { return l.origin == Origin::Feeder; });
  for (Unanswered& line : lost) {
    if (line.origin != Origin::Feeder) continue;
    last_requester = std::move(line.requester);
    settle_pending(why);
  }
  if (feeder_lost || feeder.waiting) {
    feeder.reset();
    feeder_tool_change_due = false;
  }
  end_probing(why);
}

bool Controller::fits(std::size_t bytes) const {
  // Raw bytes of an app came first and go first.
  if (!raw_waiting.empty()) return false;
  // A line too long for the budget goes out alone, once nothing is in
  // flight, rather than stopping the lines behind it for good. A line begun
  // by a raw write already sits in the controller's buffer.
  return flow->can_send(bytes + partial_bytes) || flow->in_flight() == 0;
}

void Controller::write_raw(std::string_view bytes) {
  if (bytes.size() == 1 && realtime_byte(static_cast<unsigned char>(bytes[0]))) {
    // The reset byte resets the controller whoever writes it: the run, the
    // feeder, a probing run and what waited behind it end as for a reset.
    if (bytes[0] == '\x18') {
      soft_reset();
      return;
    }
    write_client_line(bytes);
    return;
  }
  if (!open) return;  // dropped, as every write before the port is open
  raw_waiting.append(bytes);
  pump_raw();
}

void Controller::pump_raw() {
  while (!raw_waiting.empty()) {
    const std::size_t nl = raw_waiting.find('\n');
    const std::size_t n = nl == std::string::npos ? raw_waiting.size() : nl + 1;
    const std::string_view piece(raw_waiting.data(), n);
    const auto counted = static_cast<std::size_t>(std::count_if(
        piece.begin(), piece.end(), [](char c) { return !realtime_byte(static_cast<unsigned char>(c)); }));
    // As for program lines: what is too long for the budget goes alone.
    if (!flow->can_send(counted + partial_bytes) && flow->in_flight() != 0) break;
    std::string chunk(piece);
    raw_waiting.erase(0, n);
    write_client_line(chunk);
  }
}

void Controller::write_client_line(std::string_view bytes) {
  std::string_view t = text::trim(bytes);
  if (t == "?") client_status_asked = true;
  if (t == "$G") client_parser_asked = true;
  write_line(bytes, Origin::Client);
}

void Controller::write_text(std::string_view t) {
  bool as_is = t.size() == 1 && (t[0] == '!' || t[0] == '?' || t[0] == '~' || t[0] == '\x18');
  // U+0080 to U+00FF are written as one byte each by the controller's side of
  // the wire only when the text asks for it: such texts go out unchanged.
  for (std::size_t i = 0; !as_is && i + 1 < t.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(t[i]);
    unsigned char b = static_cast<unsigned char>(t[i + 1]);
    if ((a == 0xC2 || a == 0xC3) && (b & 0xC0) == 0x80) as_is = true;
  }
  if (as_is) {
    write_client_line(t);
  } else {
    std::string line(t);
    line.push_back('\n');
    write_client_line(line);
  }
}

void Controller::write_lines(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string line = t;
    line.push_back('\n');
    write_client_line(line);
  }
}

void Controller::realtime(std::uint8_t kind, std::uint8_t index) {
  unsigned byte = '?';
  switch (kind) {
    case 0: byte = '?'; break;
    case 1: byte = '!'; break;
    case 2: byte = '~'; break;
    case 3: byte = 0x18; break;
    case 4: byte = 0x85; break;
    case 5:
      if (index > 15) return;
      byte = 0x90u + index;
      break;
    case 6:
      if (index > 6) return;
      byte = 0x99u + index;
      break;
    case 7:
      if (index > 2) return;
      byte = 0x95u + index;
      break;
    default: byte = '?'; break;
  }
  char c = static_cast<char>(byte);
  write_client_line(std::string_view(&c, 1));
}

// ---- Expansion ---------------------------------------------------------

void Controller::expression_refused(std::string_view line, bool from_feeder,
                                    std::optional<cnc_gcode::expression::limits::Bound> bound) {
  if (!bound) return;
  constexpr std::size_t kShown = 80;
  std::string shown(line.substr(0, kShown));
  // Never cut inside a character.
  if (line.size() > kShown)
    while (!shown.empty() && (static_cast<unsigned char>(line[shown.size()]) & 0xC0) == 0x80) shown.pop_back();
  events.emplace_back(event::ExpressionRefused{from_feeder, std::move(shown), *bound});
}

std::string Controller::expand_line(std::string_view line, bool from_feeder, Object& variables) {
  using cnc_gcode::gcode::Builtin;
  std::string_view trimmed = cnc_gcode::text::trim(line);
  if (auto b = cnc_gcode::gcode::builtin(trimmed)) {
    switch (b->kind) {
      case Builtin::Kind::Message: {
        std::optional<cnc_gcode::expression::limits::Bound> refused;
        pending_message = cnc_gcode::expression::translate(b->text, variables, refused);
        expression_refused(trimmed, from_feeder, refused);
        return {};
      }
      case Builtin::Kind::Wait: {
        std::string message = pending_message ? std::move(*pending_message) : std::string(trimmed);
        pending_message.reset();
        if (!from_feeder && !sender.hold) sender.hold = HoldReason{"%wait", std::move(message), false};
        return cnc_gcode::gcode::wait_dwell(b->text);
      }
      case Builtin::Kind::Expression:
        expression_refused(trimmed, from_feeder, cnc_gcode::expression::assign(b->text, variables));
        return {};
    }
  }
  std::optional<cnc_gcode::expression::limits::Bound> refused;
  std::string translated = cnc_gcode::expression::translate(trimmed, variables, refused);
  expression_refused(trimmed, from_feeder, refused);
  std::string code = cnc_gcode::gcode::strip_comments(translated);
  bool m0 = false, m1 = false, m6 = false;
  for (const auto& token : cnc_gcode::gcode::tokens(code)) {
    if (token.letter != 'M' || !token.value) continue;
    m0 = m0 || *token.value == 0;
    m1 = m1 || *token.value == 1;
    m6 = m6 || *token.value == 6;
  }
  auto take_message = [&] {
    std::string m = pending_message ? std::move(*pending_message) : std::string(trimmed);
    pending_message.reset();
    return m;
  };
  if (m0) program_pause(from_feeder, HoldReason{"M0", take_message(), false});
  if (m1) program_pause(from_feeder, HoldReason{"M1", take_message(), false});
  if (m6 && !std::holds_alternative<toolchange::policy::PassThrough>(tool_change)) {
    code = cnc_gcode::gcode::comment_out_m6(code);
    program_pause(from_feeder, HoldReason{"M6", take_message(), false});
    // The sequence is queued once the line itself is written, so that its
    // lines follow the line that asked for the new tool.
    if (std::holds_alternative<toolchange::ManualToolChange>(tool_change)) {
      (from_feeder ? feeder_tool_change_due : sender.tool_change_after_line) = true;
    }
  }
  if (!from_feeder && single_block && !code.empty()) {
    pause(HoldReason{"single-block", std::string(trimmed), false});
  }
  return code;
}

void Controller::expression_context(Object& vars) const {
  vars.set("global", Value::object(globals));
  for (std::string_view name : {"xmin", "xmax", "ymin", "ymax", "zmin", "zmax"}) {
    const Value* v = vars.find(name);
    vars.set(std::string(name), Value::number(v ? plain_number(v->to_number()) : 0));
  }
  auto positions = [&](std::string_view prefix, const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < 6; ++i) {
      double n = 0;
      if (i < texts.size()) {
        auto v = cnc_gcode::js::parse_number(texts[i]);
        if (v) n = plain_number(*v);
      }
      vars.set(std::string(prefix) + std::string(kAxisLetters[i]), Value::number(n));
    }
  };
  positions("mpos", state.status.mpos);
  positions("pos", state.status.wpos);

  Object modal;
  for (std::string_view name :
       {"motion", "wcs", "plane", "units", "distance", "feedrate", "program", "spindle", "coolant"}) {
    auto g = std::find_if(state.modal.begin(), state.modal.end(),
                          [&](const dialect::ModalGroup& m) { return m.name == name; });
    Value v;
    if (g != state.modal.end() && !g->words.empty()) {
      if (name == "coolant") {
        std::string joined;
        for (std::size_t i = 0; i < g->words.size(); ++i) {
          if (i) joined.push_back('\n');
          joined += g->words[i];
        }
        v = Value::string(std::move(joined));
      } else if (g->words.size() == 1) {
        v = Value::string(g->words[0]);
      } else {
        cnc_gcode::expression::value::Array words;
        for (const std::string& w : g->words) words.push_back(Value::string(w));
        v = Value::array(std::move(words));
      }
    }
    modal.set(std::string(name), std::move(v));
  }
  vars.set("modal", Value::object(std::move(modal)));
  vars.set("tool", Value::number(number_of_text(state.tool)));

  Object params;
  for (const auto& [key, value] : state.parameters) {
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, dialect::parameter::Coordinates>) {
            params.set(key, Value::object(axis_texts(p.values)));
          } else if constexpr (std::is_same_v<T, dialect::parameter::Probe>) {
            Object o;
            o.set("result", Value::number(p.success ? 1 : 0));
            Object axes = axis_texts(p.coordinates);
            for (auto& e : axes.entries()) o.set(std::move(e.name), std::move(e.value));
            params.set(key, Value::object(std::move(o)));
          } else {
            params.set(key, Value::string(p.value));
          }
        },
        value);
  }
  vars.set("params", Value::object(std::move(params)));
}

// ---- Feeder ------------------------------------------------------------

void Controller::feed(const std::vector<std::string>& texts, Requester requester, Object variables) {
  std::vector<sender::FeederItem> items;
  for (const std::string& t : texts) append_lines(t, false, requester, 0, items);
  feed_items(std::move(items), std::move(variables));
}

void Controller::feed_items(std::vector<sender::FeederItem> items, Object variables) {
  std::erase_if(contexts, [&](const auto& c) {
    return std::none_of(feeder.queue.begin(), feeder.queue.end(),
                        [&](const sender::FeederItem& i) { return i.context == c.first; });
  });
  const std::uint64_t id = ++context_counter;
  contexts.emplace_back(id, std::move(variables));
  if (feeder.queue.empty()) feeder.pending = false;
  for (auto& item : items) {
    item.context = id;
    feeder.queue.push_back(std::move(item));
  }
  if (!feeder.pending) pump_feeder();
}

void Controller::run_tool_change() {
  auto* manual = std::get_if<toolchange::ManualToolChange>(&tool_change);
  if (!manual) return;
  bool inches = false;
  for (const auto& g : state.modal) {
    if (g.name == "units") inches = g.words.size() == 1 && g.words[0] == "G20";
  }
  std::vector<sender::FeederItem> items;
  for (const auto& step : manual->macro_steps()) {
    append_lines(step.text, step.measures, requester::None{}, 0, items);
  }
  feed_items(std::move(items), manual->variables(inches));
}

void Controller::pump_feeder() {
  auto write_item = [&](sender::FeederItem item) {
    std::string line = std::move(item.text);
    line.push_back('\n');
    write_line(line, Origin::Feeder);
    last_requester = item.requester;
    last_stops_on_error = item.stop_on_error;
    last_context = item.context;
    if (!unanswered.empty() && unanswered.back().origin == Origin::Feeder) {
      Unanswered& written = unanswered.back();
      written.requester = std::move(item.requester);
      written.stops_on_error = item.stop_on_error;
      written.context = item.context;
    }
    if (feeder_tool_change_due) {
      feeder_tool_change_due = false;
      run_tool_change();
    }
  };
  if (feeder.waiting) {
    // Expanded already: it goes out as soon as there is room, even past the
    // hold it set.
    if (!fits(feeder.waiting->text.size() + 1)) return;
    sender::FeederItem item = std::move(*feeder.waiting);
    feeder.waiting.reset();
    write_item(std::move(item));
    if (feeder.queue.empty()) feeder.pending = false;
    return;
  }
  for (;;) {
    if (feeder.hold || feeder.queue.empty()) break;
    sender::FeederItem item = std::move(feeder.queue.front());
    feeder.queue.pop_front();
    Object vars;
    auto saved = std::find_if(contexts.begin(), contexts.end(),
                              [&](const auto& c) { return c.first == item.context; });
    if (saved != contexts.end()) {
      vars = std::move(saved->second);
      contexts.erase(saved);
    }
    expression_context(vars);
    std::string text = expand_line(item.text, true, vars);
    if (const Value* g = vars.find("global"); g && g->is_object()) globals = g->as_object();
    if (std::any_of(feeder.queue.begin(), feeder.queue.end(),
                    [&](const sender::FeederItem& i) { return i.context == item.context; })) {
      contexts.emplace_back(item.context, std::move(vars));
    }
    if (text.empty()) continue;
    feeder.pending = true;
    if (open) {
      if (state.status.state == "Alarm") {
        feeder.reset();
        feeder_tool_change_due = false;
        end_probing("The machine is in alarm.");
      } else {
        std::string_view t = cnc_gcode::text::trim(text);
        if (!t.empty()) {
          item.text = std::string(t);
          if (fits(item.text.size() + 1)) {
            write_item(std::move(item));
          } else {
            feeder.waiting = std::move(item);
          }
        }
      }
    }
    break;
  }
  if (feeder.queue.empty() && !feeder.waiting) feeder.pending = false;
  if (feeder_tool_change_due && !feeder.waiting) {
    // The line that asked for the change was not written (the controller is
    // not open): the sequence still follows it.
    feeder_tool_change_due = false;
    run_tool_change();
  }
}

// ---- Sender ------------------------------------------------------------

void Controller::pump_sender(std::int64_t now) {
  if (!sender.loaded()) return;
  const std::uint64_t total = sender.run_total();
  const std::uint64_t s0 = sender.first_count();
  const std::uint64_t now_u = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  if (total > 0 && sender.sent == s0) {
    sender.started_at = now_u;
    sender.finished_at = sender.elapsed = sender.remaining = 0;
    program_done_at.reset();
  }
  auto count_line = [&] {
    ++sender.sent;
    if (sender.last_had_motion) {
      if (sender.motion_lines.size() >= sender::Sender::kMotionLines) sender.motion_lines.pop_front();
      sender.motion_lines.push_back(sender.sent);
    }
  };
  auto emit = [&](std::string text) {
    count_line();
    text.push_back('\n');
    write_line(text, Origin::Sender);
    if (sender.tool_change_after_line) {
      sender.tool_change_after_line = false;
      run_tool_change();
    }
  };
  // The line that made the sender hold (a wait, a pause, single-block) but
  // found no room still goes out as soon as there is room: the hold is meant
  // to come after it.
  if (sender.requeued && sender.requeued_past_hold && fits(sender.requeued->size() + 1)) {
    std::string text = std::move(*sender.requeued);
    sender.requeued.reset();
    sender.requeued_past_hold = false;
    emit(std::move(text));
  }
  while (!sender.hold && sender.sent < total) {
    std::string text;
    if (sender.requeued) {
      text = std::move(*sender.requeued);
      sender.requeued.reset();
      sender.requeued_past_hold = false;
    } else {
      auto line = sender.take_line();
      if (!line) {
        HoldReason reason{"", "Cannot read the program: " + line.error().chain(), true};
        pause(reason);
        if (!sender.hold) sender.hold = std::move(reason);
        break;
      }
      const std::string_view trimmed = cnc_gcode::text::trim(*line);
      if (reads_scope(trimmed)) {
        expression_context(sender.variables);
        text = expand_line(trimmed, false, sender.variables);
        if (const Value* g = sender.variables.find("global"); g && g->is_object()) globals = g->as_object();
      } else {
        text = expand_line(trimmed, false, sender.variables);
      }
    }
    if (text.empty()) {
      // Nothing to write (a % line): answered at once.
      count_line();
      if (sender.received < sender.sent) ++sender.received;
      continue;
    }
    if (!fits(text.size() + 1)) {
      sender.requeued = std::move(text);
      // The loop only runs without a hold, so a hold now comes from this line.
      sender.requeued_past_hold = sender.hold.has_value();
      break;
    }
    emit(std::move(text));
  }
  sender.elapsed = now_u > sender.started_at ? now_u - sender.started_at : 0;
  if (sender.elapsed >= 1000 && sender.received > s0) {
    double per_line = static_cast<double>(sender.elapsed) / static_cast<double>(sender.received - s0);
    double left = sender.received < total ? static_cast<double>(total - sender.received) : 0;
    double r = per_line * left;
    sender.remaining = !(r > 0) ? 0
                       : r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(r);
  }
  if (sender.received >= total && sender.finished_at == 0) {
    sender.finished_at = std::max<std::uint64_t>(now_u, 1);
    program_done_at = now;
  }
}

}  // namespace cnc_controller::controller
