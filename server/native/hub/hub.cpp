/*
 * Stands between the connected apps and the one machine link the server holds at a time. App calls
 * such as open, write and command are checked against the port and the workflow, turned into
 * controller commands and sent through to_controller; what the controller says comes back through
 * controller, which drops output of any connection but the current one. Events for the apps gather
 * in emits_ until take_emits fetches them, and take_to_open and take_work hand out the openings
 * and computations that others carry out. A connection runs from open through opened to closed,
 * and an app becomes a member, the audience of most machine events, through replay.
 */
#include "server/native/hub/hub.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cnc-controller/dialect/grbl/setting_numbers.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/js.hpp"
#include "server/logging/logging.hpp"
#include "server/machine/macros.hpp"
#include "server/machine/ports.hpp"
#include "server/machine/settings.hpp"
#include "server/native/json.hpp"
#include "server/timefmt.hpp"
#include "support/utf8.hpp"

namespace native::hub {

namespace cc = cnc_controller;
namespace cmd = cc::controller::command;
namespace ev = cc::controller::event;
namespace reply = cc::dialect::reply;
namespace intent = cc::dialect::intent;
using json::Value;
using native::controller::Command;
using native::controller::Guard;
namespace guarding = native::controller::guarding;

namespace {

constexpr const char* kHubLog = "vantrel_core::native::hub";
constexpr const char* kVersion = "0.6.0";
constexpr const char* kDisconnected = "The machine was disconnected.";
constexpr const char* kNotAnswering = "The controller is not answering.";

Value protocol_json() { return Value{{"minClient", 7}, {"version", 7}}; }

// Filled with push_back so that the values are moved; an initializer list would copy them.
std::vector<Value> args(Value v) {
  std::vector<Value> out;
  out.push_back(std::move(v));
  return out;
}
std::vector<Value> args(Value a, Value b) {
  std::vector<Value> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// Answers a callback at most once: the ack is emptied before the call, so answering again, or
// answering where no callback was given, does nothing.
void answer(Ack& ack, std::vector<Value> values) {
  if (!ack) return;
  auto once = std::move(ack);
  ack = nullptr;
  once(std::move(values));
}

const cc::dialect::ModalGroup* first_group(const std::vector<cc::dialect::ModalGroup>& modal,
                                           std::string_view name) {
  for (const auto& g : modal)
    if (g.name == name) return &g;
  return nullptr;
}

// Either direction counts as on, M3 as well as M4. Without a spindle group in the modal state the
// answer is false.
bool spindle_on(const Snapshot& s) {
  const auto* g = first_group(s.state.modal, "spindle");
  if (!g) return false;
  return std::ranges::any_of(g->words, [](const std::string& w) { return w == "M3" || w == "M4"; });
}

cc::dialect::ParserState parser_of(const cc::state::MachineState& state) {
  cc::dialect::ParserState p;
  p.modal = state.modal;
  p.tool = state.tool;
  p.feed = state.feed;
  p.speed = state.speed;
  return p;
}

std::string_view workflow_word(guard::Workflow w) {
  switch (w) {
    case guard::Workflow::running: return "running";
    case guard::Workflow::paused: return "paused";
    default: return "idle";
  }
}

// A missing argument reads as null, so the command handlers need no length checks.
Value arg(const std::vector<Value>& a, std::size_t i) { return i < a.size() ? a[i] : Value(nullptr); }
// Gives null for a missing key and also for a value that is no object, so untrusted shapes can be
// looked into without a check at each call.
Value key(const Value& v, const char* k) {
  if (v.is_object()) {
    auto it = v.find(k);
    if (it != v.end()) return *it;
  }
  return Value(nullptr);
}

std::vector<cc::dialect::AxisAmount> axes_of(const Value& v) {
  std::vector<cc::dialect::AxisAmount> out;
  for (auto [c, n] : native::json::axis_values(v)) {
    std::string axis = c == U'?' ? std::string("?") : std::string(1, static_cast<char>(c));
    out.push_back({std::move(axis), n});
  }
  return out;
}

// Indexed by the numeric reason of an ErrorReport, so the order carries the meaning. The last word
// doubles as the catch-all: whoever adds one must keep unknown at the end and raise the 13 in
// controller_event along with it.
constexpr std::string_view kErrorWords[] = {"locked", "notIdle", "homingDisabled", "softLimitsNeedHoming",
                                            "travelExceeded", "doorOpen", "laserModeDisabled",
                                            "unsupportedCommand", "invalidSettingValue", "settingsRestored",
                                            "lineTooLong", "invalidJog", "invalidGcode", "unknown"};
// The same scheme for the reasons of an AlarmReport; the last index here is 10.
constexpr std::string_view kAlarmWords[] = {"hardLimit", "softLimit", "abortedDuringMotion",
                                            "probeAlreadyTriggered", "probeNoContact", "homingInterrupted",
                                            "homingDoorOpened", "homingPullOffFailed", "homingSwitchNotFound",
                                            "emergencyStop", "unknown"};

struct SettingInfo {
  std::string_view key, name, unit;
};
// Used by received to write out a setting line that came without a description: $110=1000 is shown
// as $110=1000 (X-axis maximum rate, mm/min). A key that is not in the table is shown as it
// arrived.
constexpr SettingInfo kSettings[] = {
    {"$0", "Step pulse time", "microseconds"},
    {"$1", "Step idle delay", "milliseconds"},
    {"$2", "Step pulse invert", "mask"},
    {"$3", "Step direction invert", "mask"},
    {"$4", "Invert step enable pin", "boolean"},
    {"$5", "Invert limit pins", "boolean"},
    {"$6", "Invert probe pin", "boolean"},
    {"$10", "Status report options", "mask"},
    {"$11", "Junction deviation", "millimeters"},
    {"$12", "Arc tolerance", "millimeters"},
    {"$13", "Report in inches", "boolean"},
    {"$20", "Soft limits enable", "boolean"},
    {"$21", "Hard limits enable", "boolean"},
    {"$22", "Homing cycle enable", "boolean"},
    {"$23", "Homing direction invert", "mask"},
    {"$24", "Homing locate feed rate", "mm/min"},
    {"$25", "Homing search seek rate", "mm/min"},
    {"$26", "Homing switch debounce delay", "milliseconds"},
    {"$27", "Homing switch pull-off distance", "millimeters"},
    {"$30", "Maximum spindle speed", "RPM"},
    {"$31", "Minimum spindle speed", "RPM"},
    {"$32", "Laser-mode enable", "boolean"},
    {"$100", "X-axis travel resolution", "step/mm"},
    {"$101", "Y-axis travel resolution", "step/mm"},
    {"$102", "Z-axis travel resolution", "step/mm"},
    {"$110", "X-axis maximum rate", "mm/min"},
    {"$111", "Y-axis maximum rate", "mm/min"},
    {"$112", "Z-axis maximum rate", "mm/min"},
    {"$120", "X-axis acceleration", "mm/sec^2"},
    {"$121", "Y-axis acceleration", "mm/sec^2"},
    {"$122", "Z-axis acceleration", "mm/sec^2"},
    {"$130", "X-axis maximum travel", "millimeters"},
    {"$131", "Y-axis maximum travel", "millimeters"},
    {"$132", "Z-axis maximum travel", "millimeters"},
};

// Steps over one whole space character at a time and gives up at the first byte that starts none.
// An empty text counts as space only.
bool is_unicode_space_only(std::string_view s) {
  // ASCII white space and the common Unicode spaces in UTF-8.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    auto rest = s.substr(i);
    static constexpr std::string_view kSpaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                   "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                   "\xE3\x80\x80"};
    bool matched = false;
    for (auto sp : kSpaces) {
      if (rest.starts_with(sp)) {
        i += sp.size();
        matched = true;
        break;
      }
    }
    // The bytes E2 80 80 to E2 80 8A are U+2000 to U+200A, a closed run of typographic spaces, so
    // one range test covers them all.
    if (!matched && rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;
      matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Strings come out without quotes, null as empty text, and everything else as compact JSON, so the
// number 5 gives the text 5.
std::string value_text(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return ::json::to_compact(value);
}

// A lone string is one line, even if it has line breaks inside. An array keeps its strings and
// drops its other elements; any other value gives no lines.
std::vector<std::string> value_lines(const Value& value) {
  if (value.is_string()) return {value.get<std::string>()};
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& e : value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Exactly the string in means inches; a missing unit or any other spelling is taken as not inches.
bool is_inches(const Value& value) { return value.is_string() && value.get<std::string>() == "in"; }

// Undoes the UTF-8 encoding of one character from U+0080 to U+00FF, because the realtime commands
// above ASCII are single bytes to the controller. Grbl's jog cancel arrives as C2 85 and becomes
// (0x02 << 6) | 0x05 = 0x85. Longer or other text passes through unchanged.
std::string bytes_of(const std::string& text) {
  if (text.size() == 2) {
    auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
    if ((b0 == 0xC2 || b0 == 0xC3) && (b1 & 0xC0) == 0x80) {
      unsigned cp = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
      return std::string(1, static_cast<char>(cp));
    }
  }
  return text;
}

// Tells controller_event whether it still has to put the code in front of a message.
bool lacks_prefix(std::string_view text) {
  return !(text.size() >= 6 && (text.starts_with("error:") || text.starts_with("ALARM:")));
}

// Gives nothing until the firmware family is known, while a missing version is sent as null;
// callers therefore emit no firmware event before there is something to say.
std::optional<Value> firmware_json(const cc::dialect::grbl::variants::Identity& identity) {
  if (!identity.family) return std::nullopt;
  Value out = Value::object();
  out["family"] = std::string(cc::dialect::grbl::variants::family_name(*identity.family));
  out["version"] = identity.version ? Value(*identity.version) : Value(nullptr);
  return out;
}

namespace {
// A missing key gives the fallback at once, but a key that is present with null goes through
// js::number like any other value. A result that is not finite falls back too.
double number_or(const Value& tool, const char* k, double fallback) {
  auto v = key(tool, k);
  if (v.is_null() && !(tool.is_object() && tool.contains(k))) return fallback;
  double n = js::number(v);
  return std::isfinite(n) ? n : fallback;
}

}  // namespace

// The stored policy number picks the behaviour: 1 passes the tool change through, 2 probes with a
// touch plate, 3 uses the tool length offset, 4 runs custom commands. A missing policy and every
// other number, 2.5 included, mean Pause.
cc::toolchange::Config tool_change_settings(const Value& machine_settings, const Value& tool) {
  double policy = number_or(tool, "toolChangePolicy", 0);
  if (policy == 1) return cc::toolchange::policy::PassThrough{};
  if (policy != 2 && policy != 3 && policy != 4) return cc::toolchange::policy::Pause{};
  cc::toolchange::ManualToolChange m;
  if (policy == 2) {
    m.probe_method = cc::toolchange::method::TouchPlate{};
  } else if (policy == 3) {
    m.probe_method = cc::toolchange::method::ToolLengthOffset{};
  } else {
    cc::toolchange::method::Custom custom;
    Value text = key(tool, "toolProbeCustomCommands");
    std::string all = text.is_string() ? text.get<std::string>() : std::string();
    // Splits at each line feed and keeps empty pieces: a line, a blank line and another line give
    // three commands, and an empty text gives one empty command.
    std::size_t start = 0;
    for (;;) {
      auto nl = all.find('\n', start);
      custom.commands.push_back(all.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    m.probe_method = std::move(custom);
  }
  auto pos = [&](const char* k) {
    // A coordinate that is not configured becomes NaN, which keeps it apart from a real position
    // of 0.
    if (!(tool.is_object() && tool.contains(k))) return std::nan("");
    return js::number(tool.at(k));
  };
  m.tool_change_x = pos("toolChangeX");
  m.tool_change_y = pos("toolChangeY");
  m.tool_change_z = pos("toolChangeZ");
  m.tool_probe_x = pos("toolProbeX");
  m.tool_probe_y = pos("toolProbeY");
  m.tool_probe_z = pos("toolProbeZ");
  Value command = key(tool, "toolProbeCommand");
  m.tool_probe_command = command.is_string() ? command.get<std::string>() : std::string("G38.2");
  m.tool_probe_distance = number_or(tool, "toolProbeDistance", 1);
  m.tool_probe_feedrate = number_or(tool, "toolProbeFeedrate", 10);
  m.touch_plate_height = machine::settings::touch_plate_height(machine_settings, tool);
  return m;
}

// Reads loose app input into a probe. A value that is no object gives the axis ? and otherwise the
// defaults of intent::Probe.
intent::Probe probe_arguments(const Value& a) {
  intent::Probe p;
  if (!a.is_object()) {
    p.axis = "?";
    return p;
  }
  Value set = key(a, "set");
  if (set.is_object()) {
    Value kind = key(set, "kind");
    if (kind.is_string()) {
      auto k = kind.get<std::string>();
      // The kind wcs makes the contact set the work zero and tlo the tool length; any other string
      // asks for neither.
      p.action = k == "wcs" ? intent::ProbeAction::SetZero
                 : k == "tlo" ? intent::ProbeAction::SetToolLength
                              : intent::ProbeAction::None;
    }
    p.value = js::number(key(set, "value"));
  }
  std::string axis = value_text(key(a, "axis"));
  std::ranges::transform(axis, axis.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only the first letter counts, in upper case, so z-axis becomes Z; without an axis it is ?.
  p.axis = axis.empty() ? std::string("?") : axis.substr(0, 1);
  // Both toward and strict hold unless the app says otherwise, so leaving them out asks for a
  // strict probe toward the work.
  p.toward = a.contains("toward") ? js::truthy(a.at("toward")) : true;
  p.strict = a.contains("strict") ? js::truthy(a.at("strict")) : true;
  p.distance = js::number(key(a, "distance"));
  p.feed = js::number(key(a, "feedrate"));
  p.retract = js::number(key(a, "retract"));
  p.before = value_lines(key(a, "before"));
  p.after = value_lines(key(a, "after"));
  return p;
}

// The initializer list moves the store, history and the other services out of parts but leaves the
// served job, its source and its product, which the body still takes from there.
Hub::Hub(Parts parts)
    : store_(parts.store),
      connection_(parts.store),
      clock_(std::move(parts.clock)),
      programs_(std::move(parts.programs)),
      jobs_(std::move(parts.jobs.store)),
      history_(std::move(parts.history)),
      watch_(std::move(parts.watch)),
      job_events_(std::move(parts.job_events)),
      machine_name_(std::move(parts.machine_name)) {
  // The surface map the machine configuration brought along (from an earlier
  // probing or from .cncrc) is kept where jobs and the map route find it.
  if (jobs_)
    if (auto map = probed_map())
      if (auto kept = jobs_->put_map(*map); !kept)
        LOG_WARN(kHubLog, "cannot keep the surface map: {}", kept.error().chain());
  // A job is served only when both its record and its source came along; with either missing the
  // hub starts without one.
  if (parts.jobs.job && parts.jobs.source) {
    served_ = ServedState{std::move(*parts.jobs.job), std::move(parts.jobs.source), std::move(parts.jobs.product),
                          std::nullopt, std::nullopt};
    end_left_run();
    queue_validation();
  }
  collect_maps();
}

Hub::~Hub() {
  if (programs_) programs_->stop();
}

// Queues one event in order. A recipient list limits it to those sockets; nullopt is for events
// that go beyond the members of the port.
void Hub::emit(std::optional<std::vector<std::string>> recipients, std::string event, std::vector<Value> arguments) {
  Emit e{std::move(event), std::move(arguments), std::move(recipients)};
  // While a run is being saved in the history, what tells the apps of the
  // served job waits for the save, in its order.
  if (saving_ > 0 && (e.event == "job:changed" || e.event == "job:unloaded")) {
    // The event keeps its recipients from the time of the call, even though it goes out later.
    held_back_.emplace_back(std::move(e));
    return;
  }
  emits_.push_back(std::move(e));
}
void Hub::emit_to(const std::string& socket_id, std::string event, std::vector<Value> arguments) {
  emit(std::vector<std::string>{socket_id}, std::move(event), std::move(arguments));
}
// The member list is copied at the time of the call: an app that joins later does not get the
// event, and clearing members_ afterwards takes nothing back. Hub::closed relies on this.
void Hub::emit_to_members(std::string event, std::vector<Value> arguments) {
  emit(std::vector<std::string>(members_.begin(), members_.end()), std::move(event), std::move(arguments));
}

std::vector<Emit> Hub::take_emits() { return std::exchange(emits_, {}); }

// Greets the socket and lists it in clients_, but not in members_. It gets no member events until
// it opens a port and replay adds it.
void Hub::connect(const Client& client) {
  Value startup = Value::object();
  startup["loadedControllers"] = Value::array({"Grbl"});
  startup["version"] = kVersion;
  startup["protocol"] = protocol_json();
  startup["baudrates"] = Value::array();
  startup["ports"] = Value::array();
  emit_to(client.socket_id, "startup", args(std::move(startup)));
  clients_[client.socket_id] = client;
}

void Hub::disconnect(const std::string& socket_id) {
  clients_.erase(socket_id);
  members_.erase(socket_id);
  if (!link_) return;
  // The leaving app's jog stops in every workflow state: a jog started while
  // paused travels far, and nobody would be left to stop it. Its laser is
  // switched off only while no program runs or is paused: the line that does
  // it would otherwise cut into the program.
  Snapshot snap = machine_snapshot();
  bool jog = false, laser = false;
  // Ownership goes by socket id, so a jog that another app has started since is left alone.
  if (manual_outputs_.jog == socket_id) {
    manual_outputs_.jog.reset();
    jog = true;
  }
  if (manual_outputs_.laser == socket_id) {
    // Asked before the ownership is cleared in the next lines, since owns_laser would find nothing
    // afterwards.
    laser = manual_outputs_.owns_laser(socket_id, clock_()) && snap.workflow == guard::Workflow::idle;
    manual_outputs_.laser.reset();
    manual_outputs_.laser_until.reset();
  }
  // The ownership alone is not enough: the machine must really report Jog, as the move may long
  // have ended by itself.
  if (jog && snap.state.status.state == "Jog") {
    LOG_INFO(kHubLog, "stopping the jog of a device that went away");
    std::vector<Command> c;
    c.emplace_back(cmd::JogCancel{});
    // Sent without a guard and with an empty origin: the stop has to go out in every workflow
    // state, and the app that could be told of a refusal has left.
    to_controller(guarding::None{}, std::move(c), RequestOrigin{});
  }
  if (laser && spindle_on(snap)) {
    LOG_INFO(kHubLog, "turning off the laser of a device that went away");
    std::vector<Command> c;
    c.emplace_back(cmd::LaserTestOff{});
    to_controller(guarding::None{}, std::move(c), RequestOrigin{});
  }
}

// Hands out a copy, so the caller works on one consistent state while the controller publishes
// newer ones. Without a link it is the state of a controller that was never connected, which
// spares the callers a null check.
Snapshot Hub::machine_snapshot() const {
  if (link_ && link_->snapshot) return link_->snapshot->copy();
  return unopened_snapshot();
}

// Made on the first call and kept, so the reference stays valid for the life of the hub.
const Snapshot& Hub::unopened_snapshot() const {
  if (!unopened_) {
    cc::controller::Controller fresh{cc::toolchange::policy::Pause{}};
    unopened_ = native::controller::snapshot_of(fresh);
  }
  return *unopened_;
}

Hub::HealthFacts Hub::health_facts() const {
  // Asked after every input: the snapshot is read in place, never copied.
  HealthFacts f;
  const bool open = link_.has_value();
  auto look = [&](const Snapshot& s) {
    const auto& word = s.state.status.state;
    f.active = open && s.workflow != guard::Workflow::idle;
    // A turning spindle keeps the machine from being idle even if the status word says Idle. With
    // no port open the field keeps its default.
    if (open) f.idle = !(word == "Hold" || word == "Home" || word == "Run" || word == "Jog" || spindle_on(s));
    // Only sub-state 0 counts: in Grbl, Hold:0 is a finished hold and Hold:1 one that is still
    // slowing down.
    f.held = open && word == "Hold" && s.state.status.sub_state == 0;
    if (f.active) {
      f.job_name = s.sender.name;
      f.job_paused = s.workflow == guard::Workflow::paused;
      f.job_received = s.sender.received;
      f.job_total = s.sender.total;
    }
  };
  if (link_ && link_->snapshot)
    link_->snapshot->read(look);
  else
    look(unopened_snapshot());
  f.last_manual_activity = last_manual_activity_;
  if (f.active) f.job_pieces = job_progress();
  return f;
}

// Works on the facts alone, so health and health_if_changed give the same shape. The job key is
// always there, null while no job is active.
json::Value Hub::health_of(const HealthFacts& f) {
  Value h = Value::object();
  h["status"] = "ok";
  h["version"] = kVersion;
  h["protocol"] = protocol_json();
  h["jobActive"] = f.active;
  h["machineIdle"] = f.idle;
  h["lastManualActivityAt"] = f.last_manual_activity ? Value(timefmt::iso(*f.last_manual_activity)) : Value(nullptr);
  if (f.active) {
    Value job = Value::object();
    job["name"] = f.job_name;
    job["paused"] = f.job_paused;
    job["received"] = f.job_received;
    job["total"] = f.job_total;
    job["pieces"] = f.job_pieces ? *f.job_pieces : Value(nullptr);
    h["job"] = std::move(job);
  } else {
    h["job"] = nullptr;
  }
  h["held"] = f.held;
  return h;
}

json::Value Hub::health() const { return health_of(health_facts()); }

// Compares the plain facts with those told last and builds the JSON only when they differ. As long
// as nothing has been told, it reports.
std::optional<json::Value> Hub::health_if_changed() {
  auto facts = health_facts();
  if (told_health_ && *told_health_ == facts) return std::nullopt;
  auto h = health_of(facts);
  told_health_ = std::move(facts);
  return h;
}

void Hub::machine_setting_saved(const json::Value& settings) {
  emit(std::nullopt, "machine:settings", args(settings));
  // The tool change settings draw on the machine settings, the touch plate height among them, so
  // the controller has to be given them anew.
  tool_settings_changed();
}

cc::toolchange::Config Hub::tool_change_config() const {
  Value machine_settings, tool;
  {
    // Both documents are copied under one lock so that they belong together; the conversion runs
    // after it is released.
    auto locked = store_.lock();
    machine_settings = locked->machine_settings;
    tool = locked->tool;
  }
  return tool_change_settings(machine_settings, tool);
}

void Hub::tool_settings_changed() {
  auto config = tool_change_config();
  if (!link_) return;
  std::vector<Command> c;
  c.emplace_back(cmd::ToolChangeConfig{std::move(config)});
  to_controller(guarding::None{}, std::move(c), RequestOrigin{});
}

// Port control.

void Hub::journal(const std::optional<Client>& requester, std::string_view name,
                  const std::optional<std::string>& refusal) const {
  // Requests without a requesting app are not journalled. A refusal is logged as a warning, an
  // accepted request for debugging only.
  if (!requester) return;
  if (refusal) {
    LOG_WARN(kHubLog, "refused {} from {} ({}): {}", name, requester->device_name, requester->device_id, *refusal);
  } else {
    LOG_DEBUG(kHubLog, "{} from {} ({})", name, requester->device_name, requester->device_id);
  }
}

// Tells a refusal twice: as a command:rejected event to the app that asked, and as the first
// argument of its ack. Without a requester only the ack is left.
void Hub::reject(const std::optional<Client>& requester, const std::string& port, std::string_view name,
                 const std::string& reason, Ack ack) {
  journal(requester, name, reason);
  if (requester) {
    Value payload = Value::object();
    payload["port"] = port;
    payload["command"] = std::string(name);
    payload["reason"] = reason;
    emit_to(requester->socket_id, "command:rejected", args(std::move(payload)));
  }
  answer(ack, args(Value(reason)));
}

bool Hub::port_is_open(const std::string& port, std::string_view name) const {
  if (link_ && link_->port == port) return true;
  // A request for a port this server has not opened is the app's error, not
  // the server's.
  LOG_DEBUG(kHubLog, "{}: serial port \"{}\" not accessible", name, port);
  return false;
}

// Hands one batch to the link together with the guard it must pass. Without a link the batch is
// dropped silently. The origin travels as the reply and comes back in refused if the guard turns
// the batch down; a link that is gone or full is only logged.
void Hub::to_controller(Guard guard, std::vector<Command> commands, RequestOrigin origin) {
  if (!link_ || !link_->link) return;
  auto request = std::make_unique<native::controller::ControllerRequest>();
  request->guard = std::move(guard);
  request->commands = std::move(commands);
  request->reply = std::make_shared<RequestOrigin>(std::move(origin));
  auto outcome = link_->link->request(std::move(request));
  if (outcome == native::controller::RequestOutcome::gone) {
    LOG_WARN(kHubLog, "the controller of {} is gone", link_->port);
  } else if (outcome == native::controller::RequestOutcome::full) {
    LOG_WARN(kHubLog, "the controller of {} is not keeping up: a request was dropped", link_->port);
  }
}

// Returns a port to open only if a new connection is needed; in every other case the request is
// answered, or queued as a waiter, right here. The order of the tests matters: another port is
// refused first, then a new baud rate is looked at, then an open port is joined, then an opening
// under way.
std::optional<service::PortToOpen> Hub::open(std::optional<Client> requester, const std::string& port,
                                             const json::Value& options, Ack ack) {
  const std::string* other = nullptr;
  if (link_ && link_->port != port) other = &link_->port;
  else if (!link_ && opening_ && opening_->port != port) other = &opening_->port;
  if (other) {
    auto text = fmt::format("This server already drives the machine on {}. Close it first.", *other);
    if (requester) reject(requester, port, "open", text, std::move(ack));
    else answer(ack, args(Value(text)));
    return std::nullopt;
  }
  // Only an explicit baud rate can lead to a reopening. An app that names none joins at the rate
  // in use.
  if (link_ && options.is_object() && options.contains("baudrate") && !options.at("baudrate").is_null()) {
    auto next = machine::connection::connection_options(
        port, options, machine::connection::RememberedConnection{link_->port, link_->options});
    if (next.baudrate != link_->options.baudrate) {
      // Changing the rate closes the link, which would cut off a program that runs or is paused.
      if (machine_snapshot().workflow != guard::Workflow::idle) {
        reject(requester, port, "open", "A job is in progress. Stop it first.", std::move(ack));
        return std::nullopt;
      }
      journal(requester, "open", std::nullopt);
      LOG_INFO(kHubLog, "opening {} again at {} baud", port, next.baudrate);
      Reopen r{port, {}, next};
      r.waiters.push_back(Waiter{std::move(requester), std::move(ack)});
      // Set before the link is asked to close: closed finds it there, turns it into a new opening
      // with the same waiters and leaves the port for take_to_open.
      reopen_ = std::move(r);
      if (link_->link) link_->link->close();
      return std::nullopt;
    }
  }
  journal(requester, "open", std::nullopt);
  if (link_) {
    // The port is open already, so joining takes no more than a replay of the current state to
    // this app.
    if (requester) replay(requester->socket_id);
    answer(ack, args(Value(nullptr)));
    return std::nullopt;
  }
  if (opening_) {
    // An app that asks while the opening is under way shares its outcome; opened answers all
    // waiters together.
    opening_->waiters.push_back(Waiter{std::move(requester), std::move(ack)});
    return std::nullopt;
  }
  auto chosen = connection_.options_for(port, options);
  Opening o{port, {}, {}};
  o.waiters.push_back(Waiter{std::move(requester), std::move(ack)});
  // Must be in place before the port is returned, because opened throws away a result that no
  // opening expects.
  opening_ = std::move(o);
  return service::PortToOpen{port, chosen};
}

void Hub::opened(const std::string& port, const ConnectionOptions& options, service::OpenResult result) {
  auto taken = std::exchange(opening_, std::nullopt);
  // A connection nobody is waiting for, or one for a different port, is closed at once, so that no
  // second link stays open beside the hub's own.
  if (!taken || taken->port != port) {
    if (auto* c = std::get_if<service::OpenedConnection>(&result))
      if (c->link) c->link->close();
    return;
  }
  if (auto* error = std::get_if<std::string>(&result)) {
    LOG_WARN(kHubLog, "cannot open {}: {}", port, *error);
    for (auto& w : taken->waiters) {
      // A waiter with a client gets the error as an event as well as in its ack; one without a
      // client has only the ack.
      if (w.client) {
        Value p = Value::object();
        p["err"] = *error;
        p["port"] = port;
        emit_to(w.client->socket_id, "serialport:error", args(std::move(p)));
      }
      answer(w.ack, args(Value(*error)));
    }
  } else {
    auto& c = std::get<service::OpenedConnection>(result);
    LOG_INFO(kHubLog, "opened {} at {} baud", port, options.baudrate);
    if (auto saved = connection_.opened(port, options); !saved)
      LOG_WARN(kHubLog, "cannot remember the machine's connection: {}", saved.error().chain());
    // What was remembered of the previous connection is cleared before the new link stands. With
    // last_settings_ empty, replay builds the settings from the new snapshot instead of showing
    // the old machine's.
    workflow_ = 0;
    single_block_ = false;
    status_poll_ = parser_poll_ = parser_seen_ = false;
    last_settings_.reset();
    last_capabilities_.reset();
    // The id ties controller output to this connection; Hub::controller drops anything that
    // carries another.
    link_.emplace(LinkState{port, options, {}, {}, std::move(c.link), std::move(c.snapshot), c.id});
    Value change = Value::object();
    change["inuse"] = true;
    change["port"] = port;
    emit(std::nullopt, "serialport:change", args(std::move(change)));
    // Comes after link_ is set, since replay sends no state without a link.
    for (auto& w : taken->waiters) {
      if (w.client) replay(w.client->socket_id);
      answer(w.ack, args(Value(nullptr)));
    }
    // The served job's program goes into the controller again.
    if (served_ && served_->job.port == port) sync_loaded_program();
  }
  // Runs after success and failure alike; these callbacks learn only that the opening is settled,
  // as they get no arguments.
  for (auto& cb : taken->callbacks) answer(cb, {});
}

void Hub::close(const Client& client, const std::string& port, Ack ack) {
  if (!link_ || link_->port != port) {
    auto text = fmt::format("Serial port \"{}\" not accessible", port);
    // The app's mistake, told to the app in the answer; the server itself is
    // fine, and an app that repeats it must not fill the log.
    LOG_DEBUG(kHubLog, "{}", text);
    answer(ack, args(Value(text)));
    return;
  }
  if (machine_snapshot().workflow != guard::Workflow::idle) {
    reject(client, port, "close", "A job is in progress. Stop it first.", std::move(ack));
    return;
  }
  journal(client, "close", std::nullopt);
  if (auto r = connection_.closed_by_client(port); !r)
    LOG_WARN(kHubLog, "cannot forget the machine's connection: {}", r.error().chain());
  // Answered by Hub::closed when the link has really ended, not here.
  if (ack) link_->close_waiters.push_back(std::move(ack));
  if (link_->link) link_->link->close();
}

void Hub::forget(const Client& client, const std::string& port, Ack ack) {
  if (link_ && link_->port == port) {
    // The connection in use would lose its remembered entry while it runs, so it has to be closed
    // first.
    reject(client, port, "forget", "Disconnect from this machine before removing it.", std::move(ack));
    return;
  }
  journal(client, "forget", std::nullopt);
  if (auto r = connection_.forget(port); !r) {
    LOG_WARN(kHubLog, "cannot forget {}: {}", port, r.error().chain());
    answer(ack, args(Value(r.error().chain())));
  } else {
    answer(ack, args(Value(nullptr)));
  }
}

// Realtime commands pass in every workflow state. Other text is refused while a program runs, and
// while one is paused until the controller has acknowledged all it was sent.
void Hub::write(const Client& client, const std::string& port, const std::string& data, bool newline) {
  const std::string_view name = newline ? "writeln" : "write";
  if (!port_is_open(port, name)) return;
  Snapshot s = machine_snapshot();
  const bool realtime = guard::is_realtime(data);
  if (!realtime && s.workflow == guard::Workflow::running) {
    reject(client, port, name, "A job is running. Pause it before sending commands.", nullptr);
    return;
  }
  if (!realtime && s.workflow == guard::Workflow::paused && !s.all_acknowledged) {
    reject(client, port, name, "The machine is still finishing the queued moves. Try again once it has stopped.",
           nullptr);
    return;
  }
  journal(client, name, std::nullopt);
  last_manual_activity_ = clock_();
  std::string bytes = bytes_of(data);
  // Grbl picks realtime commands out of the stream instead of reading them as lines, so they get
  // no line feed, even through writeln.
  if (newline && !realtime) bytes.push_back('\n');
  std::vector<Command> c;
  c.emplace_back(cmd::Write{std::move(bytes)});
  // The guard travels along because the workflow may have changed between the snapshot read above
  // and the moment the controller takes the request.
  to_controller(guarding::Write{data}, std::move(c), RequestOrigin{std::string(name), {}, client.socket_id});
}

void Hub::ports_listed(const std::string& socket_id, std::vector<service::PortInfo> ports) {
  std::optional<std::string> open = link_ ? std::optional(link_->port) : std::nullopt;
  auto remembered = connection_.remembered();
  Value list = Value::array();
  for (const auto& p : machine::ports::offered(ports, open)) {
    Value e = Value::object();
    e["port"] = p.path;
    e["manufacturer"] = p.usb && p.usb->manufacturer ? Value(*p.usb->manufacturer) : Value(nullptr);
    e["inuse"] = open == p.path;
    e["bluetooth"] = p.bluetooth;
    // The open port shows the rate in use, the remembered one its last rate; for all others the
    // key is left out.
    if (open == p.path) e["baudrate"] = link_->options.baudrate;
    else if (remembered && remembered->port == p.path) e["baudrate"] = remembered->options.baudrate;
    list.push_back(std::move(e));
  }
  auto network = connection_.network_machines();
  // Puts a network address at the head of the list unless it is there already; serial paths are
  // ignored. With the open address A and the remembered address B, both new, the list begins B, A.
  auto front = [&](const std::string& address) {
    if (machine::connection::is_network_address(address) && std::ranges::find(network, address) == network.end())
      network.insert(network.begin(), address);
  };
  if (open) front(*open);
  if (remembered) front(remembered->port);
  for (const auto& address : network) {
    Value e = Value::object();
    e["port"] = address;
    e["manufacturer"] = nullptr;
    e["inuse"] = open == address;
    e["bluetooth"] = false;
    e["network"] = true;
    list.push_back(std::move(e));
  }
  emit_to(socket_id, "serialport:list", args(std::move(list)));
}

std::optional<std::string> Hub::open_port() const {
  return link_ ? std::optional(link_->port) : std::nullopt;
}
native::controller::Link* Hub::link() { return link_ ? link_->link.get() : nullptr; }
std::optional<service::PortToOpen> Hub::take_to_open() { return std::exchange(to_open_, std::nullopt); }

// Replay.

json::Value Hub::sender_status_payload(const cc::sender::SenderReport& status) const {
  // The context is that of the loaded program, or null when none is loaded; the timing and the
  // job's progress are then laid over the same object.
  Value payload = native::json::sender_status(status, loaded_ ? loaded_->context : Value(nullptr));
  timing_.decorate(payload);
  if (payload.is_object())
    if (auto progress = job_progress()) payload["job"] = std::move(*progress);
  return payload;
}

// Hands over the queued work and leaves none behind, adding an estimate if the timing asks for
// one.
service::QueuedWork Hub::take_work() {
  if (auto request = timing_.take_request()) {
    auto owned = std::make_shared<timing::EstimateRequest>(std::move(*request));
    // The closure owns the request and touches nothing of the hub, so it can run elsewhere while
    // the hub goes on. It moves the request into run and may therefore be called only once.
    work_.estimate = [owned]() -> service::Input {
      auto result = std::move(*owned).run();
      // Copied out first, because the result is moved into the input in the next statement.
      const std::uint64_t id = result.id;
      return service::input::Estimated{id, std::make_unique<timing::EstimateResult>(std::move(result))};
    };
  }
  return std::exchange(work_, {});
}

void Hub::replay(const std::string& socket_id) {
  // Membership comes before the link test: even with no port open the app is counted in, only
  // without any state to show.
  members_.insert(socket_id);
  if (!link_) return;
  Snapshot s = machine_snapshot();
  Value settings, capabilities;
  // Prefers what SettingsChanged announced last, so a joining app sees the same as the others.
  // Before the first such event the values are worked out from the snapshot.
  if (last_settings_) {
    settings = *last_settings_;
    capabilities = last_capabilities_ ? *last_capabilities_ : Value::object();
  } else {
    settings = native::json::settings(s.state.version, s.state.parameters, s.state.settings);
    cc::dialect::grbl::settings::SettingNumbers numbers;
    capabilities = native::json::capabilities(
        numbers.capabilities(s.state.settings, cc::dialect::grbl::settings::destructive_commands()));
  }
  Value open = Value::object();
  open["baudrate"] = link_->options.baudrate;
  open["controllerType"] = "Grbl";
  open["inuse"] = true;
  open["port"] = link_->port;
  emit_to(socket_id, "serialport:open", args(std::move(open)));
  emit_to(socket_id, "controller:settings", args(Value("Grbl"), std::move(settings)));
  emit_to(socket_id, "controller:capabilities", args(std::move(capabilities)));
  if (auto fw = firmware_json(link_->identity)) emit_to(socket_id, "controller:firmware", args(std::move(*fw)));
  emit_to(socket_id, "controller:state",
          args(Value("Grbl"), native::json::controller_state(s.state.status, parser_of(s.state))));
  emit_to(socket_id, "feeder:status", args(native::json::feeder_status(s.feeder)));
  emit_to(socket_id, "sender:status", args(sender_status_payload(s.sender)));
  // A joining app hears about the job either way; without a job on this port, job:unloaded clears
  // one it may still show from before.
  if (served_ && served_->job.port == link_->port)
    emit_to(socket_id, "job:changed", args(Value{{"job", served_->job.to_json()}, {"version", 1}}));
  else
    emit_to(socket_id, "job:unloaded", args(Value{{"id", nullptr}, {"version", 1}}));
  emit_to(socket_id, "workflow:state", args(Value(std::string(workflow_word(s.workflow)))));
  emit_to(socket_id, "singleblock:state", args(Value(single_block_)));
  emit_to(socket_id, "homing:state", args(native::json::homing(s.homing_active, s.homed)));
  autolevel_replay(socket_id);
}

// Commands.

void Hub::send_intent(const RequestOrigin& origin, std::vector<Command> commands) {
  // The guard is chosen by the command name in the origin. A refusal comes back through refused,
  // which uses the same origin to find whom to tell.
  to_controller(guarding::Command{origin.name}, std::move(commands), origin);
}

void Hub::send_dialect_intent(const RequestOrigin& origin, cc::dialect::Intent i) {
  std::vector<Command> c;
  c.emplace_back(cmd::Intent{std::nullopt, std::move(i)});
  send_intent(origin, std::move(c));
}

// Files the ack under a fresh id before the request goes out. The id goes into the command, so
// that the settling event finds the ack, and into the origin, so that refused does. build is
// called before this returns, which is why callers may capture their locals by reference.
void Hub::request_with_ack(const RequestOrigin& origin, Ack ack, Pending::Kind kind,
                           const std::function<Command(std::uint64_t)>& build) {
  const std::uint64_t id = next_request_id();
  // A missing ack is replaced by an empty function, so each entry can be called.
  pending_[id] = Pending{kind, ack ? std::move(ack) : Ack([](std::vector<Value>) {})};
  RequestOrigin copy = origin;
  copy.ids.push_back(id);
  std::vector<Command> c;
  c.push_back(build(id));
  send_intent(copy, std::move(c));
}

void Hub::command(const Client& client, const std::string& port, const std::string& name,
                  std::vector<json::Value> a, Ack ack) {
  if (!port_is_open(port, name)) return;
  Snapshot s = machine_snapshot();
  // Checked before anything is recorded, so a refused command neither claims a jog or laser nor
  // counts as manual activity.
  if (auto refusal = guard::for_command(s.all_acknowledged, s.workflow, name)) {
    reject(client, port, name, std::string(guard::text(*refusal)), std::move(ack));
    return;
  }
  journal(client, name, std::nullopt);
  // Ties a jog or a laser test to the app's socket, which disconnect later compares to decide what
  // to end.
  manual_outputs_.attribute(client.socket_id, name);
  // These names do not count as somebody working at the machine, so an app may poll with them
  // without shifting the time of the last manual activity.
  if (name != "statusreport" && name != "settings:read" && name != "autolevel:saveToFile" &&
      name != "autolevel:loadFromFile" && name != "autolevel:getProbeState")
    last_manual_activity_ = clock_();
  const RequestOrigin origin{name, {}, client.socket_id};
  const Value a0 = arg(a, 0), a1 = arg(a, 1), a2 = arg(a, 2);
  auto send = [&](Command c) {
    std::vector<Command> v;
    v.push_back(std::move(c));
    send_intent(origin, std::move(v));
  };
  // The fallback stands in for null only, which includes a missing argument; any other value is
  // converted, whatever comes of it.
  auto num = [](const Value& v, double fallback) { return v.is_null() ? fallback : js::number(v); };

  if (name == "stop" || name == "gcode:stop") {
    send(cmd::Stop{js::truthy(key(a0, "force"))});
  } else if (name == "pause" || name == "gcode:pause") {
    send(cmd::Pause{});
  } else if (name == "resume" || name == "gcode:resume") {
    send(cmd::Resume{});
  } else if (name == "feedhold") {
    send(cmd::FeedHold{});
  } else if (name == "cyclestart") {
    send(cmd::CycleStart{});
  } else if (name == "statusreport") {
    send(cmd::StatusQuery{});
  } else if (name == "reset") {
    send(cmd::Reset{});
  } else if (name == "reset:unlock") {
    send(cmd::ResetAndUnlock{});
  } else if (name == "homing") {
    send_dialect_intent(origin, intent::Home{});
  } else if (name == "unlock") {
    send_dialect_intent(origin, intent::Unlock{});
  } else if (name == "sleep") {
    send_dialect_intent(origin, intent::Sleep{});
  } else if (name == "gcode" || name == "feeder:feed") {
    std::string text;
    // An array is joined with line feeds and split again below, so an element that itself holds
    // several lines is taken apart too.
    if (a0.is_array()) {
      bool first = true;
      for (const auto& e : a0) {
        if (!first) text.push_back('\n');
        first = false;
        text += value_text(e);
      }
    } else {
      text = value_text(a0);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
      auto nl = text.find('\n', start);
      std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Drops the carriage return of a CRLF ending first, so that a line with nothing else on it
      // counts as empty and is left out.
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
      if (!piece.empty() && !is_unicode_space_only(piece)) lines.push_back(std::move(piece));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // A second argument with at least one key makes the text a macro that gets this context;
    // without one the lines go out as plain lines.
    if (a1.is_object() && !a1.empty()) {
      std::string content;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content.push_back('\n');
        content += lines[i];
      }
      send(cmd::Macro{std::move(content), native::json::context(a1)});
    } else {
      send(cmd::Lines{std::nullopt, std::move(lines)});
    }
  } else if (name == "feeder:start") {
    send(cmd::FeederResume{});
  } else if (name == "feeder:stop") {
    send(cmd::FeederStop{});
  } else if (name == "gcode:singleblock") {
    send(cmd::SingleBlock{js::truthy(a0)});
  } else if (name == "tool:change") {
    send(cmd::ToolChange{});
  } else if (name == "macro:run") {
    std::string id = value_text(a0);
    auto found = machine::macros::Macros(store_, clock_).find(id);
    if (!found) {
      LOG_ERROR(kHubLog, "cannot find the macro: id={}", id);
      return;
    }
    send(cmd::Macro{std::move(found->second), native::json::context(a1.is_object() ? a1 : Value::object())});
    // Says that the macro was handed to the controller, not that it has run.
    answer(ack, args(Value(nullptr)));
  } else if (name == "jog") {
    send_dialect_intent(origin, intent::Jog{axes_of(key(a0, "axes")), num(key(a0, "distance"), 1),
                                            num(key(a0, "feedrate"), 0), is_inches(key(a0, "units"))});
  } else if (name == "jog:start") {
    send(cmd::JogStart{axes_of(key(a0, "axes")), num(key(a0, "feedrate"), 0), is_inches(key(a0, "units"))});
  } else if (name == "jog:stop") {
    send(cmd::JogCancel{});
  } else if (name == "jogCancel") {
    send(cmd::Realtime{4, 0});
  } else if (name == "move:to") {
    send_dialect_intent(origin, intent::MoveTo{axes_of(key(a0, "axes"))});
  } else if (name == "wcs:zero") {
    send_dialect_intent(origin, intent::SetWorkZero{axes_of(key(a0, "axes"))});
  } else if (name == "wcs:select") {
    send_dialect_intent(origin, intent::SelectWorkCoordinates{value_text(a0)});
  } else if (name == "spindle:on") {
    Value dir = key(a0, "direction");
    send_dialect_intent(origin, intent::SpindleOn{num(key(a0, "speed"), 0),
                                                  dir.is_string() && dir.get<std::string>() == "ccw"});
  } else if (name == "spindle:off") {
    send_dialect_intent(origin, intent::SpindleOff{});
  } else if (name == "coolant:set") {
    send_dialect_intent(origin, intent::Coolant{js::truthy(key(a0, "mist")), js::truthy(key(a0, "flood"))});
  } else if (name == "feedOverride" || name == "spindleOverride" || name == "rapidOverride") {
    const double n = js::number(a0);
    // Stays empty for an amount that is not a listed step, and then nothing is sent. The steps 0,
    // 10, -10, 1 and -1 have the indexes 0 to 4, so feedOverride with -10 sends kind 5 with index
    // 2; rapidOverride knows 100 (or 0), 50 and 25.
    std::optional<std::uint8_t> index;
    std::uint8_t kind = 5;
    if (name == "rapidOverride") {
      kind = 7;
      if (n == 0 || n == 100) index = 0;
      else if (n == 50) index = 1;
      else if (n == 25) index = 2;
    } else {
      kind = name == "feedOverride" ? 5 : 6;
      if (n == 0) index = 0;
      else if (n == 10) index = 1;
      else if (n == -10) index = 2;
      else if (n == 1) index = 3;
      else if (n == -1) index = 4;
    }
    if (index) send(cmd::Realtime{kind, *index});
  } else if (name == "laserpointer:on") {
    send(cmd::SpindleOn{js::number(a0)});
  } else if (name == "laserpointer:off") {
    send(cmd::SpindleOff{});
  } else if (name == "lasertest:on") {
    const double duration = num(a1, 0);
    // The controller ends a test of a positive duration by itself.
    if (duration > 0) {
      // The end is rounded up to a whole clock unit: 250.2 counts as 251. From 1e15 on the largest
      // time is used instead, since converting a huge double to an integer is undefined.
      const std::int64_t now = clock_();
      manual_outputs_.laser_until =
          duration >= 1e15 ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(std::ceil(duration));
    }
    send(cmd::LaserTest{num(a0, 0), duration, num(a2, 1000)});
  } else if (name == "lasertest:off") {
    send(cmd::LaserTestOff{});
  } else if (name == "lasermode:set") {
    const bool enabled = js::truthy(a0);
    request_with_ack(origin, std::move(ack), Pending::Kind::plain,
                     [enabled](std::uint64_t id) { return Command(cmd::SetLaserMode{id, enabled}); });
  } else if (name == "settings:read") {
    send(cmd::ReadSettings{});
  } else if (name == "settings:write") {
    // Told through the ack alone, without a command:rejected event.
    if (s.state.is_moving()) {
      answer(ack, args(Value("The machine must be stopped to change its settings.")));
      return;
    }
    // An array is read as raw setting changes; any other value has to pass setting_changes, whose
    // error is answered here with nothing sent.
    if (a0.is_array()) {
      auto pairs = native::json::raw_setting_changes(std::vector<Value>(a0.begin(), a0.end()));
      request_with_ack(origin, std::move(ack), Pending::Kind::plain, [&pairs](std::uint64_t id) {
        return Command(cmd::WriteRawSettings{id, pairs});
      });
    } else {
      auto changes = native::json::setting_changes(a0);
      if (!changes) {
        answer(ack, args(Value(changes.error())));
        return;
      }
      request_with_ack(origin, std::move(ack), Pending::Kind::plain, [&changes](std::uint64_t id) {
        return Command(cmd::WriteSettings{id, *changes});
      });
    }
  } else if (name == "probe:run") {
    auto lines = value_lines(a0);
    request_with_ack(origin, std::move(ack), Pending::Kind::with_reports,
                     [&lines](std::uint64_t id) { return Command(cmd::Probe{id, lines}); });
  } else if (name == "probe:axis") {
    auto p = probe_arguments(a0);
    request_with_ack(origin, std::move(ack), Pending::Kind::with_reports,
                     [&p](std::uint64_t id) { return Command(cmd::Intent{id, p}); });
  } else if (name == "autolevel:saveToFile" || name == "autolevel:loadFromFile") {
    LOG_WARN(kHubLog, "{} is not served: it reads and writes any file of the server", name);
    answer(ack, args(Value("This server does not read or write surface map files."), Value{{"success", false}}));
  } else if (name == "autolevel:start" || name == "autolevel:stop" || name == "autolevel:getProbeState") {
    autolevel_command(name, origin, a0, ack);
  } else {
    LOG_ERROR(kHubLog, "unknown command: {}", name);
  }
}

// Controller output.

void Hub::controller(std::uint64_t connection, native::controller::Output output) {
  // Output that an earlier connection still had under way carries its old id and is ignored, so it
  // cannot disturb the link that followed.
  if (!link_ || link_->id != connection) return;
  std::visit(
      [this](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, native::controller::output::Event>) {
          controller_event(std::move(o.event));
        } else if constexpr (std::is_same_v<T, native::controller::output::Refused>) {
          refused(o.reply, o.code);
        } else {
          closed(o.error);
        }
      },
      output);
}

void Hub::refused(const native::controller::Reply& reply, guard::Refusal code) {
  const std::string text(guard::text(code));
  // The cast holds because to_controller attaches a RequestOrigin to each request it sends;
  // another reply type there would break this.
  auto* origin = static_cast<const RequestOrigin*>(reply.get());
  if (!origin) return;
  // A start the controller refused will not begin: job changes go on.
  if (starting_ && starting_->phase == Starting::Phase::sent &&
      std::ranges::find(origin->ids, starting_->request) != origin->ids.end())
    starting_.reset();
  // Collects the one ack still owed for the request, whether it sits in pending_ or with a program
  // load. The entries are erased on the way, so no later event can answer again.
  Ack survivor;
  for (auto id : origin->ids) {
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      survivor = std::move(it->second.ack);
      pending_.erase(it);
    }
  }
  // A refused program load will never be confirmed: its waiter is answered here.
  for (auto id : origin->ids) {
    auto it = std::ranges::find_if(loads_, [id](const PendingLoad& l) { return l.id == id; });
    if (it == loads_.end()) continue;
    // An adopted load may keep its ack inside the question it came from; all others hold it
    // themselves.
    Ack waiter = it->kind == PendingLoad::Kind::adopt && it->ask ? std::move(it->ask->ack) : std::move(it->ack);
    if (it->kind == PendingLoad::Kind::start && starting_ && starting_->number == it->start) starting_.reset();
    loads_.erase(it);
    if (!survivor) survivor = std::move(waiter);
  }
  // If the app is still connected, reject sends the event and answers the ack. If it has left, or
  // the request named no app, only the ack is answered.
  if (origin->socket) {
    auto c = clients_.find(*origin->socket);
    if (c != clients_.end()) {
      Client client = c->second;
      reject(client, link_ ? link_->port : std::string(), origin->name, text, std::move(survivor));
      return;
    }
  }
  answer(survivor, args(Value(text)));
}

void Hub::closed(const std::optional<cc::transport::IoError>& error) {
  if (error) LOG_WARN(kHubLog, "lost {}: {}", link_->port, error->message);
  else LOG_INFO(kHubLog, "closed {}", link_->port);
  // Starts that were still waiting for the controller are refused now, while link_ can still name
  // the port.
  for (auto& waiting : std::exchange(waiting_starts_, {}))
    waiting.refuse(JobError("notConnected", fmt::format("Serial port \"{}\" not accessible", link_->port)));
  // The run ends while the port and its apps are still known, so that they
  // hear how the job's run ended.
  link_ended();
  // The turning point: what comes before needs the link, what follows must find none. The
  // moved-out state keeps the port name and the close waiters for the rest of the function.
  LinkState ended = std::move(*link_);
  link_.reset();
  autolevel_link_ended();
  // No controller is left to settle these, so each gets the same disconnected text; otherwise its
  // app would wait for ever.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, p] : pending) {
    LOG_DEBUG(kHubLog, "request {} unanswered: the port closed", id);
    answer(p.ack, args(Value(kDisconnected)));
  }
  // The controller thread ends without a word of the workflow: a run it had
  // is over, and the apps' last word of the workflow must say so.
  if (workflow_ != 0) emit_to_members("workflow:state", args(Value("idle")));
  auto announcements = machine::connection::closed_announcements(ended.port);
  for (auto& a : announcements) {
    if (a.event == "serialport:close") emit_to_members(a.event, args(a.payload));
    else emit(std::nullopt, a.event, args(a.payload));
  }
  // Cleared only after the last event for the members is queued, because each emit_to_members
  // reads the list anew.
  members_.clear();
  workflow_ = 0;
  // Answered with null, meaning success, even if an error ended the link: the port is closed,
  // which is what they asked for.
  for (auto& w : ended.close_waiters) answer(w, args(Value(nullptr)));
  // Completes a change of baud rate: the closed port becomes an opening with its original waiters,
  // and to_open_ asks the caller to open it with the new options.
  auto reopen = std::exchange(reopen_, std::nullopt);
  if (reopen && reopen->port == ended.port) {
    opening_ = Opening{reopen->port, std::move(reopen->waiters), {}};
    to_open_ = service::PortToOpen{reopen->port, reopen->options};
  }
}

void Hub::controller_event(cc::controller::Event event) {
  // run_event sees each event first and can use it up by returning true; nothing below happens
  // then.
  if (run_event(event)) return;
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Written>) {
          std::string text = support::lossy_utf8(e.bytes);
          LOG_TRACE(kHubLog, "> {}", text);
          // Program lines and automatic polls are traced but not echoed to the apps, which would
          // otherwise be flooded during a run.
          if (e.origin == cc::controller::Origin::Sender || e.origin == cc::controller::Origin::Poll) return;
          std::string line = text;
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          if (e.origin == cc::controller::Origin::Client) {
            auto t = trim(line);
            // A status or parser query typed by an app marks the coming answer as wanted; received
            // hides such answers when they belong to the automatic polls.
            if (t == "?") status_poll_ = true;
            if (t == "$G") parser_poll_ = true;
          }
          emit_to_members("serialport:write",
                          args(Value(line), Value{{"source", e.origin == cc::controller::Origin::Client
                                                                 ? "client"
                                                                 : "feeder"}}));
        } else if constexpr (std::is_same_v<T, ev::Received>) {
          received(e.line, *e.response);
        } else if constexpr (std::is_same_v<T, ev::WorkflowChanged>) {
          // The cast needs the controller's workflow and guard::Workflow to be numbered alike,
          // with 0 for idle, which closed also tests for.
          workflow_ = static_cast<std::uint8_t>(e.workflow);
          auto w = static_cast<guard::Workflow>(workflow_);
          emit_to_members("workflow:state", args(Value(std::string(workflow_word(w)))));
          if (w == guard::Workflow::running) {
            // The program that was asked for is now running, so the record of its start has done
            // its work.
            if (starting_ && starting_->phase == Starting::Phase::sent) starting_.reset();
            manual_outputs_.run_started();
            run_started();
          }
        } else if constexpr (std::is_same_v<T, ev::SenderChanged>) {
          Snapshot snap = machine_snapshot();
          // The clock follows the workflow as the events told it: the
          // published snapshot may already be past this status (a finished
          // program gone idle), and the last status must still say so.
          Snapshot seen = snap;
          seen.workflow = static_cast<guard::Workflow>(workflow_);
          timing_.observe(*e.report, seen, clock_());
          track_line(snap);
          emit_to_members("sender:status", args(sender_status_payload(*e.report)));
        } else if constexpr (std::is_same_v<T, ev::FeederChanged>) {
          emit_to_members("feeder:status", args(native::json::feeder_status(*e.report)));
        } else if constexpr (std::is_same_v<T, ev::SingleBlock>) {
          single_block_ = e.enabled;
          emit_to_members("singleblock:state", args(Value(e.enabled)));
        } else if constexpr (std::is_same_v<T, ev::HomingState>) {
          emit_to_members("homing:state", args(native::json::homing(e.active, e.homed)));
        } else if constexpr (std::is_same_v<T, ev::ProbeReports>) {
          // The autolevel session looks first, as its request ids are never entered in pending_.
          // Only reports it does not claim go on to the app that asked for a probe.
          if (autolevel_probed(e)) return;
          if (!e.request) return;
          auto it = pending_.find(*e.request);
          if (it == pending_.end()) return;
          Pending p = std::move(it->second);
          pending_.erase(it);
          if (p.kind == Pending::Kind::with_reports)
            answer(p.ack, args(e.error ? Value(*e.error) : Value(nullptr), native::json::probe_reports(e.reports)));
        } else if constexpr (std::is_same_v<T, ev::ErrorReport> || std::is_same_v<T, ev::AlarmReport>) {
          constexpr bool is_error = std::is_same_v<T, ev::ErrorReport>;
          std::string line = e.message;
          // The code is put in front unless the message brings its own prefix: code 9 with the
          // message Locked becomes error:9 (Locked). Without a code the message stays as it is.
          if (e.code && lacks_prefix(e.message))
            line = fmt::format(is_error ? "error:{} ({})" : "ALARM:{} ({})", *e.code, e.message);
          emit_to_members("serialport:read", args(Value(line)));
          Value report = Value::object();
          report["code"] = e.code ? Value(*e.code) : Value(nullptr);
          report["message"] = e.message;
          if constexpr (is_error) {
            // A reason beyond the table is cut down to the last index and so reads as unknown.
            report["type"] = std::string(kErrorWords[std::min<std::size_t>(e.reason, 13)]);
          } else {
            report["type"] = std::string(kAlarmWords[std::min<std::size_t>(e.reason, 10)]);
          }
          emit_to_members(is_error ? "controller:error" : "controller:alarm", args(std::move(report)));
        } else if constexpr (std::is_same_v<T, ev::RequestSettled>) {
          // Settles a request for the ack filed by request_with_ack; an id that is not pending is
          // ignored. The kind decides the second argument: none, the sender status, or an empty
          // list of reports.
          auto it = pending_.find(e.id);
          if (it == pending_.end()) return;
          Pending p = std::move(it->second);
          pending_.erase(it);
          Value first = e.error ? Value(*e.error) : Value(nullptr);
          if (p.kind == Pending::Kind::plain) answer(p.ack, args(std::move(first)));
          else if (p.kind == Pending::Kind::with_status)
            answer(p.ack, args(std::move(first), sender_status_payload(machine_snapshot().sender)));
          else answer(p.ack, args(std::move(first), Value{{"reports", Value::array()}}));
        } else if constexpr (std::is_same_v<T, ev::MachineChanged>) {
          emit_to_members("controller:state", args(Value("Grbl"), native::json::controller_state(*e.status, *e.parser)));
          if (recorder_) track_line(machine_snapshot());
          autolevel_state_reported();
        } else if constexpr (std::is_same_v<T, ev::SettingsChanged>) {
          // Version and parameters come from the snapshot, but the settings from the event itself,
          // so they are the ones just announced.
          Snapshot s = machine_snapshot();
          Value settings = native::json::settings(s.state.version, s.state.parameters, *e.settings);
          Value capabilities = native::json::capabilities(*e.capabilities);
          emit_to_members("controller:settings", args(Value("Grbl"), settings));
          emit_to_members("controller:capabilities", args(capabilities));
          // Moved only now that the events above have their copies; replay gives them to apps that
          // join later.
          last_settings_ = std::move(settings);
          last_capabilities_ = std::move(capabilities);
          timing_.limits_changed(job_library::estimate::limits_from_settings(
              *e.settings, link_.has_value(), link_ ? link_->options.baudrate : 0));
        } else if constexpr (std::is_same_v<T, ev::IntentRefused>) {
          LOG_DEBUG(kHubLog, "intent refused: {}", e.refusal.message.value_or(""));
        } else if constexpr (std::is_same_v<T, ev::ProgramStopped>) {
          // The apps see the run end through "workflow:state"; a stop that
          // no app asked for says why.
          if (e.reason) LOG_WARN(kHubLog, "run stopped: {}", *e.reason);
        } else if constexpr (std::is_same_v<T, ev::GreetingAnswered>) {
          greeting_settled(true);
        } else if constexpr (std::is_same_v<T, ev::GreetingOverdue>) {
          greeting_settled(false);
        } else if constexpr (std::is_same_v<T, ev::NotAnswering>) {
          // Told as the controller's own errors are; the run stays as it is.
          LOG_WARN(kHubLog, "{} is not answering", link_->port);
          Value report = Value::object();
          report["code"] = nullptr;
          report["message"] = kNotAnswering;
          report["type"] = "unknown";
          emit_to_members("controller:error", args(std::move(report)));
        } else if constexpr (std::is_same_v<T, ev::ExpressionRefused>) {
          LOG_WARN(kHubLog, {{"line", e.line}}, "expression refused: {}",
                   cnc_gcode::expression::limits::describe(e.bound));
        } else {
          // Notices need nothing here.
        }
      },
      event);
}

void Hub::received(const std::string& line, const cc::dialect::Response& response) {
  LOG_TRACE(kHubLog, "< {}", line);
  if (!link_) return;
  // The firmware may be recognised from any line, so each one is offered to the identity; the apps
  // are told once the family is known.
  if (link_->identity.heard(response) && link_->identity.family) {
    if (auto fw = firmware_json(link_->identity)) emit_to_members("controller:firmware", args(std::move(*fw)));
  }
  // Decides whether the line appears in the apps' consoles. Answers to automatic polls are held
  // back, those an app asked for are shown.
  bool show = true;
  std::string shown = line;
  using K = cc::dialect::ResponseKind;
  switch (response.kind()) {
    case K::Ok:
      // Grbl answers $G with a parser state line and then an ok. This ok belongs to that pair and
      // is shown only if an app asked; the request is cleared here, which is why the ParserState
      // case below reads parser_poll_ without clearing it.
      if (parser_seen_) {
        parser_seen_ = false;
        show = std::exchange(parser_poll_, false);
      } else {
        Snapshot s = machine_snapshot();
        // Any other ok is shown only when no program lines are being acknowledged: while idle, or
        // in a pause once everything sent has been answered.
        show = s.workflow == guard::Workflow::idle || (s.workflow == guard::Workflow::paused && s.all_acknowledged);
      }
      break;
    case K::Error:
    // Error and alarm reports reach the apps as serialport:read from controller_event, so showing
    // the raw line too would double them.
    case K::Alarm: show = false; break;
    // One query by an app shows one status line; the flag is used up by it.
    case K::Status: show = std::exchange(status_poll_, false); break;
    case K::ParserState:
      parser_seen_ = true;
      show = parser_poll_;
      break;
    case K::Setting: {
      const auto* s = response.get_if<reply::Setting>();
      // A setting that brings its own description is shown as the firmware wrote it.
      if (s && s->description.empty()) {
        for (const auto& info : kSettings)
          if (info.key == s->key) {
            shown = fmt::format("{}={} ({}, {})", s->key, s->value, info.name, info.unit);
            break;
          }
      }
      break;
    }
    default: break;
  }
  if (show) emit_to_members("serialport:read", args(Value(shown)));
}

}  // namespace native::hub
