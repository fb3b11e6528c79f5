#pragma once
// The job side of the hub: the served job with its pins, the events that say
// what a run does, and the records of the blocking work the hub queues and
// gets back (storing and analysing a program, validating a recipe, preparing
// a start).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "job-library/error.hpp"
#include "job-library/estimate/estimate.hpp"
#include "job-library/produce.hpp"
#include "job-library/schema.hpp"
#include "json/value.hpp"
#include "server/job/analyse.hpp"
#include "server/job/recipe_input.hpp"
#include "server/job/store.hpp"
#include "server/jobs/event.hpp"
#include "server/native/hub/client.hpp"
#include "server/native/service/input.hpp"
#include "server/programs/store.hpp"
#include "server/runtime/broadcast.hpp"

namespace native::hub {

using job_library::error::JobError;
using job_library::schema::Job;

// The values of the job-event broadcast: machine events ("job.progress",
// "job.paused", "job.completed", "job.pieceCompleted", "job.stopped",
// "job.alarm", each payload a JSON object that always has "port"), and what a
// machine driver program adds in driver mode, which the hub never sends.
using jobs::DriverConnected;
using jobs::DriverEvent;
using jobs::DriverGone;
using jobs::MachineEvent;

// The job-event broadcast. The hub publishes on it; the fan-out to apps and
// devices subscribes a receiver of its own. A send without receivers is fine.
inline constexpr std::size_t kJobEventCapacity = jobs::kBroadcastCapacity;
using JobEventSender = rt::broadcast::Sender<DriverEvent>;

// The job the hub serves, with the programs it holds on disk.
struct ServedState {
  Job job;
  programs::PinRef source;
  programs::PinRef product;
  // The estimate that came with the source's analysis, and the estimate of the
  // program that would run now.
  std::optional<job_library::estimate::Estimate> source_estimate;
  std::optional<job_library::estimate::Estimate> program_estimate;
};

// Where a controller request came from: the request's name, the ids the hub
// attaches (request numbers), and the requesting socket.
struct Origin {
  std::string name;
  std::optional<std::string> socket;
};

// What a stored program is for, as "job:create" or an upload asked for it.
struct StoreAsk {
  Origin origin;
  std::string name;
  std::optional<job_library::schema::Device> device;
  json::Value context = json::Value::object();
  std::optional<json::Value> source_origin;
  job_library::schema::Recipe recipe;
  service::Ack ack;
};

// Runs on the blocking pool: yields the stored program, or a storing error's text.
using ProgramSourceFn = std::move_only_function<std::expected<programs::PinRef, std::string>()>;

struct StoreRequest {
  StoreAsk ask;
  job_library::estimate::Limits limits;
  ProgramSourceFn source;
  // An analysis made while the program arrived, taken when made for `limits`.
  std::shared_ptr<job::work::Early> early;

  service::Input run() &&;
};

struct StoreOutcome final : service::WorkResult {
  programs::PinRef program;
  std::expected<job::work::Analysed, std::string> analysis = std::unexpected(std::string());
  StoreAsk ask;
};

struct ValidationRequest {
  std::string id;
  std::uint64_t revision = 0;
  job::RecipeInput input;
  std::optional<job_library::estimate::Estimate> source_estimate;
  job_library::estimate::Limits limits;

  service::Input run() &&;
};

struct Validation final : service::WorkResult {
  std::string id;
  std::uint64_t revision = 0;
  std::expected<std::pair<job_library::produce::Production, job_library::estimate::Estimate>, JobError> outcome =
      std::unexpected(JobError("unknown", "Not validated."));
};

struct StartRequest {
  job::RecipeInput input;
  std::string id;
  std::uint64_t revision = 0;
  std::string checksum;
  std::shared_ptr<programs::ProgramStore> programs;
  Origin origin;
  service::Ack ack;
  // Which start of the hub this is.
  std::uint64_t start = 0;

  service::Input run() &&;
};

struct Preparation final : service::WorkResult {
  std::string id;
  std::uint64_t revision = 0;
  Origin origin;
  service::Ack ack;
  std::uint64_t start = 0;
  std::expected<programs::PinRef, JobError> outcome = std::unexpected(JobError("unknown", "Not prepared."));
};

// The past run a job is made again from: its name, its kept program and the
// recipe to use (the past recipe, or only some of its pieces).
struct PastJob {
  std::string name;
  programs::PinRef program;
  job_library::schema::Recipe recipe;
};

// How a run ended, as `Hub::end_run` writes it into the job.
struct EndRecord {
  bool completed = false;
  bool machine_lost = false;
  std::string reason;
};

// A program load sent to the controller and not yet confirmed.
struct PendingLoad {
  enum class Kind : std::uint8_t { adopt = 0, reload = 1, start = 2 };
  Kind kind = Kind::reload;
  std::optional<job::work::Analysed> analysis;  // adopt
  std::optional<StoreAsk> ask;                  // adopt
  json::Value context = json::Value::object();
  service::Pin program;
  std::uint64_t id = 0;
  // A start: the job and revision it starts, who asked, and which start of
  // the hub it is.
  std::string job_id;
  std::uint64_t revision = 0;
  Origin origin;
  std::uint64_t start = 0;
  service::Ack ack;  // start
};

// A "job:start" from its acceptance until its run begins or it fails: the
// served job may not change meanwhile, and the controller is told to start
// only once it confirmed the load of that job's product.
struct Starting {
  enum class Phase : std::uint8_t { preparing, loading, sent };
  std::uint64_t number = 0;
  Phase phase = Phase::preparing;
  // The controller request that carries the start, once sent.
  std::uint64_t request = 0;
};

// The request body's values as job requests read them.
std::optional<std::string> body_text(const json::Value& body, const char* key);
// A JSON number that is a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> body_unsigned(const json::Value& body, const char* key);
// The text under a key, or empty when it is missing, not text or empty.
std::string json_text(const json::Value& body, const char* key);

// The "staleRevision" refusal for the job as it is now.
JobError stale_revision(const Job& job);

}  // namespace native::hub
