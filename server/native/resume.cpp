/*
 * Turns a request to start at a piece or source line into a plan, and keeps the answered plans so
 * that a later start can be matched against them. `ask_piece` queues a request stamped with the
 * current generation; `run` then finds the product line through the runs file, if there is one,
 * and reads the whole program once to learn the modal state there. `planned` takes the reply back,
 * refuses it if the generation has moved on, and otherwise records the plan under its fingerprint
 * before answering. `approved_piece` hands out a recorded plan, and `program_changed` voids both
 * the recorded plans and those still under way.
 */
#include "server/native/resume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "cnc-gcode/line.hpp"
#include "job-library/error.hpp"
#include "server/js.hpp"
#include "server/native/json.hpp"

namespace native::resume {
namespace {

namespace mr = machine::resume;

constexpr double kDefaultDwell = 3;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> unsigned_number(std::string_view text, bool plus) {
  if (plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. The largest value is
    // 18446744073709551615: with v = 1844674407370955161 a digit 5 still fits, but for 6 the limit
    // becomes 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string unreadable(std::string_view why) { return "Cannot read the program: " + std::string(why); }

struct Start {
  std::uint64_t product_line = 1;
  std::uint64_t source_line = 1;
};

// One run of a runs file: first product line, count, piece, first source
// line, step.
struct Run {
  std::uint64_t first = 0, count = 0, piece = 0, source = 0, step = 0;
};

// Finds where the requested piece (and line) begins in the runs file.
std::expected<Start, PlanError> find_start(const Parameters& p) {
  // Without a runs file the program is a single piece whose product lines are its source lines, so
  // the line asked for serves as both.
  if (!p.runs_path) {
    if (p.piece != 1) return std::unexpected(error::NoSuchLine{});
    const std::uint64_t line = p.by_line ? p.line : 1;
    return Start{line, line};
  }
  // The file is opened through a C string, which would end at the NUL and name a different file.
  if (p.runs_path->native().find('\0') != std::string::npos)
    return std::unexpected(error::Unreadable{unreadable("file name contained an unexpected NUL byte")});
  std::ifstream in(*p.runs_path, std::ios::binary);
  if (!in) return std::unexpected(error::Unreadable{unreadable(std::strerror(errno))});
  char buffer[8192];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return std::unexpected(error::Unreadable{unreadable(std::strerror(errno))});
    return std::unexpected(error::Unreadable{unreadable("not a provenance file")});
  }
  constexpr std::string_view kHead = "{\"version\":";
  std::string_view first(line);
  if (!first.starts_with(kHead)) return std::unexpected(error::Unreadable{unreadable("not a provenance file")});
  first.remove_prefix(kHead.size());
  auto comma = first.find(',');
  auto version = comma == std::string_view::npos ? std::nullopt : unsigned_number(first.substr(0, comma), false);
  if (!version) return std::unexpected(error::Unreadable{unreadable("not a provenance file")});
  if (*version >= 2)
    return std::unexpected(
        error::Unreadable{unreadable("provenance version " + std::to_string(*version) + ", newer than 1")});
  while (std::getline(in, line)) {
    std::string_view run = trim(line);
    while (!run.empty() && run.back() == ',') run.remove_suffix(1);
    // The first line that is not a bracketed run ends the list, such as a closing "]}". The search
    // then ends as if the file had, with no such line.
    if (run.size() < 2 || run.front() != '[' || run.back() != ']') break;
    std::string_view inner = run.substr(1, run.size() - 2);
    // Numbers that a run leaves out stay 0, and those past the fifth are ignored. A run without a
    // count is therefore skipped below.
    std::uint64_t values[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 5 && !inner.empty(); ++i) {
      auto at = inner.find(',');
      auto v = unsigned_number(trim(inner.substr(0, at)), true);
      if (!v) return std::unexpected(error::Unreadable{unreadable("not a run: " + std::string(run))});
      values[i] = *v;
      inner = at == std::string_view::npos ? std::string_view() : inner.substr(at + 1);
    }
    Run r{values[0], values[1], values[2], values[3], values[4]};
    // Skipping empty runs also keeps r.count - 1 from wrapping around to a huge number in the
    // range check.
    if (r.count == 0 || r.piece != p.piece) continue;
    if (p.by_line) {
      if (p.line < r.source || p.line > r.source + r.step * (r.count - 1)) continue;
      return Start{r.step != 0 ? r.first + (p.line - r.source) : r.first, p.line};
    }
    return Start{r.first, r.source};
  }
  if (in.bad()) return std::unexpected(error::Unreadable{unreadable(std::strerror(errno))});
  return std::unexpected(error::NoSuchLine{});
}

// The lines of a byte stream: LF, CR or CR LF end one; a last line without an
// ending counts.
class Lines {
 public:
  explicit Lines(std::unique_ptr<cnc_controller::program::ByteStream> stream)
      : stream_(std::move(stream)), buffer_(8192) {}

  // The next line; none at the end; an error text on failure.
  std::expected<std::optional<std::string>, std::string> next() {
    std::string line;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        auto n = stream_->read(buffer_.data(), buffer_.size());
        if (!n && n.error().interrupted) continue;
        if (!n) return std::unexpected(n.error().error.chain());
        if (*n == 0) {
          // `any` tells a last line without an ending from the plain end of the stream; both
          // arrive here as a read of 0 bytes.
          if (any) return line;
          return std::nullopt;
        }
        pos_ = 0;
        len_ = *n;
      }
      char c = buffer_[pos_++];
      // A CR returns its line at once, and the LF that may follow is dropped on the next call. The
      // flag is a member so that this works even when the pair is split between two reads.
      // "a\r\n\nb" gives "a", an empty line and "b".
      if (after_cr_) {
        after_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\n') return line;
      if (c == '\r') {
        after_cr_ = true;
        return line;
      }
      line += c;
      any = true;
    }
  }

 private:
  std::unique_ptr<cnc_controller::program::ByteStream> stream_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool after_cr_ = false;
};

std::expected<Plan, PlanError> plan(const PlanRequest& request) {
  const auto& p = request.parameters;
  auto start = find_start(p);
  if (!start) return std::unexpected(start.error());
  auto opened = request.program->open();
  if (!opened) return std::unexpected(error::Unreadable{unreadable(opened.error().chain())});
  Lines lines(std::move(*opened));
  ModalState state;
  std::optional<ModalState> at_line;
  std::vector<Warning> warnings;
  std::vector<Warning> later;  // from lines past the start: not the operator's concern
  std::optional<double> max_z;
  std::uint64_t number = 0, counted = 0;
  std::string storage;
  for (;;) {
    auto line = lines.next();
    if (!line) return std::unexpected(error::Unreadable{unreadable(line.error())});
    if (!*line) break;
    ++number;
    std::string_view decoded = cnc_gcode::gcode::decode(**line, storage);
    // The copy has to be taken before the line is applied: the start line itself will run again,
    // so the preamble must restore what held before it. Once the copy exists, further warnings go
    // to `later`, those of the start line included.
    if (number == start->product_line) at_line = state;
    if (number < start->product_line && !trim(decoded).empty()) ++counted;
    mr::apply(mr::words(decoded), state, at_line ? later : warnings);
    // Takes in the whole program, past the start too, so the safe height also covers moves still
    // to come.
    if (state.z) max_z = max_z ? std::max(*max_z, *state.z) : *state.z;
  }
  if (!at_line) return std::unexpected(error::Beyond{number == 0 ? 1 : number});
  if (!at_line->x || !at_line->y) warnings.push_back(Warning{Warning::Kind::position_unknown, {}, 0});
  std::optional<double> safe_z;
  if (!p.link_machine_z && max_z) safe_z = max_z;
  mr::Options options;
  options.machine_z = p.link_machine_z;
  if (p.piece_count > 1) options.piece = std::pair{p.piece, start->source_line};
  options.dwell = request.dwell;
  Plan out;
  // The preamble may add to `warnings`, so the list can be moved into the plan only after this
  // call.
  out.preamble = mr::preamble(*at_line, safe_z, start->product_line, options, &warnings);
  out.state = *at_line;
  out.safe_z = safe_z;
  out.warnings = std::move(warnings);
  out.line = start->product_line;
  out.sender_line = counted + 1;
  out.line_count = number;
  out.product_line = start->product_line;
  out.source_line = start->source_line;
  out.piece = p.piece;
  out.fingerprint = mr::fingerprint(request.program->sha256(), out.line, out.preamble, options,
                                    mr::JobRef{p.job_id, p.revision, p.piece});
  return out;
}

json::Value state_view(const ModalState& s) {
  auto number = [](const std::optional<double>& v) { return v ? native::json::number(*v) : json::Value(nullptr); };
  json::Value v = json::Value::object();
  v["units"] = s.inches ? "in" : "mm";
  v["distance"] = s.relative ? "relative" : "absolute";
  v["feedMode"] = s.inverse_time ? "inverseTime" : "unitsPerMinute";
  v["plane"] = s.plane;
  v["wcs"] = s.wcs ? json::Value(*s.wcs) : json::Value(nullptr);
  v["feed"] = number(s.feed);
  v["spindle"] = s.spindle == mr::Spindle::off ? "off" : s.spindle == mr::Spindle::clockwise ? "cw" : "ccw";
  v["spindleSpeed"] = number(s.speed);
  v["mist"] = s.mist;
  v["flood"] = s.flood;
  v["tool"] = s.tool ? json::Value(*s.tool) : json::Value(nullptr);
  v["x"] = number(s.x);
  v["y"] = number(s.y);
  v["z"] = number(s.z);
  return v;
}

json::Value warning_view(const Warning& w) {
  json::Value v = json::Value::object();
  v["kind"] = w.identifier();
  v["message"] = w.sentence();
  if (w.kind == Warning::Kind::tool_change) v["tool"] = w.tool;
  if (w.kind == Warning::Kind::coordinate_command || w.kind == Warning::Kind::arc_mode) v["command"] = w.command;
  return v;
}

}  // namespace

PlanReply PlanRequest::run() && {
  PlanReply reply;
  // The plan reads `parameters`, so it must be worked out before they are moved into the reply.
  // The acknowledgement is only carried along here and is answered in `planned`.
  reply.result = plan(*this);
  reply.parameters = std::move(parameters);
  reply.ack = std::move(ack);
  reply.generation = generation;
  return reply;
}

Approved Approved::top(std::string job_id, std::uint64_t revision) {
  Approved a;
  a.job_id = std::move(job_id);
  a.revision = revision;
  return a;
}

double dwell_of(const json::Value& body) {
  if (!body.is_object()) return kDefaultDwell;
  auto it = body.find("spindleDwellSeconds");
  if (it == body.end() || it->is_null()) return kDefaultDwell;
  double d = js::number(*it);
  // NaN fails both comparisons and so gives the default. 60 is accepted, while 60.5 falls back to
  // 3 rather than being cut to 60.
  return d >= 0 && d <= 60 ? d : kDefaultDwell;
}

json::Value plan_reply(const Plan& plan, const Parameters& parameters) {
  json::Value v = json::Value::object();
  v["version"] = 2;
  v["line"] = plan.line;
  v["lineCount"] = plan.line_count;
  v["state"] = state_view(plan.state);
  v["safeZ"] = plan.safe_z ? native::json::number(*plan.safe_z) : json::Value(nullptr);
  v["preamble"] = plan.preamble;
  json::Value warnings = json::Value::array();
  for (const auto& w : plan.warnings) warnings.push_back(warning_view(w));
  v["warnings"] = std::move(warnings);
  v["fingerprint"] = plan.fingerprint;
  v["piece"] = plan.piece;
  v["pieceCount"] = parameters.piece_count;
  v["sourceLine"] = plan.source_line;
  v["productLine"] = plan.product_line;
  if (parameters.link_machine_z) v["linkMachineZ"] = native::json::number(*parameters.link_machine_z);
  return v;
}

void Resumes::ask_piece(service::Pin program, Parameters parameters, const json::Value& body, service::Ack ack) {
  PlanRequest r;
  r.dwell = dwell_of(body);
  r.parameters = std::move(parameters);
  r.program = std::move(program);
  r.ack = std::move(ack);
  r.generation = generation_;
  requests_.push_back(std::move(r));
}

std::vector<json::Value> Resumes::refuse(std::string code, std::string message) {
  return {job_library::error::JobError(std::move(code), std::move(message)).to_json()};
}

void Resumes::planned(PlanReply reply) {
  auto answer = [&](std::vector<json::Value> args) {
    if (reply.ack) reply.ack(std::move(args));
  };
  // The generation was stamped when the plan was asked for. If the program has changed since, the
  // plan describes the old one and must not be recorded.
  if (reply.generation != generation_) {
    answer(refuse("planNotCurrent", "The program changed while its plan was worked out."));
    return;
  }
  const auto& p = reply.parameters;
  if (!reply.result) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, error::Beyond>) {
            answer(refuse("invalidRequest", "Choose a line between 1 and " + std::to_string(e.last) + "."));
          } else if constexpr (std::is_same_v<E, error::NoSuchLine>) {
            if (p.by_line)
              answer(refuse("invalidRequest", "Piece " + std::to_string(p.piece) + " has no line " +
                                                  std::to_string(p.line) + " of the source."));
            else
              answer(refuse("invalidRequest", "This job has no piece " + std::to_string(p.piece) + "."));
          } else {
            answer(refuse("unreadable", e.text));
          }
        },
        reply.result.error());
    return;
  }
  const Plan& plan = *reply.result;
  json::Value body = plan_reply(plan, p);
  // An older plan with the same fingerprint goes first, so that replacing it does not push out
  // another. With 16 kept, a repeat leaves 15 and nothing more is dropped; a new fingerprint drops
  // the oldest.
  std::erase_if(approved_, [&](const auto& e) { return e.first == plan.fingerprint; });
  while (approved_.size() >= kKept) approved_.pop_front();
  Approved a;
  a.line = plan.line;
  a.sender_line = plan.sender_line;
  a.preamble = plan.preamble;
  a.job_id = p.job_id;
  a.revision = p.revision;
  a.piece = p.piece;
  a.by_line = p.by_line;
  a.requested_line = p.line;
  approved_.emplace_back(plan.fingerprint, std::move(a));
  // Answered last, so that the plan is already on record when the app acts on its fingerprint.
  answer({json::Value(nullptr), std::move(body)});
}

std::optional<Approved> Resumes::approved_piece(std::string_view fingerprint, std::string_view job_id,
                                                std::uint64_t revision, std::uint32_t piece, bool by_line,
                                                std::uint64_t line) const {
  for (const auto& [f, a] : approved_) {
    if (f != fingerprint || a.job_id != job_id || a.revision != revision || a.piece != piece) continue;
    if (by_line ? (a.by_line && a.requested_line == line) : !a.by_line) return a;
  }
  return std::nullopt;
}

void Resumes::program_changed() {
  // Clearing reaches just the plans already answered; the new generation makes `planned` refuse
  // those still queued or running.
  ++generation_;
  approved_.clear();
}

}  // namespace native::resume
