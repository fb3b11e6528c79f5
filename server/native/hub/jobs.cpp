// The seven job requests of the apps, the served job's adoption and saving,
// the blocking work they queue, and the hub's handling of that work's results.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "job-library/registry.hpp"
#include "job-library/stages.hpp"
#include "json/value.hpp"
#include "server/job/check.hpp"
#include "server/logging/logging.hpp"
#include "server/native/guard.hpp"
#include "server/native/hub/hub.hpp"
#include "server/native/json.hpp"
#include "server/native/service/served_job.hpp"
#include "server/pairing/secure.hpp"

namespace native::hub {

namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
using json::Value;
using job_library::schema::Device;
using job_library::schema::Product;
using job_library::schema::ProductState;
using job_library::schema::Recipe;
using native::controller::Command;
namespace guarding = native::controller::guarding;

namespace {

constexpr const char* kJobsLog = "vantrel_core::native::hub::jobs";
// The largest product a recipe may make, in the same unit as the production's size. Validation
// gets it as its limit and `validated` compares against it again; a product of exactly this size
// still passes.
constexpr std::uint64_t kProductLimit = 1'073'741'824;

JobError not_found() { return JobError("notFound", "This job is no longer on the server."); }
JobError in_progress() { return JobError("jobInProgress", "The job is running: stop it before changing it."); }
JobError not_greeted() {
  return JobError("notAnswering",
                  "The machine has not answered since its port opened: check that it is on and that this is its port.");
}
JobError not_connected(std::string_view port) {
  return JobError("notConnected", fmt::format("Serial port \"{}\" not accessible", port));
}
JobError plan_not_current() {
  return JobError("planNotCurrent", "This start line was not planned for the loaded program: check its plan again.");
}

// Two words of one letter are the same word when their numbers are: "G0"
// and "G00" name one motion mode.
bool same_word(std::string_view a, std::string_view b) {
  // An empty word matches nothing, not even another empty one, and words of different letters
  // never match. For "G0" and "G00" the text after the letter reads as 0 in both, so they are
  // equal; "G1" and "G10" read as 1 and 10 and are not.
  if (a.empty() || b.empty() || a.front() != b.front()) return false;
  double x = 0, y = 0;
  auto ra = std::from_chars(a.data() + 1, a.data() + a.size(), x);
  auto rb = std::from_chars(b.data() + 1, b.data() + b.size(), y);
  // Both numbers must use up their whole word. When either does not, the comparison falls back to
  // the exact text, so a half-read number cannot make two different words look alike.
  if (ra.ec != std::errc() || rb.ec != std::errc() || ra.ptr != a.data() + a.size() || rb.ptr != b.data() + b.size())
    return a == b;
  return x == y;
}

// The modal words the parser holds in place of the power-on words a program
// starts from, as the controller last reported them.
std::vector<job::check::ModalWord> modal_left(const cc::state::MachineState& state) {
  static constexpr std::pair<std::string_view, std::string_view> kPowerOn[] = {
      {"motion", "G0"}, {"wcs", "G54"}, {"plane", "G17"}, {"units", "G21"}, {"distance", "G90"}, {"feedrate", "G94"}};
  std::vector<job::check::ModalWord> out;
  for (const auto& [group, word] : kPowerOn) {
    auto it = std::find_if(state.modal.begin(), state.modal.end(), [&](const auto& g) { return g.name == group; });
    // A group the controller has not reported, or reported without words, counts as unchanged.
    // Before the first report the result is therefore empty, and no preamble is sent on the
    // strength of a guess.
    if (it == state.modal.end() || it->words.empty()) continue;
    // Pairs the word found with the power-on word it displaced. A parser left in G20 and G91
    // yields {G20, G21} and {G91, G90}, while a reported "G00" yields nothing because it equals
    // "G0".
    if (!same_word(it->words.front(), word)) out.push_back({it->words.front(), std::string(word)});
  }
  return out;
}

// What a start from the top sends before the program: the power-on modes,
// when the parser is not in them.
std::vector<std::string> power_on_preamble(const cc::state::MachineState& state) {
  // One differing word is enough to send the complete line of power-on modes; the words that
  // differ are not picked out. An empty result means the program can start without a preamble.
  if (modal_left(state).empty()) return {};
  return {job::check::kPowerOnModes};
}

// Built with push_back because the elements of a braced initializer list are const and would be
// copied instead of moved.
std::vector<Value> one(Value v) {
  std::vector<Value> out;
  out.push_back(std::move(v));
  return out;
}

// Answers an app request: [null, value] on success, [error] on refusal.
void acknowledge(Ack& ack, std::expected<Value, JobError> result) {
  // The callback is moved out and the caller's `ack` set to null before the call, so a second
  // answer through the same variable ends at this test. A moved-from callable is not guaranteed to
  // be empty, hence the explicit null.
  if (!ack) return;
  auto once = std::move(ack);
  ack = nullptr;
  std::vector<Value> values;
  if (result) {
    values.emplace_back(nullptr);
    values.push_back(std::move(*result));
  } else {
    values.push_back(std::move(result.error()).to_json());
  }
  once(std::move(values));
}

// Tells whether the held product belongs to the job as it stands. If the last run was made at
// revision 3 and an update raised the job to 4, the product is still held but this returns false,
// and callers must not treat it as the job's program.
bool run_is_current(const ServedState& s) {
  if (!s.job.run || !s.job.run->is_object()) return false;
  auto r = body_unsigned(*s.job.run, "revision");
  return r && *r == s.job.revision && s.product;
}

Value warnings_json(const std::vector<job_library::schema::Warning>& warnings) {
  Value out = Value::array();
  for (const auto& w : warnings) out.push_back(w.serialize());
  return out;
}

// A start names in "check" the fingerprint of the warnings its app was shown:
// the refusal, with the warnings as they are now, when that is not
// `fingerprint`; none when it is.
std::optional<JobError> check_changed(const Value& body, const std::vector<job_library::schema::Warning>& warnings,
                                      const std::string& fingerprint) {
  // A request without a "check" text is refused just like one with an outdated fingerprint. The
  // refusal carries the current warnings and fingerprint, which is what the app needs to show them
  // and ask again.
  auto check = body_text(body, "check");
  if (check && *check == fingerprint) return std::nullopt;
  return JobError("checkChanged", "The warnings changed since you checked this job.")
      .with_value("warnings", warnings_json(warnings))
      .with_text("fingerprint", fingerprint);
}

// Reads a controller setting as a number, or none when it is absent, empty or not entirely
// numeric: "200.000" gives 200, "200 mm" gives none. Callers can so tell an unknown setting from a
// setting of 0.
std::optional<double> number_of(const cc::state::Settings& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return std::nullopt;
  const auto& text = it->second;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> text_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The lambda takes an unsigned char because passing a negative char to std::tolower is undefined
// behaviour, and bytes above 127 are negative where char is signed.
std::string lower_ascii(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// A body that is not an object, a missing key and a value of another type, null included, all give
// none. An empty string is returned as such, so callers can tell it from an absent one.
std::optional<std::string> body_text(const Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts non-negative integers in either the signed or the unsigned representation, since a
// number set from code may be held as signed. For -1, 2.0 or "2" the result is none, which the
// callers treat like a missing field.
std::optional<std::uint64_t> body_unsigned(const Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// For callers to whom a missing text and an empty one mean the same; use `body_text` where the
// difference matters.
std::string json_text(const Value& body, const char* key) { return body_text(body, key).value_or(std::string()); }

// Carries the job's present revision, and the name of the device that changed it last or null, so
// the app that lost the race can tell its user who changed the job and what revision to work from.
JobError stale_revision(const Job& job) {
  const bool by = job.updated_by.has_value();
  JobError e("staleRevision", by ? fmt::format("{} just changed this job. Here is its version.",
                                               job.updated_by->device_name)
                                 : std::string("This job changed since. Here is its version."));
  e = std::move(e).with_number("revision", job.revision);
  return std::move(e).with_value("updatedBy", by ? Value(job.updated_by->device_name) : Value(nullptr));
}

// Blocking work.

service::Input StoreRequest::run() && {
  // Runs off the hub, so whatever goes wrong is packed into the outcome as text for `Hub::stored`
  // to report. The outcome's program stays unset when the source fails; `stored` looks at the
  // analysis before it touches the program.
  auto out = std::make_unique<StoreOutcome>();
  auto program = source();
  if (!program) {
    out->analysis = std::unexpected(std::move(program.error()));
  } else {
    out->program = std::move(*program);
    programs::StoredProgram stored(out->program);
    auto analysed = job::work::analyse(stored, limits, std::move(early));
    // Three endings: the program was read but refused, it was read and analysed, or reading it
    // failed. The refusal sits inside a successful result, so it must be tested before the
    // analysis is accepted.
    if (analysed && analysed->refusal) out->analysis = std::unexpected(analysed->refusal->message());
    else if (analysed) out->analysis = std::move(*analysed);
    else out->analysis = std::unexpected("Cannot read the program: " + analysed.error().chain());
  }
  // The ask goes back on success and on failure alike, because it holds the callback through which
  // the requester is answered.
  out->ask = std::move(ask);
  return service::Input{service::input::Stored{std::move(out)}};
}

service::Input ValidationRequest::run() && {
  auto out = std::make_unique<Validation>();
  // The id and revision travel with the result so that `Hub::validated` can drop it when the job
  // was replaced or updated while the work ran.
  out->id = std::move(id);
  out->revision = revision;
  out->outcome = input.validate(limits, source_estimate, kProductLimit);
  return service::Input{service::input::Validated{std::move(out)}};
}

service::Input StartRequest::run() && {
  auto out = std::make_unique<Preparation>();
  // Makes the program for the checksum the app was checked against. A failure stays in the
  // outcome, and the callback goes back with it, so `Hub::prepared` can answer the app either way.
  out->outcome = input.write(*programs, checksum);
  out->id = std::move(id);
  out->revision = revision;
  out->origin = std::move(origin);
  out->ack = std::move(ack);
  // The number of the start this work belongs to; `prepared` goes on only if the hub is still
  // holding that same start.
  out->start = start;
  return service::Input{service::input::Prepared{std::move(out)}};
}

// Small operations.

void Hub::refuse_job(const Client& client, std::string_view name, JobError error, Ack& ack) {
  // The code is journaled first because the next line moves the error away.
  journal(client, name, error.code());
  acknowledge(ack, std::unexpected(std::move(error)));
}

// No served job, a missing id and the id of another job get the same answer. The pointer returned
// goes into `served_` and is good only until that is replaced or reset, so it must not be kept for
// work that finishes later.
std::expected<ServedState*, JobError> Hub::find_job(const Value& body) {
  auto id = body_text(body, "id");
  if (!served_ || !id || *id != served_->job.id) return std::unexpected(not_found());
  return &*served_;
}

// The revision is tested first, so an app that is behind is told the job changed instead of
// getting a checksum mismatch that follows from it. A missing revision or checksum is refused like
// a wrong one. On success the product's checksum is returned for the later steps.
std::expected<std::string, JobError> Hub::check_product(const ServedState& s, const Value& body) const {
  auto revision = body_unsigned(body, "revision");
  if (!revision || *revision != s.job.revision) return std::unexpected(stale_revision(s.job));
  const auto& p = s.job.product;
  if (!p || p->state != ProductState::ready || !p->checksum)
    return std::unexpected(JobError("notReady", "This job is not ready yet."));
  auto checksum = body_text(body, "checksum");
  if (!checksum || *checksum != *p->checksum)
    return std::unexpected(JobError("checksumMismatch", "This is not the program of this revision."));
  return *p->checksum;
}

bool Hub::is_current_program(const ServedState& s, const service::Pin& pin) const {
  if (!pin) return false;
  // After a run at this revision, the job's program is the product made for it. Without such a
  // run, a job without operations is its source as it stands, and a job with operations has no
  // program yet, so no pin can match.
  if (run_is_current(s)) return pin->sha256() == s.product->hash();
  if (s.job.recipe.operations.empty()) return pin->sha256() == s.source->hash();
  return false;
}

std::optional<JobError> Hub::guard_job_change(std::string_view name) const {
  // A start being prepared, loaded or sent is a job in progress: the
  // workflow is still idle, and a change now would run another job than the
  // one checked.
  if (starting_) return in_progress();
  // The guard decides from the workflow, the acknowledgement state and the command's name.
  // Whatever its reason, the app gets the one jobInProgress error.
  Snapshot s = machine_snapshot();
  if (guard::for_command(s.all_acknowledged, s.workflow, name)) return in_progress();
  return std::nullopt;
}

std::optional<JobError> Hub::check_requirements(const Recipe& recipe,
                                                const job_library::schema::Analysis& analysis) const {
  // Checks in turn that the operations can be read, that the analysed source suits each of them,
  // and that the surface maps they name are still kept. The first failure is returned; none means
  // the recipe may be used with this source.
  auto ops = job_library::registry::operations(recipe);
  if (!ops) return ops.error();
  for (const auto& op : recipe.operations)
    if (auto refused = job_library::registry::refusal(op.type, analysis)) return refused;
  for (const auto& name : job::store::maps_of_recipe(recipe)) {
    // Without a job store there is nowhere to find a map, so a recipe that names one is refused.
    if (!jobs_ || !jobs_->has_map(name))
      return JobError("surfaceMapMissing", "This surface map is no longer on the server. Probe again.")
          .with_text("map", name);
  }
  return std::nullopt;
}

std::pair<std::vector<job_library::schema::Warning>, std::string> Hub::check_against_machine(
    const ServedState& s, const std::string& checksum) const {
  // Facts the machine has not reported are left unset instead of filled with defaults, so the
  // check can tell "unknown" from a real value. `job_check` and both start requests come through
  // here, which makes their fingerprints comparable.
  Snapshot snap = machine_snapshot();
  const auto& settings = snap.state.settings;
  auto units = settings.find("$13");
  // With $13 set to 1 a Grbl controller reports positions in inches, and 25.4 turns them into
  // millimetres. A missing $13 counts as millimetres.
  const double factor = units != settings.end() && units->second == "1" ? 25.4 : 1.0;
  job::MachineFacts facts;
  auto x = number_of(settings, "$130"), y = number_of(settings, "$131"), z = number_of(settings, "$132");
  // The travel is set from the three axis settings together; with one of them unknown it is left
  // out altogether.
  if (x && y && z) facts.travel = std::array<double, 3>{*x, *y, *z};
  const auto& m = snap.state.status.mpos;
  const auto& w = snap.state.status.wpos;
  // The offset is the machine position minus the work position on X, Y and Z. At machine -100 and
  // work 20 it is -120; in inches, 1.0 minus 0.5 becomes 12.7 mm. One unreadable axis leaves the
  // whole offset unset.
  if (m.size() >= 3 && w.size() >= 3) {
    std::array<double, 3> offset{};
    bool all = true;
    for (std::size_t i = 0; i < 3 && all; ++i) {
      auto a = text_number(m[i]), b = text_number(w[i]);
      if (!a || !b) all = false;
      else offset[i] = (*a - *b) * factor;
    }
    if (all) facts.offset = offset;
  }
  facts.homed = snap.homed;
  facts.modal_left = modal_left(snap.state);
  const auto zero = machine::autolevel::current_work_zero(snap.state);
  facts.work_zero = job::check::WorkZero{zero.wcs, {zero.wco.x, zero.wco.y, zero.wco.z}};
  {
    // The settings lock lives only as long as this block, so it is released before the surface
    // maps are fetched and the warnings worked out.
    auto locked = store_.lock();
    const auto& ms = locked->machine_settings;
    if (ms.is_object() && ms.contains("job") && ms.at("job").is_object()) {
      const auto& j = ms.at("job");
      if (j.contains("linkMachineZ") && j.at("linkMachineZ").is_number())
        facts.safe_height = j.at("linkMachineZ").get<double>();
    }
  }
  // The last probed map is named by fingerprint and time of probing, apart from the map the recipe
  // refers to, which is fetched below.
  if (auto probed = probed_map()) facts.current_map = job::check::CurrentMap{probed->fingerprint(), probed->probed_at};
  std::optional<job_library::surface_map::SurfaceMap> recipe_map;
  auto names = job::store::maps_of_recipe(s.job.recipe);
  if (!names.empty() && jobs_) recipe_map = jobs_->map(names.front());
  auto warnings = job::check::warnings(s.job, facts, recipe_map);
  // Takes in the revision, the checksum and the warnings, so an app's earlier check no longer
  // matches once one of them differs. It has to be computed before the next line moves the
  // warnings out.
  auto fingerprint = job::check::fingerprint(s.job.revision, checksum, warnings);
  return {std::move(warnings), std::move(fingerprint)};
}

// Gathers the maps still in use and hands them to the store. It reads `served_` and the stored
// revisions as they are now, so callers must first finish changing, replacing or removing a job;
// called too early, it would count maps of the job that is going.
void Hub::collect_maps() {
  if (!jobs_) return;
  std::set<std::string, std::less<>> in_use;
  // The map of the last probing stays for the next job that uses it.
  if (auto probed = probed_map()) in_use.insert(probed->fingerprint());
  if (served_) {
    for (auto& n : job::store::maps_of_recipe(served_->job.recipe)) in_use.insert(std::move(n));
    // Earlier revisions of the job count too, not just its present recipe, so the maps they name
    // stay in the set after an update drops them.
    for (auto& n : jobs_->maps_of_revisions(served_->job.id)) in_use.insert(std::move(n));
  }
  if (history_)
    for (const auto& n : history_->maps()) in_use.insert(n);
  (void)jobs_->collect_maps(in_use);
}

// Estimates depend on the connection as well as the settings. With no port open, the estimator is
// told so and given a baud rate of 0.
job_library::estimate::Limits Hub::machine_limits() const {
  return job_library::estimate::limits_from_settings(machine_snapshot().state.settings, link_.has_value(),
                                                     link_ ? link_->options.baudrate : 0);
}

// Validation and start both take their input from here, so the program made at the start comes
// from the same analysis, recipe and source as the one validated.
job::RecipeInput Hub::job_context(const ServedState& s) const {
  return job::RecipeInput{s.job.source.analysis, s.job.recipe, programs::StoredProgram(s.source), jobs_};
}

void Hub::queue_validation() {
  // The limits and the job's revision are those of this moment. A later update queues its own
  // validation, and the result of this one is then dropped on return.
  auto limits = machine_limits();
  if (!served_) return;
  auto request = std::make_shared<ValidationRequest>(ValidationRequest{
      served_->job.id, served_->job.revision, job_context(*served_), served_->source_estimate, limits});
  work_.validations.push_back([request]() mutable { return std::move(*request).run(); });
}

void Hub::queue_store(StoreAsk ask, ProgramSourceFn source, std::shared_ptr<job::work::Early> early) {
  auto request = std::make_shared<StoreRequest>(
      StoreRequest{std::move(ask), machine_limits(), std::move(source), std::move(early)});
  // The shared pointer keeps the closure copyable although the request holds a callback that may
  // only be moved. `run` consumes the request, so the closure is to be called once.
  work_.stores.push_back([request]() mutable { return std::move(*request).run(); });
}

// Gives the name, program and recipe of a past job, cut down to some of its pieces when asked.
// Nothing in the hub changes, so `job_create` can refuse on any error here without undoing
// anything.
std::expected<PastJob, JobError> Hub::job_from_history(const std::string& id, const Value& pieces) const {
  const JobError gone("notFound", "This job is no longer in the history.");
  if (!history_) return std::unexpected(gone);
  auto record = history_->record(id);
  if (!record) return std::unexpected(gone);
  auto source = history_->source(id);
  // Two different failures: an error means the kept program could not be read, while an empty
  // result means the history has the record but no longer the program.
  if (!source) return std::unexpected(JobError("unreadable", fmt::format("The program cannot be read: {}.", source.error().chain())));
  if (!*source) return std::unexpected(JobError("notFound", "This job's program is no longer kept."));
  auto& [ran, pin] = **source;
  PastJob past{record->name, std::move(pin), std::move(ran.recipe)};
  // Null asks for the whole job, so the recipe is used unchanged.
  if (pieces.is_null()) return past;
  const JobError not_pieces("invalidRequest", "pieces is a list of piece numbers.");
  if (!pieces.is_array()) return std::unexpected(not_pieces);
  std::vector<std::uint32_t> numbers;
  for (const auto& n : pieces) {
    std::optional<std::uint64_t> v;
    if (n.is_number_unsigned()) v = n.get<std::uint64_t>();
    else if (n.is_number_integer() && n.get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(n.get<std::int64_t>());
    // Larger numbers are refused before the narrowing below, which would otherwise wrap:
    // 4294967297 would become piece 1 and the wrong piece would be cut.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(not_pieces);
    numbers.push_back(static_cast<std::uint32_t>(*v));
  }
  // The pieces are matched against the description kept with the run, because piece numbers have a
  // meaning only within the layout that was run.
  auto kept = job_library::registry::keep_pieces(past.recipe, ran.description, numbers);
  if (!kept) return std::unexpected(JobError("invalidRequest", kept.error()));
  past.recipe = std::move(*kept);
  return past;
}

// Adoption and saving.

std::pair<std::string, std::uint64_t> Hub::adopt_program(std::string name, programs::PinRef pin, Value context,
                                                         job::work::Analysed analysed,
                                                         std::optional<Value> source_origin, Recipe recipe,
                                                         std::optional<Device> device) {
  const std::int64_t clock = clock_();
  // A negative clock becomes 0, since the cast would turn -1 into 18446744073709551615 and the job
  // would look newer than any other.
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  Job job;
  job.version = 1;
  job.id = secure::uuid_v4();
  job.revision = 1;
  job.port = link_ ? link_->port : std::string();
  job.name = std::move(name);
  job.context = std::move(context);
  job.created_at = job.updated_at = now;
  job.updated_by = std::move(device);
  job.source.version = 1;
  job.source.kind = "file";
  job.source.sha256 = pin->hash();
  job.source.size = pin->size();
  job.source.lines = analysed.lines;
  job.source.origin = std::move(source_origin);
  job.source.analysis = std::move(analysed.analysis);
  job.recipe = std::move(recipe);
  // The product starts blank, and `check_product` refuses to start the job until `validated` has
  // marked it ready.
  job.product = Product{};
  LOG_INFO(kJobsLog, "job {} created for {}", job.id, job.name);
  // Read here because the next statement moves the job away. Without operations the program is the
  // source itself, so the source's estimate serves at once, without waiting for validation.
  const bool plain = job.recipe.operations.empty();
  ServedState next{std::move(job), std::move(pin), nullptr, std::move(analysed.estimate), std::nullopt};
  if (plain) next.program_estimate = next.source_estimate;
  // The new job is saved before the one it replaces goes: a server killed in
  // between finds both and takes up the newer, never neither.
  std::optional<ServedState> replaced = std::exchange(served_, std::move(next));
  clear_tracking();
  keep_job();
  if (replaced && jobs_ && replaced->job.id != served_->job.id) jobs_->remove(replaced->job.id);
  // Lets go of the old job's programs now instead of at the end of the function, after its files
  // were removed and before maps are collected.
  replaced.reset();
  // Both calls look at `served_`, so they come after the new job is in place; by then the old
  // job's revisions are removed too, and their maps are no longer counted as in use.
  queue_validation();
  collect_maps();
  return {served_->job.id, 1};
}

void Hub::keep_job() {
  // Counts a change even when no job is served. Call this after each change to the served job,
  // since it both saves the job and tells the apps.
  ++job_changes_;
  if (!served_) return;
  if (jobs_)
    if (auto saved = jobs_->save(served_->job); !saved)
      LOG_WARN(kJobsLog, "cannot keep the job {}: {}", served_->job.id, saved.error().chain());
  // The apps are told only while the job's own port is the open one; a job of another port is
  // saved quietly.
  if (link_ && link_->port == served_->job.port)
    emit_to_members("job:changed", one(Value{{"job", served_->job.to_json()}, {"version", 1}}));
}

// Brings the controller's loaded program in line with the served job after it was created or
// updated: the product of a current run, the source of a job without operations, or nothing.
void Hub::sync_loaded_program() {
  if (!served_) return;
  programs::PinRef target;
  if (run_is_current(*served_)) {
    target = served_->product;
  } else if (!served_->job.recipe.operations.empty()) {
    // This job's program does not exist until it is started. Whatever is loaded belongs to an
    // earlier revision or job, so it is unloaded and cannot be started in place of this one.
    if (loaded_) {
      std::vector<Command> c;
      c.emplace_back(cmd::Unload{});
      to_controller(guarding::None{}, std::move(c), RequestOrigin{});
    }
    return;
  } else {
    target = served_->source;
  }
  // The same program is already loaded, so reloading it is spared.
  if (loaded_ && loaded_->pin && loaded_->pin->sha256() == target->hash()) return;
  PendingLoad p;
  p.kind = PendingLoad::Kind::reload;
  load_served(Origin{"job:load", std::nullopt}, served_->job.name, service::held(target), served_->job.context, std::move(p));
}

Value Hub::job_ref(programs::PinRef pin, std::uint64_t revision) {
  // Besides describing the run, this makes `pin` the served product, which `run_is_current` and
  // later plans rely on. The checksum is read before the pin is moved. With no job served, the
  // result is null and the pin is dropped.
  if (!served_) return Value(nullptr);
  Value out = Value::object();
  out["checksum"] = pin->hash();
  out["id"] = served_->job.id;
  out["revision"] = revision;
  served_->product = std::move(pin);
  return out;
}

void Hub::load_served(const Origin& origin, std::string name, service::Pin program, Value context,
                      PendingLoad pending) {
  // The pending entry and the command share one request id. The entry is queued before the command
  // is sent, so it is already there when the controller confirms the load.
  const std::uint64_t id = next_request_id();
  RequestOrigin o{origin.name, {id}, origin.socket};
  pending.id = id;
  pending.program = program;
  pending.context = context;
  loads_.push_back(std::move(pending));
  // A start follows only once the load is confirmed (`program_loaded`).
  std::vector<Command> c;
  c.emplace_back(cmd::Load{std::move(name), native::json::context(context.is_object() ? context : Value::object()),
                           std::move(program)});
  send_intent(o, std::move(c));
}

void Hub::when_greeted(std::move_only_function<void()> go, std::move_only_function<void(JobError)> refuse) {
  // Calls `go` at once if the machine has answered, `refuse` at once if its answer is overdue, and
  // otherwise keeps both until `greeting_settled` picks one. Whatever the callbacks capture must
  // therefore outlive the request that made them.
  Snapshot s = machine_snapshot();
  if (s.greeting_answered) return go();
  if (s.greeting_overdue) return refuse(not_greeted());
  LOG_INFO(kJobsLog, "the start waits for the machine's first answers");
  waiting_starts_.push_back(WaitingStart{std::move(go), std::move(refuse)});
}

void Hub::greeting_settled(bool answered) {
  // The list is swapped for an empty one first, so a callback that queues another start adds to
  // the new list and does not disturb this loop.
  for (auto& waiting : std::exchange(waiting_starts_, {})) {
    if (answered) waiting.go();
    else waiting.refuse(not_greeted());
  }
}

void Hub::start_job(Origin origin, Ack ack, Value ref) {
  // Both callbacks below need the one answer, which can be moved but not copied, so they share it
  // through a box. One of them runs, and it empties the box.
  auto box = std::make_shared<Ack>(std::move(ack));
  when_greeted(
      [this, origin, box, ref = std::move(ref)]() mutable {
        send_start(origin);
        acknowledge(*box, std::move(ref));
      },
      [this, box](JobError error) {
        // Gives up the hold on the job; left in place, it would make `guard_job_change` refuse
        // every later change and start.
        starting_.reset();
        LOG_WARN(kJobsLog, "the job is not started: {}", error.to_string());
        acknowledge(*box, std::unexpected(std::move(error)));
      });
}

void Hub::send_start(const Origin& origin) {
  // Records the request's id in the start being held, so the start is known as sent before its
  // commands go out.
  const std::uint64_t id = next_request_id();
  if (starting_) {
    starting_->phase = Starting::Phase::sent;
    starting_->request = id;
  }
  std::vector<Command> c;
  // A program starts in the parser state it would find at power-on, not in
  // the one the last program, a probe or a stop left behind.
  next_preamble_ = power_on_preamble(machine_snapshot().state);
  if (!next_preamble_.empty()) c.emplace_back(cmd::StartFrom{next_request_id(), 1, next_preamble_});
  c.emplace_back(cmd::Start{});
  send_intent(RequestOrigin{origin.name, {id}, origin.socket}, std::move(c));
}

// Requests.

void Hub::job_request(const Client& client, const std::string& event, std::vector<Value> arguments, Ack ack) {
  // A missing or malformed argument becomes an empty object, so the handlers refuse it in their
  // usual way, as a job not found for instance, and need no test of their own.
  Value body = arguments.empty() ? Value::object() : std::move(arguments.front());
  if (!body.is_object()) body = Value::object();
  // The handlers below use both stores without testing them, so this check has to stay ahead of
  // the dispatch.
  if (!programs_ || !jobs_) {
    refuse_job(client, event, JobError("unavailable", "This server keeps no jobs."), ack);
    return;
  }
  if (event == "job:check") job_check(client, body, std::move(ack));
  else if (event == "job:start") job_start(client, body, std::move(ack));
  else if (event == "job:create") job_create(client, body, std::move(ack));
  else if (event == "job:update") job_update(client, body, std::move(ack));
  else if (event == "job:unload") job_unload(client, body, std::move(ack));
  else if (event == "job:startFrom") job_start_from(client, body, std::move(ack));
  else if (event == "job:resumePlan") job_resume_plan(client, body, std::move(ack));
  else refuse_job(client, event, JobError("invalidRequest", "Unknown request: " + event), ack);
}

void Hub::job_check(const Client& client, const Value& body, Ack ack) {
  // Changes nothing and is not guarded, so an app may ask while a job runs. The fingerprint in the
  // answer is what it must send back as "check" to start the job with these warnings accepted.
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:check", std::move(found.error()), ack);
  auto checksum = check_product(**found, body);
  if (!checksum) return refuse_job(client, "job:check", std::move(checksum.error()), ack);
  auto [warnings, fingerprint] = check_against_machine(**found, *checksum);
  journal(client, "job:check", std::nullopt);
  acknowledge(ack, Value{{"fingerprint", fingerprint}, {"warnings", warnings_json(warnings)}});
}

void Hub::job_start(const Client& client, const Value& body, Ack ack) {
  // Before anything is held, the request must name the served job, its revision and its program,
  // and the warnings the app saw must still apply. The program is then made on the blocking pool,
  // and `prepared` carries on with the start.
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:start", std::move(found.error()), ack);
  ServedState& s = **found;
  auto checksum = check_product(s, body);
  if (!checksum) return refuse_job(client, "job:start", std::move(checksum.error()), ack);
  auto [warnings, fingerprint] = check_against_machine(s, *checksum);
  if (auto changed = check_changed(body, warnings, fingerprint))
    return refuse_job(client, "job:start", std::move(*changed), ack);
  if (auto refused = guard_job_change("job:start")) return refuse_job(client, "job:start", std::move(*refused), ack);
  if (!link_ || link_->port != s.job.port) return refuse_job(client, "job:start", not_connected(s.job.port), ack);
  journal(client, "job:start", std::nullopt);
  last_manual_activity_ = clock_();
  LOG_INFO(kJobsLog, "starting the job {} revision {}", s.job.id, s.job.revision);
  // Set before the work is queued: from here on `guard_job_change` refuses other starts and
  // changes, although the machine is still idle. The number tells this start from any later one.
  starting_ = Starting{++start_counter_};
  // The callback leaves with the request, so the app gets no answer here; it comes from `prepared`
  // or from the steps that follow it.
  auto request = std::make_shared<StartRequest>(StartRequest{job_context(s), s.job.id, s.job.revision, *checksum,
                                                             programs_, Origin{"job:start", client.socket_id},
                                                             std::move(ack), starting_->number});
  work_.starts.push_back([request]() mutable { return std::move(*request).run(); });
}

void Hub::job_start_from(const Client& client, const Value& body, Ack ack) {
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:startFrom", std::move(found.error()), ack);
  ServedState& s = **found;
  auto revision = body_unsigned(body, "revision");
  if (!revision || *revision != s.job.revision)
    return refuse_job(client, "job:startFrom", stale_revision(s.job), ack);
  auto piece = body_unsigned(body, "piece");
  // A number beyond 32 bits is treated as missing, because the cast below would wrap it:
  // 4294967297 would start piece 1.
  if (piece && *piece > 0xFFFF'FFFFull) piece.reset();
  auto line = body_unsigned(body, "line");
  auto fingerprint = body_text(body, "fingerprint");
  // The controller must already hold the job's current program, since this request loads nothing
  // and a line number means something only within the program it was planned for.
  if (!loaded_ || !piece || !is_current_program(s, loaded_->pin))
    return refuse_job(client, "job:startFrom", plan_not_current(), ack);
  std::optional<resume::Approved> plan;
  // Piece 1 with neither line nor fingerprint is a start from the top and needs no plan. Otherwise
  // the fingerprint must lead to an approved plan for the same job, revision, piece and line;
  // without one the start is refused.
  if (!line && !fingerprint && *piece == 1) plan = resume::Approved::top(s.job.id, s.job.revision);
  else if (fingerprint)
    plan = resumes_.approved_piece(*fingerprint, s.job.id, s.job.revision, static_cast<std::uint32_t>(*piece),
                                   line.has_value(), line.value_or(0));
  if (!plan) return refuse_job(client, "job:startFrom", plan_not_current(), ack);
  // A start from any line passes the same check as "job:start": the
  // fingerprint of the warnings the job has now on this machine. An app that
  // names no check is one that never shows warnings: it may start the job
  // only while there are none, and is told them otherwise.
  auto checksum = run_is_current(s) ? s.product->hash() : s.source->hash();
  auto [warnings, now] = check_against_machine(s, checksum);
  if (body_text(body, "check") || !warnings.empty())
    if (auto changed = check_changed(body, warnings, now))
      return refuse_job(client, "job:startFrom", std::move(*changed), ack);
  // Guarded under the name "job:start" so that both ways of starting follow the same rule, while
  // the journal keeps the name the app used.
  if (auto refused = guard_job_change("job:start")) return refuse_job(client, "job:startFrom", std::move(*refused), ack);
  journal(client, "job:startFrom", std::nullopt);
  LOG_INFO(kJobsLog, "starting the job {} revision {} from piece {} at line {}", s.job.id, s.job.revision, plan->piece,
           plan->line);
  auto box = std::make_shared<Ack>(std::move(ack));
  // While it waits for the machine's first answers, the job may not change.
  const bool waits = !machine_snapshot().greeting_answered;
  // The hold is needed only while waiting; when the machine has already answered, `when_greeted`
  // runs the start before returning.
  if (waits) starting_ = Starting{++start_counter_, Starting::Phase::loading};
  // The socket id is copied because the client reference may be gone by the time a waiting start
  // goes ahead.
  when_greeted(
      [this, waits, box, socket = client.socket_id, plan = std::move(*plan)]() mutable {
        if (waits) starting_.reset();
        // From the top the program starts in the power-on parser state; from a
        // line the plan's preamble restores the state the skipped lines left.
        next_preamble_ =
            plan.sender_line == 1 ? power_on_preamble(machine_snapshot().state) : std::move(plan.preamble);
        const std::uint64_t id = next_request_id();
        // The app's answer is filed under the request id before the commands are sent, so it is
        // there to be found when the controller's reply comes. It is not acknowledged here.
        pending_[id] = Pending{Pending::Kind::plain, std::move(*box)};
        std::vector<Command> c;
        c.emplace_back(cmd::StartFrom{id, plan.sender_line, next_preamble_});
        c.emplace_back(cmd::Start{});
        send_intent(RequestOrigin{"job:startFrom", {id}, socket}, std::move(c));
      },
      [this, waits, box](JobError error) {
        if (waits) starting_.reset();
        LOG_WARN(kJobsLog, "the job is not started: {}", error.to_string());
        acknowledge(*box, std::unexpected(std::move(error)));
      });
}

void Hub::job_resume_plan(const Client& client, const Value& body, Ack ack) {
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:resumePlan", std::move(found.error()), ack);
  ServedState& s = **found;
  auto revision = body_unsigned(body, "revision");
  if (!revision || *revision != s.job.revision)
    return refuse_job(client, "job:resumePlan", stale_revision(s.job), ack);
  const bool has_operations = !s.job.recipe.operations.empty();
  programs::PinRef program;
  // A plan needs the exact program that will be sent. That is the product of a run at this
  // revision, or the source when there are no operations; a job with operations that has not run
  // at this revision has none to plan on.
  if (run_is_current(s)) program = s.product;
  else if (has_operations)
    return refuse_job(client, "job:resumePlan",
                      JobError("notRunYet", "Start this job from the beginning once: its program is made when it starts."),
                      ack);
  else program = s.source;
  // A job without a description counts as one piece. The count is capped at the 32-bit maximum so
  // that it and any accepted piece number fit the plan's parameters.
  const std::uint64_t pieces = s.job.description ? s.job.description->pieces.size() : 1;
  const auto piece_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(pieces, 0xFFFF'FFFFull));
  auto piece = body_unsigned(body, "piece");
  if (!piece || *piece < 1 || *piece > piece_count)
    return refuse_job(client, "job:resumePlan",
                      JobError("invalidRequest", fmt::format("Choose a piece between 1 and {}.", piece_count)), ack);
  resume::Parameters parameters;
  // An absent or null line asks for the start of the piece. Anything else must be a whole number
  // from 1, as lines are counted from 1.
  if (body.contains("line") && !body.at("line").is_null()) {
    auto line = body_unsigned(body, "line");
    if (!line || *line < 1)
      return refuse_job(client, "job:resumePlan",
                        JobError("invalidRequest", "line is a line of the source, from 1, or null."), ack);
    parameters.by_line = true;
    parameters.line = *line;
  }
  // Where the layout has links between pieces, the machine height for them is taken from the first
  // operation that has a grid.
  if (s.job.description && !s.job.description->links.empty())
    if (auto ops = job_library::registry::operations(s.job.recipe))
      for (const auto& op : *ops)
        if (const auto* grid = op.grid()) {
          parameters.link_machine_z = grid->link.machine_z;
          break;
        }
  parameters.job_id = s.job.id;
  if (has_operations) parameters.runs_path = programs_->runs_path(program->hash());
  parameters.revision = s.job.revision;
  parameters.piece = static_cast<std::uint32_t>(*piece);
  parameters.piece_count = piece_count;
  journal(client, "job:resumePlan", std::nullopt);
  resumes_.ask_piece(service::held(program), std::move(parameters), body, std::move(ack));
  // Asking may leave planning work to do. It is taken out of `resumes_` here and queued for the
  // blocking pool, and its replies come back through `planned`.
  for (auto& request : resumes_.take_requests()) {
    auto shared = std::make_shared<resume::PlanRequest>(std::move(request));
    work_.plans.push_back([shared]() mutable {
      return service::Input{service::input::Planned{std::make_unique<resume::PlanReply>(std::move(*shared).run())}};
    });
  }
}

void Hub::job_create(const Client& client, const Value& body, Ack ack) {
  const std::string port = json_text(body, "port");
  // Without a "from" the kind reads as empty and falls through to the refusal at the end.
  Value from = body.contains("from") ? body.at("from") : Value(nullptr);
  // The port and the guard come first, before any program is looked up or file opened. `stored`
  // tests again afterwards, since both may change while the program is read.
  if (!link_ || link_->port != port) return refuse_job(client, "job:create", not_connected(port), ack);
  if (auto refused = guard_job_change("job:create")) return refuse_job(client, "job:create", std::move(*refused), ack);
  StoreAsk ask;
  ask.origin = Origin{"job:create", client.socket_id};
  ask.device = Device{client.device_id, client.device_name};
  ask.context = Value::object();
  const auto kind = body_text(from, "kind").value_or(std::string());
  // Each kind below fills in the name and origin and leaves a function that yields the program.
  // That function runs on the blocking pool, so it captures what it needs by value and does not
  // touch the hub.
  ProgramSourceFn source;
  if (kind == "source") {
    // Lower-cased so that an app may write the hash in capitals.
    const std::string hash = lower_ascii(json_text(from, "sha256"));
    // Held here, read on the blocking pool: counting the lines of a large
    // program would hold every other app up.
    auto held = programs_->hold(hash);
    if (!held || !*held)
      return refuse_job(client, "job:create", JobError("notFound", "This program is not on the server."), ack);
    const std::string name = json_text(from, "name");
    ask.name = name.empty() ? hash : name;
    source = [store = programs_, held = std::move(**held)]() -> std::expected<programs::PinRef, std::string> {
      auto pinned = store->pin(held.hash());
      if (!pinned) return std::unexpected("Cannot read the program: " + pinned.error().chain());
      if (!*pinned) return std::unexpected(std::string("This program is not on the server."));
      return std::move(**pinned);
    };
  } else if (kind == "macro") {
    const std::string id = json_text(from, "id");
    std::optional<std::pair<std::string, std::string>> macro;
    {
      // The macro's name and text are copied out under the lock, which is released before the text
      // is stored or the request refused.
      auto locked = store_.lock();
      for (const auto& m : locked->macros)
        if (m.is_object() && body_text(m, "id") == id) {
          macro = std::pair{json_text(m, "name"), json_text(m, "content")};
          break;
        }
    }
    if (!macro) return refuse_job(client, "job:create", JobError("notFound", "This macro is not on the server."), ack);
    ask.name = macro->first;
    ask.source_origin = Value{{"id", id}, {"kind", "macro"}};
    source = [store = programs_, text = std::move(macro->second)]() -> std::expected<programs::PinRef, std::string> {
      auto stored = store->store_text(text);
      if (!stored) return std::unexpected(stored.error().text());
      return *stored;
    };
  } else if (kind == "watch") {
    const std::string path = json_text(from, "path");
    auto opened = watch_.open(path);
    if (!opened)
      return refuse_job(client, "job:create", JobError("notFound", std::string(opened.error().text())), ack);
    ask.name = path;
    ask.source_origin = Value{{"kind", "watch"}, {"path", path}};
    // The file is read on the blocking pool; it stays open until then, so a
    // file renamed meanwhile is still the one that was asked for.
    source = [store = programs_, file = std::move(*opened)]() -> std::expected<programs::PinRef, std::string> {
      auto stored = store->store_file(file.fd());
      if (!stored) return std::unexpected(stored.error().text());
      return *stored;
    };
  } else if (kind == "history") {
    const std::string id = json_text(from, "id");
    auto past = job_from_history(id, from.is_object() && from.contains("pieces") ? from.at("pieces") : Value(nullptr));
    if (!past) return refuse_job(client, "job:create", std::move(past.error()), ack);
    ask.name = std::move(past->name);
    ask.source_origin = Value{{"id", id}, {"kind", "history"}};
    ask.recipe = std::move(past->recipe);
    // The history has already given out the program, so there is nothing left to read and the
    // function just returns it.
    source = [pin = std::move(past->program)]() -> std::expected<programs::PinRef, std::string> { return pin; };
  } else {
    return refuse_job(client, "job:create",
                      JobError("invalidRequest", "A job is created from a source, a watched file or a macro."), ack);
  }
  // Moved last because the refusals above still need the callback.
  ask.ack = std::move(ack);
  queue_store(std::move(ask), std::move(source));
}

void Hub::job_update(const Client& client, const Value& body, Ack ack) {
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:update", std::move(found.error()), ack);
  ServedState& s = **found;
  auto base = body_unsigned(body, "baseRevision");
  // Of two apps that both edit revision 4, the first makes revision 5. The second still names 4
  // and is refused with the job's present revision, so it cannot overwrite a change it has not
  // seen.
  if (!base || *base != s.job.revision) return refuse_job(client, "job:update", stale_revision(s.job), ack);
  if (auto refused = guard_job_change("job:update")) return refuse_job(client, "job:update", std::move(*refused), ack);
  auto recipe = job_library::schema::read_recipe(body.contains("recipe") ? body.at("recipe") : Value(nullptr));
  if (!recipe) return refuse_job(client, "job:update", std::move(recipe.error()), ack);
  // The recipe is read and checked before the job is touched, so a refused update leaves it
  // exactly as it was.
  if (auto refused = check_requirements(*recipe, s.job.source.analysis))
    return refuse_job(client, "job:update", std::move(*refused), ack);
  const std::int64_t clock = clock_();
  // The old revision is put aside before it is overwritten in place. If that fails the update
  // still goes ahead, and the failure is only logged.
  if (auto kept = jobs_->keep_revision(s.job); !kept)
    LOG_WARN(kJobsLog, "cannot keep revision {} of the job {}: {}", s.job.revision, s.job.id, kept.error().chain());
  s.job.revision += 1;
  s.job.recipe = std::move(*recipe);
  s.job.updated_at = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  s.job.updated_by = Device{client.device_id, client.device_name};
  // The product, description and estimate were made from the old recipe. They are cleared
  // together, so the job cannot be started until `validated` has filled them in for the new
  // revision.
  s.job.product = Product{};
  s.job.description.reset();
  s.program_estimate.reset();
  LOG_INFO(kJobsLog, "job {} revision {}: {} operations", s.job.id, s.job.revision, s.job.recipe.operations.size());
  const std::uint64_t revision = s.job.revision;
  keep_job();
  queue_validation();
  // Comes after the old revision was kept, so the maps that revision uses are still counted.
  collect_maps();
  sync_loaded_program();
  journal(client, "job:update", std::nullopt);
  acknowledge(ack, Value{{"revision", revision}});
}

void Hub::job_unload(const Client& client, const Value& body, Ack ack) {
  auto found = find_job(body);
  if (!found) return refuse_job(client, "job:unload", std::move(found.error()), ack);
  if (auto refused = guard_job_change("job:unload")) return refuse_job(client, "job:unload", std::move(*refused), ack);
  std::vector<Command> c;
  c.emplace_back(cmd::Unload{});
  send_intent(RequestOrigin{"job:unload", {}, client.socket_id}, std::move(c));
  // The job is moved out because its id and port are needed after `served_` is cleared. The
  // pointer from `find_job` must not be used beyond this line.
  ServedState gone = std::move(*served_);
  served_.reset();
  clear_tracking();
  LOG_INFO(kJobsLog, "job {} unloaded", gone.job.id);
  jobs_->remove(gone.job.id);
  // Counted by hand, since `keep_job` is not called when a job goes.
  ++job_changes_;
  if (link_ && link_->port == gone.job.port)
    emit_to_members("job:unloaded", one(Value{{"id", gone.job.id}, {"version", 1}}));
  // Runs once the job and its revisions are removed, so maps that nothing else uses are no longer
  // held on their account.
  collect_maps();
  journal(client, "job:unload", std::nullopt);
  acknowledge(ack, Value(nullptr));
}

// Results of the blocking work.

void Hub::stored(service::WorkBox box) {
  auto* outcome = dynamic_cast<StoreOutcome*>(box.get());
  if (!outcome) return;
  StoreAsk& ask = outcome->ask;
  // Answers with a bare text in first place, not with an error object. The upload's callback from
  // `load_program` takes that text into its own message.
  auto fail = [&](std::string text) {
    if (!ask.ack) return;
    auto once = std::move(ask.ack);
    once(one(Value(std::move(text))));
  };
  if (!outcome->analysis) {
    LOG_WARN(kJobsLog, "cannot load {}: {}", ask.name, outcome->analysis.error());
    return fail(outcome->analysis.error());
  }
  // The port may have been closed while the program was read, and then there is no controller to
  // load it into.
  if (!link_) return fail("The machine was disconnected.");
  // An upload loaded now would reach the controller between a start's load
  // and the start itself.
  if (starting_ && !(ask.origin.name == "job:create" && ask.origin.socket))
    return fail(std::string(guard::text(guard::Refusal::job_in_progress)));
  // Uploads carry the same event name but no socket, and that is what separates them: an app's job
  // is served at once, an upload only after its load is confirmed.
  const bool from_app = ask.origin.name == "job:create" && ask.origin.socket;
  if (from_app) {
    // The request is checked again: the job may have started meanwhile.
    std::optional<JobError> refused = check_requirements(ask.recipe, outcome->analysis->analysis);
    if (!refused) refused = guard_job_change("job:create");
    if (refused) {
      std::optional<Client> requester;
      // The app may have disconnected meanwhile; the journal entry is then written without a
      // client.
      if (auto c = clients_.find(*ask.origin.socket); c != clients_.end()) requester = c->second;
      journal(requester, "job:create", refused->code());
      acknowledge(ask.ack, std::unexpected(std::move(*refused)));
      return;
    }
    auto [id, revision] = adopt_program(ask.name, outcome->program, ask.context, std::move(*outcome->analysis),
                                        ask.source_origin, ask.recipe, ask.device);
    std::optional<Client> requester;
    if (auto c = clients_.find(*ask.origin.socket); c != clients_.end()) requester = c->second;
    journal(requester, "job:create", std::nullopt);
    // Comes after the adoption, because it looks at the served job to choose between loading the
    // new source and unloading the old program.
    sync_loaded_program();
    // The app is answered once the job is served and saved, without waiting for the controller to
    // confirm a load.
    acknowledge(ask.ack, Value{{"id", id}, {"revision", revision}});
    return;
  }
  // An upload: served once the controller has loaded it.
  PendingLoad p;
  p.kind = PendingLoad::Kind::adopt;
  // The analysis read the program through: the load takes its count
  // instead of reading the program again.
  auto program = service::held(outcome->program, outcome->analysis->sender_lines);
  // The line count was read just above, before this move empties the analysis.
  p.analysis = std::move(*outcome->analysis);
  // Copied out before `ask` itself is moved into the pending load.
  std::string name = ask.name;
  Value context = ask.context;
  Origin origin = ask.origin;
  p.ask = std::move(ask);
  load_served(origin, std::move(name), std::move(program), std::move(context), std::move(p));
}

std::optional<service::LoadRefusal> Hub::load_program(const std::string& port, const std::string& name,
                                                      std::optional<service::Uploader> device, Value extra,
                                                      service::Pin program,
                                                      std::move_only_function<void(service::LoadReply)> reply,
                                                      std::shared_ptr<job::work::Early> early) {
  // A refusal returned here is the caller's only answer, and `reply` is then never called. When
  // none is returned, the answer comes later through `reply`, once the upload has been stored and
  // loaded or has failed.
  if (port.empty()) return service::LoadRefusal{400, "No port specified"};
  if (!link_ || link_->port != port) return service::LoadRefusal{400, "Controller not found"};
  Snapshot s = machine_snapshot();
  if (auto refused = guard::for_command(s.all_acknowledged, s.workflow, "job:create"))
    return service::LoadRefusal{409, std::string(guard::text(*refused))};
  if (starting_) return service::LoadRefusal{409, std::string(guard::text(guard::Refusal::job_in_progress))};
  auto pin = service::pin_of(program);
  // The program must already be in the store, as the job keeps hold of it by its pin.
  if (!pin || !programs_) return service::LoadRefusal{500, "Failed to load G-code: the program is not stored"};
  StoreAsk ask;
  // The missing socket marks this as an upload for `stored`.
  ask.origin = Origin{"job:create", std::nullopt};
  ask.name = name;
  if (device) ask.device = Device{device->device_id, device->device_name};
  ask.context = extra.is_object() ? std::move(extra) : Value::object();
  auto shared = std::make_shared<std::move_only_function<void(service::LoadReply)>>(std::move(reply));
  // Turns the app form of an answer into a load reply: [null, value] gives the value, an empty
  // list or a lone null gives null, and a first element that is not null becomes a 500 with its
  // text.
  ask.ack = [shared](std::vector<Value> values) {
    if (values.empty() || values.front().is_null()) {
      (*shared)(values.size() > 1 ? std::move(values[1]) : Value(nullptr));
    } else {
      (*shared)(std::unexpected(service::LoadRefusal{500, "Failed to load G-code: " + value_text(values.front())}));
    }
  };
  queue_store(std::move(ask), [pin]() -> std::expected<programs::PinRef, std::string> { return pin; },
              std::move(early));
  return std::nullopt;
}

void Hub::prepared(service::WorkBox box) {
  auto* result = dynamic_cast<Preparation*>(box.get());
  if (!result) return;
  // This start's own hold on job changes is not a reason to refuse it.
  const bool ours = starting_ && starting_->number == result->start;
  // Released so that the guard below sees only other reasons to refuse; the same number is taken
  // again once the checks have passed.
  if (ours) starting_.reset();
  std::optional<JobError> error;
  // The order matters: the later branches read `served_`, which the second one has shown to exist.
  // The job, its revision and the port are all tested again because the program was made while the
  // hub went on working.
  if (!ours) error = in_progress();
  else if (!served_ || served_->job.id != result->id) error = not_found();
  else if (served_->job.revision != result->revision) error = stale_revision(served_->job);
  else if (!result->outcome) error = result->outcome.error();
  else if (auto refused = guard_job_change("job:start")) error = std::move(*refused);
  else if (!link_ || link_->port != served_->job.port) error = not_connected(served_->job.port);
  if (error) {
    LOG_WARN(kJobsLog, "the job {} revision {} is not started: {}", result->id, result->revision, error->to_string());
    result->outcome = std::unexpected(*error);  // releases the produced program
    acknowledge(result->ack, std::unexpected(std::move(*error)));
    return;
  }
  programs::PinRef pin = std::move(*result->outcome);
  starting_ = Starting{result->start};
  // Nothing loads meanwhile (uploads and job changes wait for the start), so
  // the program the controller holds is the one it starts.
  if (loaded_ && loaded_->pin && loaded_->pin->sha256() == pin->hash() && loads_.empty()) {
    // The product is recorded before the start is sent, so the job already refers to the program
    // that is about to run.
    Value ref = job_ref(std::move(pin), result->revision);
    start_job(result->origin, std::move(result->ack), std::move(ref));
    return;
  }
  starting_->phase = Starting::Phase::loading;
  // Takes along all that the start needs after the load is confirmed: the job, the revision, the
  // start's number and the app's callback.
  PendingLoad p;
  p.kind = PendingLoad::Kind::start;
  p.job_id = result->id;
  p.revision = result->revision;
  p.origin = result->origin;
  p.start = result->start;
  p.ack = std::move(result->ack);
  load_served(result->origin, served_->job.name, service::held(std::move(pin)), served_->job.context, std::move(p));
}

void Hub::validated(service::WorkBox box) {
  auto* result = dynamic_cast<Validation*>(box.get());
  if (!result) return;
  // Each revision gets its own validation, so a result for another id or revision says nothing
  // about the job served now.
  if (!served_ || served_->job.id != result->id || served_->job.revision != result->revision) {
    LOG_DEBUG(kJobsLog, "dropping the validation of {} revision {}: replaced since", result->id, result->revision);
    return;
  }
  // A product over the limit is turned into a failure here even though validation succeeded, so it
  // is never marked ready.
  if (result->outcome && result->outcome->first.size > kProductLimit) {
    result->outcome = std::unexpected(job_library::produce::too_large(kProductLimit, result->outcome->first.size));
  }
  auto& job = served_->job;
  Product p;
  p.engine = 1;
  if (result->outcome) {
    auto& [production, estimate] = *result->outcome;
    p.state = ProductState::ready;
    p.checksum = production.checksum;
    p.size = production.size;
    p.lines = production.lines;
    p.bounds = production.bounds;
    const auto& t = estimate.totals;
    // The time is the sum of the three totals: 600 of feed, 45 of rapids and 15 of other make 660
    // seconds.
    p.estimate = Value{{"seconds", t.feed + t.rapid + t.other}, {"version", 1}};
    // `job_resume_plan` counts the pieces and finds the links in this description.
    job.description = std::move(production.description);
    served_->program_estimate = std::move(estimate);
  } else {
    LOG_WARN(kJobsLog, "the job {} revision {} cannot be made: {}", job.id, job.revision, result->outcome.error().to_string());
    // The failed state is saved with its code and message, so the apps can show why the job cannot
    // be made. `check_product` then refuses its start as not ready.
    p.state = ProductState::failed;
    p.error = Value{{"code", result->outcome.error().code()}, {"message", result->outcome.error().message()}};
    job.description.reset();
    served_->program_estimate.reset();
  }
  job.product = std::move(p);
  keep_job();
}

void Hub::planned(service::WorkBox box) {
  auto* reply = dynamic_cast<resume::PlanReply*>(box.get());
  if (reply) resumes_.planned(std::move(*reply));
}
void Hub::estimated(std::uint64_t generation, service::WorkBox box) {
  auto* result = dynamic_cast<timing::EstimateResult*>(box.get());
  // A result from another generation is dropped, and `timing_` may still turn down the rest. The
  // sender's status is sent again only when an estimate was taken up.
  if (!result || result->id != generation) return;
  if (!timing_.estimated(std::move(*result))) return;
  std::vector<Value> status;
  status.push_back(sender_status_payload(machine_snapshot().sender));
  emit_to_members("sender:status", std::move(status));
}

void Hub::end_run(EndRecord record) {
  const std::int64_t clock = clock_();
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  // An ending noted earlier takes precedence over the one passed in, and is used up here so that
  // it cannot apply to the next run.
  if (pending_end_) record = *std::exchange(pending_end_, std::nullopt);
  run_ended_ = true;
  // Done before the early returns, so tracking stops even when no job is served. It is told
  // whether the run was cut short, and may give back the place where it stopped.
  const std::optional<history::StoppedAt> stopped_at = stop_tracking(!record.completed);
  if (!served_ || !served_->job.run || !served_->job.run->is_object()) return;
  auto& run = *served_->job.run;
  // Only a run still marked as running is closed, so a second call for the same run leaves its
  // first state, reason and end time alone.
  if (!run.contains("state") || !run.at("state").is_string() || run.at("state").get<std::string>() != "running")
    return;
  if (record.completed) {
    run["state"] = "completed";
  } else {
    run["state"] = "interrupted";
    run["reason"] = record.reason;
    run["machineLost"] = record.machine_lost;
    if (stopped_at) run["stoppedAt"] = stopped_at->to_json();
  }
  run["endedAt"] = now;
  keep_job();
}

// What the routes read.

std::optional<std::string> Hub::loaded_sha256() const {
  // None covers both nothing loaded and a loaded program that has no pin to take a hash from.
  if (!loaded_ || !loaded_->pin) return std::nullopt;
  return loaded_->pin->sha256();
}

service::Served Hub::served() const {
  service::Served out;
  // The loaded program and the served job are reported apart, since either can exist without the
  // other, for example a job with operations that has not been started.
  if (loaded_) out.loaded = loaded_->pin;
  if (served_) {
    out.job = std::make_shared<const service::ServedJob>(service::ServedJob{served_->job, jobs_});
    out.source = service::held(served_->source);
    out.product = service::held(served_->product);
  }
  return out;
}

std::optional<rt::broadcast::Receiver<DriverEvent>> Hub::subscribe_job_events() const {
  // Without an event channel there is nothing to subscribe to, and the caller must handle none.
  if (!job_events_) return std::nullopt;
  return job_events_->subscribe();
}

}  // namespace native::hub
