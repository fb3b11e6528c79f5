// The piece tracking of a run: which piece of the job's grid the running line
// belongs to, the "job.pieceCompleted" job event when the run passes into the
// next piece, and where an interrupted run stopped ("stoppedAt").

#include <algorithm>
#include <filesystem>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/native/hub/hub.hpp"
#include "server/programs/reader.hpp"

namespace native::hub {

using json::Value;

namespace {
constexpr const char* kPiecesLog = "vantrel_core::native::hub::pieces";
}  // namespace

service::Input LocateRequest::run() && {
  auto out = std::make_unique<Location>();
  out->generation = generation;
  out->line = line;
  out->outcome = locator->locate(line);
  out->locator = std::move(locator);
  return service::Input{service::input::Located{std::move(out)}};
}

void Hub::clear_tracking() {
  pieces_ = PieceTracking{};
  pieces_.generation = ++tracking_generation_;
  last_line_.reset();
}

void Hub::start_tracking() {
  if (!served_ || !served_->product) return;
  const auto& job = served_->job;
  pieces_.pieces = job.description ? static_cast<std::uint32_t>(job.description->pieces.size()) : 1;
  const std::filesystem::path product = served_->product->path();
  if (job.recipe.operations.empty()) {
    // A plain program is one piece whose lines are the source's lines.
    pieces_.locator = std::make_unique<Locator>(programs::file_opener(product), std::nullopt);
    return;
  }
  if (!programs_) return;
  const std::filesystem::path runs = programs_->runs_path(served_->product->hash());
  std::error_code ec;
  if (!std::filesystem::exists(runs, ec)) {
    LOG_WARN(kPiecesLog, "the job {} runs without its provenance: no progress in pieces", job.id);
    return;
  }
  pieces_.locator = std::make_unique<Locator>(programs::file_opener(product), programs::file_opener(runs));
}

void Hub::ask_location(std::uint64_t line) {
  auto request = std::make_shared<LocateRequest>(
      LocateRequest{pieces_.generation, line, std::exchange(pieces_.locator, nullptr)});
  pieces_.in_flight = true;
  pieces_.in_flight_line = line;
  pieces_.last_asked = line;
  work_.lookups.push_back([request]() mutable { return std::move(*request).run(); });
}

void Hub::next_lookup() {
  if (pieces_.in_flight || !pieces_.locator) return;
  if (pieces_.stop_line) return ask_location(*pieces_.stop_line);
  if (pieces_.progress_line) return ask_location(*std::exchange(pieces_.progress_line, std::nullopt));
  if (pieces_.stopped) pieces_.locator.reset();
}

void Hub::follow_line(std::uint64_t line) {
  if (line == 0 || run_ended_ || line == pieces_.last_asked) return;
  if (pieces_.progress_line && *pieces_.progress_line == line) return;
  if (!pieces_.locator || pieces_.in_flight) {
    pieces_.progress_line = line;
    return;
  }
  ask_location(line);
}

void Hub::complete_pieces(std::uint32_t from, std::uint32_t to) {
  if (pieces_.pieces < 2) return;
  for (std::uint32_t piece = std::max(from, pieces_.told + 1); piece < to; ++piece) {
    pieces_.told = piece;
    Value p = Value::object();
    p["piece"] = piece;
    p["pieceCount"] = pieces_.pieces;
    p["port"] = link_ ? link_->port : std::string();
    publish("job.pieceCompleted", std::move(p));
  }
}

std::optional<history::StoppedAt> Hub::stop_tracking(bool interrupted) {
  const std::optional<std::uint64_t> line = std::exchange(last_line_, std::nullopt);
  // A completed run has passed every piece: those its last lookups jumped
  // over (the end of the program lies in no piece) are told before its end.
  if (!interrupted && pieces_.last) complete_pieces(pieces_.last->at.piece, pieces_.pieces);
  pieces_.stopped = true;
  pieces_.progress_line.reset();
  std::optional<history::StoppedAt> known;
  if (interrupted && line) {
    if (pieces_.last && pieces_.last->line == *line) {
      const Located& at = pieces_.last->at;
      known = history::StoppedAt{at.piece, at.source_line, at.product_line};
    } else {
      pieces_.stop_line = *line;
      if (!pieces_.in_flight && pieces_.locator) ask_location(*line);
    }
  }
  if (!pieces_.in_flight) pieces_.locator.reset();
  return known;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Hub::current_piece() const {
  if (!pieces_.last || pieces_.pieces < 2) return std::nullopt;
  return std::pair{pieces_.last->at.piece, pieces_.pieces};
}

std::optional<Value> Hub::job_progress() const {
  if (!pieces_.last || pieces_.stopped || run_ended_ || !served_) return std::nullopt;
  Value out = Value::object();
  out["piece"] = pieces_.last->at.piece;
  out["pieceCount"] = pieces_.pieces;
  out["sourceLine"] = pieces_.last->at.source_line;
  out["sourceLines"] = served_->job.source.lines;
  return out;
}

void Hub::located(service::WorkBox box) {
  auto* result = dynamic_cast<Location*>(box.get());
  if (!result) return;
  // A lookup of an earlier run: its locator goes with it.
  if (result->generation != pieces_.generation) return;
  pieces_.locator = std::move(result->locator);
  pieces_.in_flight = false;
  std::optional<Located> stop;
  if (pieces_.stop_line && *pieces_.stop_line == result->line) {
    // Asked once: a stop line that cannot be placed is not asked again.
    pieces_.stop_line.reset();
    // A line of a link between pieces lies in no piece: nothing to resume in.
    if (result->outcome && *result->outcome && (*result->outcome)->piece != 0) stop = **result->outcome;
  }
  if (!result->outcome) {
    LOG_WARN(kPiecesLog, "cannot tell the piece of line {}: {}", result->line, result->outcome.error().chain());
  } else if (*result->outcome && !pieces_.stopped && (*result->outcome)->piece != 0) {
    const std::uint32_t previous = pieces_.last ? pieces_.last->at.piece : 0;
    pieces_.last = PieceTracking::Found{result->line, **result->outcome};
    const std::uint32_t now = pieces_.last->at.piece;
    // Only the newest running line is looked up, and the sender runs ahead of
    // the machine: short pieces can be passed over between two lookups, and
    // each of them has ended too.
    if (previous != 0 && now > previous) complete_pieces(previous, now);
  }
  next_lookup();
  if (!stop || !served_ || !served_->job.run || !served_->job.run->is_object()) return;
  auto& run = *served_->job.run;
  if (!run.contains("state") || run.at("state") != "interrupted") return;
  run["stoppedAt"] = history::StoppedAt{stop->piece, stop->source_line, stop->product_line}.to_json();
  keep_job();
}

}  // namespace native::hub
