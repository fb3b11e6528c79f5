#pragma once
// Resume plans: before a stopped job starts again from a chosen piece and
// line, the server works out the modal state the program has at that line,
// the preamble that restores it and the warnings to heed. "job:startFrom" may
// only start a plan that the server worked out itself and still holds, found
// by its fingerprint. `Resumes` is the hub's record of the plans asked for and
// of the last 16 answered; the reading of the files runs on the blocking pool.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "server/machine/resume.hpp"
#include "server/native/service/input.hpp"

namespace native::resume {

using machine::resume::ModalState;
using machine::resume::Warning;

// What "job:resumePlan" asks for.
struct Parameters {
  bool by_line = false;
  std::uint64_t line = 0;  // from 1; meaningful when by line
  std::optional<double> link_machine_z;
  std::string job_id;
  std::optional<std::filesystem::path> runs_path;  // the program's runs file, when the job has operations
  std::uint64_t revision = 0;
  std::uint32_t piece = 1;
  std::uint32_t piece_count = 1;
};

struct Plan {
  ModalState state;
  std::optional<double> safe_z;
  std::vector<std::string> preamble;
  std::vector<Warning> warnings;
  std::uint64_t line = 0;         // where the run begins, counting every line of the file
  std::uint64_t sender_line = 0;  // the same line as the controller's sender counts it
  std::uint64_t line_count = 0;
  std::string fingerprint;
  std::uint64_t product_line = 0;
  std::uint64_t source_line = 0;
  std::uint32_t piece = 0;
};

namespace error {
struct Beyond {
  std::uint64_t last = 1;  // the program's last line
};
struct NoSuchLine {};
struct Unreadable {
  std::string text;
};
}  // namespace error
using PlanError = std::variant<error::Beyond, error::NoSuchLine, error::Unreadable>;

// The result of a plan request, back on the machine-service actor.
struct PlanReply final : service::WorkResult {
  Parameters parameters;
  service::Ack ack;
  std::uint64_t generation = 0;
  std::expected<Plan, PlanError> result;
};

struct PlanRequest {
  double dwell = 3;
  Parameters parameters;
  service::Pin program;
  service::Ack ack;
  std::uint64_t generation = 0;

  // Blocking: reads the runs file and the program.
  PlanReply run() &&;
};

// A plan that "job:startFrom" may start.
struct Approved {
  std::uint64_t line = 1;
  std::uint64_t sender_line = 1;
  std::vector<std::string> preamble;
  std::string job_id;
  std::uint64_t revision = 0;
  std::uint32_t piece = 1;
  bool by_line = false;
  std::uint64_t requested_line = 0;

  // Piece 1 from the top, with nothing to restore.
  static Approved top(std::string job_id, std::uint64_t revision);
};

// The spindle dwell a request body asks for: "spindleDwellSeconds" from 0 to
// 60, else 3.
double dwell_of(const json::Value& body);

// The plan as the app sees it.
json::Value plan_reply(const Plan& plan, const Parameters& parameters);

class Resumes {
 public:
  static constexpr std::size_t kKept = 16;

  // Queues a plan request; the acknowledgement is answered by `planned`.
  void ask_piece(service::Pin program, Parameters parameters, const json::Value& body, service::Ack ack);
  // The requests for the actor to run on the blocking pool.
  std::vector<PlanRequest> take_requests() { return std::exchange(requests_, {}); }
  void planned(PlanReply reply);
  std::optional<Approved> approved_piece(std::string_view fingerprint, std::string_view job_id, std::uint64_t revision,
                                         std::uint32_t piece, bool by_line, std::uint64_t line) const;
  // The controller's loaded program changed: every kept plan goes, and plans
  // still being worked out will be refused.
  void program_changed();
  std::uint64_t generation() const { return generation_; }
  std::size_t kept() const { return approved_.size(); }

  // The acknowledgement's arguments of a refusal.
  static std::vector<json::Value> refuse(std::string code, std::string message);

 private:
  std::vector<PlanRequest> requests_;
  std::deque<std::pair<std::string, Approved>> approved_;
  std::uint64_t generation_ = 0;
};

}  // namespace native::resume
