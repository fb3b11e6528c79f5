// Simulated time moving the tool along the queued blocks, the host's bytes
// (real-time commands and lines) and the status report.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/simulator/grbl.hpp"
#include "server/simulator/text.hpp"

namespace simulator::grbl {
namespace {

// Host bytes are split into real-time commands, acted on at once, and line characters, gathered
// until a newline passes the line to interpret(). advance() spends simulated seconds on the front
// block of the queue and calls interpret() after an ordinary block ends, so waiting lines can go
// on. position is where the tool is now and planned is where the queue will leave it; a cancelled
// jog or a finished probe sets planned back to position. A hold stops advance() but not the
// receiving of bytes.
double distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// The sum is taken as int so that a negative delta works before clamping: 195 + 10 gives 200, and
// 10 - 1 stays 10.
std::uint32_t step(std::uint32_t value, int delta) {
  return static_cast<std::uint32_t>(std::clamp(static_cast<int>(value) + delta, 10, 200));
}

bool is_probe(BlockKind k) { return k == BlockKind::ProbeMiss || k == BlockKind::ProbeTouch; }

}  // namespace

void Grbl::receive(std::string_view bytes) {
  for (char ch : bytes) {
    // char may be signed; without the cast 0x85 would be negative and miss the >= 0x80 test.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '\n') {
      line_received();
    } else if (byte == '\r') {
    } else if (byte == 0x18 || byte == '!' || byte == '?' || byte == '~' || byte >= 0x80) {
      realtime(byte);
    } else {
      // Counting comes first, so the character that crosses the limit is already kept out of the
      // buffer.
      count_line_character(ch);
      if (!line_overflow) line_buffer.push_back(ch);
    }
  }
}

// Comments, spaces and control characters are free: "G1 X5 (go)" counts as 4. A ';' inside
// parentheses belongs to the comment and starts no remark.
void Grbl::count_line_character(char ch) {
  if (line_in_remark) return;
  if (line_in_comment) {
    if (ch == ')') line_in_comment = false;
    return;
  }
  if (static_cast<unsigned char>(ch) <= ' ') return;
  if (ch == '(') {
    line_in_comment = true;
  } else if (ch == ';') {
    line_in_remark = true;
  } else if (++line_characters > kLineCharacters) {
    line_overflow = true;
  }
}

// An overlong line is queued as kOverflowedLine, which keeps its place among the other lines.
void Grbl::line_received() {
  // Bytes from 0x80 up are real-time commands and never enter the buffer, so
  // a line is always ASCII: valid UTF-8 as it stands.
  received.emplace_back(line_overflow ? std::string(kOverflowedLine) : text::trim(line_buffer));
  clear_line_buffer();
  interpret();
}

void Grbl::realtime(unsigned char byte) {
  switch (byte) {
    case 0x18: return reset();
    case '!':
      // A hold needs a block to stop: with an empty queue or during homing it is ignored, and a
      // jog is dropped instead of paused.
      if (queue.empty()) return;
      if (queue.front().kind == BlockKind::Jog) return jog_cancel();
      if (queue.front().kind == BlockKind::Homing) return;
      held = true;
      return;
    case '?': return status_report();
    case '~': held = false; return;
    case 0x85: return jog_cancel();
    case 0x90: feed_override = 100; return;
    case 0x91: feed_override = step(feed_override, 10); return;
    case 0x92: feed_override = step(feed_override, -10); return;
    case 0x93: feed_override = step(feed_override, 1); return;
    case 0x94: feed_override = step(feed_override, -1); return;
    case 0x95: rapid_override = 100; return;
    case 0x96: rapid_override = 50; return;
    case 0x97: rapid_override = 25; return;
    case 0x99: spindle_override = 100; return;
    case 0x9A: spindle_override = step(spindle_override, 10); return;
    case 0x9B: spindle_override = step(spindle_override, -10); return;
    case 0x9C: spindle_override = step(spindle_override, 1); return;
    case 0x9D: spindle_override = step(spindle_override, -1); return;
    case 0xA0: flood = !flood; return;
    case 0xA1: mist = !mist; return;
    default: return;  // other bytes from 0x80 up mean nothing here
  }
}

// The dropped jogs will never reach their targets, so planned must return to position before
// interpret() plans further lines from it.
void Grbl::jog_cancel() {
  if (queue.empty() || queue.front().kind != BlockKind::Jog) return;
  std::erase_if(queue, [](const Block& b) { return b.kind == BlockKind::Jog; });
  planned = position;
  interpret();
}

// The cap is the fastest path speed that keeps each axis within its own limit. Moving 30 in X and
// 40 in Y (length 50) with both limits at 600 allows 1000 for X and 750 for Y, so 750 holds. The
// feed override acts before the cap and cannot exceed it; the rapid override scales the capped
// rate, so 50 gives 375.
double Grbl::effective_rate(const Block& b) const {
  const Vec3 d{b.target[0] - position[0], b.target[1] - position[1], b.target[2] - position[2]};
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  double cap = std::numeric_limits<double>::infinity();
  static constexpr std::uint16_t kMaxRate[3] = {110, 111, 112};
  for (int a = 0; a < 3; ++a)
    if (std::fabs(d[a]) > 0.000000001) cap = std::min(cap, setting_value(kMaxRate[a]) * length / std::fabs(d[a]));
  double requested, factor = 1;
  switch (b.kind) {
    case BlockKind::Jog:
    case BlockKind::Homing:
    case BlockKind::Dwell: requested = b.feed; break;
    case BlockKind::Feed:
    case BlockKind::ProbeMiss:
    case BlockKind::ProbeTouch: requested = b.feed * feed_override / 100.0; break;
    case BlockKind::Rapid:
    default:
      requested = std::numeric_limits<double>::infinity();
      factor = rapid_override / 100.0;
      break;
  }
  // The floor of 1 keeps callers from dividing by zero.
  return std::max(std::min(requested, cap) * factor, 1.0);
}

std::optional<double> Grbl::front_time_needed() const {
  if (queue.empty()) return std::nullopt;
  const Block& b = queue.front();
  if (b.kind == BlockKind::Dwell) return std::max(b.parameter - dwell_elapsed, 0.0);
  // Rates are per minute and the result is in seconds: 10 at 600 takes 1 s.
  return distance(b.target, position) / effective_rate(b) * 60;
}

void Grbl::advance(double seconds) {
  if (held) return;
  double t = seconds;
  // Written this way round, the test also turns away NaN.
  if (!(t > 0)) return;
  while (t > 0 && !queue.empty()) {
    // A copy, because the block is still read after pop_front() has removed it from the queue.
    const Block b = queue.front();
    double need;
    double rate = 1;
    if (b.kind == BlockKind::Dwell) {
      need = std::max(b.parameter - dwell_elapsed, 0.0);
    } else {
      rate = effective_rate(b);
      need = distance(b.target, position) / rate * 60;
    }
    if (b.kind == BlockKind::ProbeTouch && need > 0) {
      // The parameter of a touching probe is the surface height. From Z 5 towards -5 with the
      // surface at 0 and a rate of 60, contact comes after 5 s of the full 10.
      const Vec3 contact{b.target[0], b.target[1], b.parameter};
      const double contact_time = distance(contact, position) / rate * 60;
      if (t >= contact_time) {
        position = contact;
        queue.pop_front();
        dwell_elapsed = 0;
        probe_report(1);
        if (held) return;
        t -= contact_time;
        continue;
      }
    }
    if (t < need) {
      if (b.kind == BlockKind::Dwell) {
        dwell_elapsed += t;
      } else {
        // need is measured from the current position, so f is a share of the way left. The rate is
        // worked out afresh on the next call, which lets an override change act in mid-block.
        const double f = t / need;
        for (int a = 0; a < 3; ++a) position[a] += (b.target[a] - position[a]) * f;
      }
      return;
    }
    position = b.target;
    // The block leaves the queue before the calls below, since interpret() may add new ones and
    // the homing test needs to see whether this was the last.
    queue.pop_front();
    dwell_elapsed = 0;
    // A hard limit outranks the block's normal ending: neither a probe result nor "ok" follows
    // from here.
    if (b.hard_limit) {
      alarm(1);
    } else if (is_probe(b.kind)) {
      if (b.alarm_on_failure) alarm(5);
      else probe_report(0);
    } else {
      if (b.kind == BlockKind::Homing && queue.empty()) homed = true;
      if (b.reply_when_done) {
        reply_pending = false;
        append("ok");
      }
      interpret();
    }
    if (held) return;
    t -= need;
  }
}

// planned is reset because a touch stops short of the target it was set to. The result line goes
// out before "ok", and interpret() runs last, once no reply is pending.
void Grbl::probe_report(int outcome) {
  planned = position;
  probe_position = position;
  probe_result = outcome;
  append(fmt::format("[PRB:{},{},{}:{}]", text::fixed3(position[0]), text::fixed3(position[1]),
                     text::fixed3(position[2]), outcome));
  append("ok");
  reply_pending = false;
  interpret();
}

void Grbl::status_report() {
  std::string_view state;
  // The order sets precedence: Alarm and Check hide a hold, and a hold hides the kind of motion.
  // The one-time Home is used up by a single report.
  if (report_home_once) {
    state = "Home";
    report_home_once = false;
  } else if (mode == Mode::Alarm) {
    state = "Alarm";
  } else if (mode == Mode::Check) {
    state = "Check";
  } else if (held) {
    state = "Hold:0";
  } else if (queue.empty()) {
    state = "Idle";
  } else if (queue.front().kind == BlockKind::Homing) {
    state = "Home";
  } else if (queue.front().kind == BlockKind::Jog) {
    state = "Jog";
  } else {
    state = "Run";
  }
  double feed = 0;
  if (!queue.empty() && !held && queue.front().kind != BlockKind::Dwell) feed = effective_rate(queue.front());
  // A rapid block of no length has no finite rate; it ends at the next step.
  if (!std::isfinite(feed)) feed = 0;
  // A speed of 1000 at override 120 is reported as 1200.
  const double speed =
      spindle_mode == "M3" || spindle_mode == "M4" ? spindle_speed * spindle_override / 100.0 : 0;
  const Vec3 wco = work_offset();
  std::string report =
      fmt::format("<{}|MPos:{},{},{}|FS:{:.0f},{:.0f}|WCO:{},{},{}|Ov:{},{},{}", state,
                  text::fixed3(position[0]), text::fixed3(position[1]), text::fixed3(position[2]), feed,
                  speed, text::fixed3(wco[0]), text::fixed3(wco[1]), text::fixed3(wco[2]), feed_override,
                  rapid_override, spindle_override);
  std::string accessories;
  if (spindle_mode == "M3") accessories += 'S';
  else if (spindle_mode == "M4") accessories += 'C';
  if (flood) accessories += 'F';
  if (mist) accessories += 'M';
  // The field is left out when nothing is on; M3 with flood gives "|A:SF".
  if (!accessories.empty()) report += "|A:" + accessories;
  report += '>';
  append(report);
}

}  // namespace simulator::grbl
