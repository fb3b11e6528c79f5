/*
 * Turns the machine configuration into JSON text and back, and keeps the copy in memory in step
 * with the file. Reading goes down through nested readers, which give json::read_record a table
 * that binds key names to the fields they fill; the first error ends the read, and nothing
 * half-read gets out. Opening a store joins the two directions: read, take over the .cncrc, save
 * if needed, and only then share the configuration behind its mutex.
 */
#include "server/machine/store.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "json/text.hpp"
#include "json/write.hpp"
#include "support/private_file.hpp"
#include "support/whole_file.hpp"

namespace machine::store {
namespace {

using json::Presence;
using json::Reader;
using json::TextField;

// Keeps a free-form object whole, for sections whose keys are not checked here. Null is refused
// like any other type that is not an object. The ban on repeated keys does not reach inside: {"k":
// 1, "k": 2} is kept as k = 2.
json::Result<> read_object(Reader& r, json::Value& out) {
  auto kind = r.peek();
  if (!kind) return json::fail(std::move(kind.error()));
  if (*kind != Reader::Kind::object) return json::fail(r.invalid_type("a map"));
  auto v = r.read_value();
  if (!v) return json::fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// All three coordinates are required, so a point without z fails the whole file instead of
// becoming a point at height 0.
json::Result<> read_point3(Reader& r, autolevel::Point3& p) {
  const TextField fields[] = {json::text_field("x", Presence::required, p.x),
                              json::text_field("y", Presence::required, p.y),
                              json::text_field("z", Presence::required, p.z)};
  return json::read_record(r, "struct Point3", fields, json::Forms::object_only);
}

json::Result<> read_point2(Reader& r, autolevel::Point2& p) {
  const TextField fields[] = {json::text_field("x", Presence::required, p.x),
                              json::text_field("y", Presence::required, p.y)};
  return json::read_record(r, "struct Point2", fields, json::Forms::object_only);
}

// Null or absent means none; `read` fills a present value.
template <class T, class F>
json::Result<> read_nullable(Reader& r, std::optional<T>& out, F read) {
  auto null = r.read_null();
  if (!null) return json::fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  // Filled apart from `out`, so that a failed read leaves `out` as it was.
  T value{};
  if (auto res = read(r, value); !res) return res;
  out = std::move(value);
  return {};
}

json::Result<> read_work_zero(Reader& r, autolevel::WorkZero& w) {
  const TextField fields[] = {
      json::text_field("wcs", Presence::required, w.wcs),
      TextField{"wco", Presence::required, [&w](Reader& rr) { return read_point3(rr, w.wco); }},
  };
  return json::read_record(r, "struct WorkZero", fields, json::Forms::object_only);
}

// No field is required: {} reads as a map with empty point lists and no limits. Keys missing from
// the table are skipped and so are lost at the next save.
json::Result<> read_surface_map(Reader& r, autolevel::SurfaceMap& m) {
  const TextField fields[] = {
      TextField{"probedPositions", Presence::defaulted,
                [&m](Reader& rr) { return json::read_array(rr, m.probed_positions, read_point3); }},
      TextField{"probePoints", Presence::defaulted,
                [&m](Reader& rr) { return json::read_array(rr, m.probe_points, read_point2); }},
      json::text_field("minZ", Presence::optional, m.min_z),
      json::text_field("maxZ", Presence::optional, m.max_z),
      json::text_field("config", Presence::optional, m.config),
      TextField{"probedWith", Presence::optional,
                [&m](Reader& rr) { return read_nullable(rr, m.probed_with, read_work_zero); }},
      json::text_field("probedAt", Presence::optional, m.probed_at),
  };
  return json::read_record(r, "struct SurfaceMap", fields, json::Forms::object_only);
}

// Port, controller type and baud rate are required, and a negative rate is refused. A missing
// rtscts leaves the false the struct starts with; a null pin reads as none.
json::Result<> read_connection(Reader& r, connection::RememberedConnection& c) {
  const TextField fields[] = {
      json::text_field("port", Presence::required, c.port),
      json::text_field("controllerType", Presence::required, c.options.controller_type),
      json::text_field("baudrate", Presence::required, c.options.baudrate),
      json::text_field("rtscts", Presence::defaulted, c.options.rtscts),
      json::text_field("pin", Presence::optional, c.options.pin),
  };
  return json::read_record(r, "struct RememberedConnection", fields, json::Forms::object_only);
}

json::Result<MachineConfig> read_config(std::string_view text) {
  Reader r(text);
  MachineConfig config;
  auto kind = r.peek();
  if (!kind) return json::fail(std::move(kind.error()));
  if (*kind != Reader::Kind::object) return json::fail(r.invalid_type("struct MachineConfig"));
  const TextField fields[] = {
      TextField{"machineSettings", Presence::defaulted,
                [&](Reader& rr) { return read_object(rr, config.machine_settings); }},
      TextField{"connection", Presence::optional,
                [&](Reader& rr) { return read_nullable(rr, config.connection, read_connection); }},
      json::text_field("networkMachines", Presence::defaulted, config.network_machines),
      TextField{"surfaceMap", Presence::optional,
                [&](Reader& rr) { return read_nullable(rr, config.surface_map, read_surface_map); }},
      TextField{"tool", Presence::defaulted, [&](Reader& rr) { return read_object(rr, config.tool); }},
      json::text_field("macros", Presence::defaulted, config.macros),
      json::text_field("migrated", Presence::defaulted, config.migrated),
  };
  auto keep_other = [&](const std::string& key, Reader& rr) -> json::Result<> {
    auto v = rr.read_value();
    if (!v) return json::fail(std::move(v.error()));
    config.other[key] = std::move(*v);
    return {};
  };
  if (auto res = json::read_record(r, "struct MachineConfig", fields, json::Forms::object_only, keep_other); !res)
    return json::fail(std::move(res.error()));
  if (auto end = r.finish(); !end) return json::fail(std::move(end.error()));
  return config;
}

// The file only ever holds finite numbers, so that it always loads again.
double finite(double d) {
  // JSON cannot express NaN or infinity. NaN becomes 0, and an infinity becomes the finite double
  // furthest out on its side.
  if (std::isnan(d)) return 0;
  if (std::isinf(d)) return d > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return d;
}

// A coordinate must be a number when it is read back, so one that is not finite is replaced and
// not written as null.
void write_point(json::Writer& w, const autolevel::Point3& p) {
  w.begin_object();
  w.key("x");
  w.float_number(finite(p.x));
  w.key("y");
  w.float_number(finite(p.y));
  w.key("z");
  w.float_number(finite(p.z));
  w.end_object();
}

// Here null is a legal value, so NaN and infinity become null and read back as none.
void write_optional_float(json::Writer& w, const std::optional<double>& d) {
  if (d && std::isfinite(*d)) {
    w.float_number(*d);
  } else {
    w.null();
  }
}

}  // namespace

// Keys go out in a fixed order. An absent connection, an empty network list and an absent map are
// left out, since a missing key reads back as the same state; the other named sections are written
// even when empty.
std::string serialise(const MachineConfig& c) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("machineSettings");
  w.value(c.machine_settings);
  if (c.connection) {
    w.key("connection");
    w.begin_object();
    w.key("port");
    w.string(c.connection->port);
    w.key("controllerType");
    w.string(c.connection->options.controller_type);
    w.key("baudrate");
    w.unsigned_number(c.connection->options.baudrate);
    w.key("rtscts");
    w.boolean(c.connection->options.rtscts);
    if (c.connection->options.pin) {
      w.key("pin");
      w.value(*c.connection->options.pin);
    }
    w.end_object();
  }
  if (!c.network_machines.empty()) {
    w.key("networkMachines");
    w.begin_array();
    for (const auto& m : c.network_machines) w.string(m);
    w.end_array();
  }
  if (c.surface_map) {
    const auto& m = *c.surface_map;
    w.key("surfaceMap");
    w.begin_object();
    w.key("probedPositions");
    w.begin_array();
    for (const auto& p : m.probed_positions) write_point(w, p);
    w.end_array();
    w.key("probePoints");
    w.begin_array();
    for (const auto& p : m.probe_points) {
      w.begin_object();
      w.key("x");
      w.float_number(finite(p.x));
      w.key("y");
      w.float_number(finite(p.y));
      w.end_object();
    }
    w.end_array();
    // Within a map, missing limits, config and probedWith are written as null, whereas a missing
    // probedAt is left out. Both read back as none.
    w.key("minZ");
    write_optional_float(w, m.min_z);
    w.key("maxZ");
    write_optional_float(w, m.max_z);
    w.key("config");
    if (m.config) {
      w.value(*m.config);
    } else {
      w.null();
    }
    w.key("probedWith");
    if (m.probed_with) {
      w.begin_object();
      w.key("wcs");
      w.string(m.probed_with->wcs);
      w.key("wco");
      write_point(w, m.probed_with->wco);
      w.end_object();
    } else {
      w.null();
    }
    if (m.probed_at) {
      w.key("probedAt");
      w.unsigned_number(*m.probed_at);
    }
    w.end_object();
  }
  w.key("tool");
  w.value(c.tool);
  w.key("macros");
  w.begin_array();
  for (const auto& m : c.macros) w.value(m);
  w.end_array();
  w.key("migrated");
  w.begin_array();
  for (const auto& m : c.migrated) w.string(m);
  w.end_array();
  // std::map order: ascending bytes of the key.
  for (const auto& [key, value] : c.other.items()) {
    // A key here must differ from the named ones above, because the reader refuses a named key
    // that occurs twice. Parsing keeps to this: keep_other gets only what the table lacks.
    w.key(key);
    w.value(value);
  }
  w.end_object();
  return out;
}

support::Result<MachineConfig> parse(std::string_view text) {
  auto config = read_config(text);
  if (!config) return support::fail(config.error().text());
  return std::move(*config);
}

// Takes no lock itself. The caller must hold the store's lock or, as in in_directory, be the only
// one with the configuration.
support::Result<> save(const std::filesystem::path& path, const MachineConfig& config) {
  return state::write_private_atomically(path, serialise(config));
}

// The state sits behind a shared pointer, so copies of a store share one configuration and one
// mutex.
ConfigStore::ConfigStore(MachineConfig config, std::filesystem::path path)
    : shared_(std::make_shared<Shared>()) {
  shared_->inner.config = std::move(config);
  shared_->inner.path = std::move(path);
}

// Waits until the mutex is free and hands it over inside the view, whose destruction frees it. The
// view points into the shared state without owning it, so a copy of the store must outlive it. A
// thread that holds a view must not ask for another, as the mutex is not recursive.
Locked ConfigStore::lock() const { return Locked(std::unique_lock(shared_->mutex), shared_->inner); }

support::Result<ConfigStore> ConfigStore::in_directory(const std::filesystem::path& folder,
                                                       const std::optional<json::Value>& cncrc) {
  const auto path = folder / kFileName;
  MachineConfig config;
  // A file that cannot be read is not an empty one: its error, never the
  // parser's view of the nothing that was read.
  auto text = support::read_whole_file(path);
  if (text) {
    auto parsed = parse(*text);
    if (!parsed) return support::fail(parsed.error().context("cannot read " + path.string()));
    config = std::move(*parsed);
  } else if (!text.error().missing) {
    return support::fail(text.error().error.context("cannot read " + path.string()));
  }
  // Reports a change even if there was nothing to take, since a part dealt with is added to
  // `migrated`. A first start without a .cncrc therefore lists all five parts.
  const bool changed = config.migrate_from_cncrc(cncrc);
  std::error_code ec;
  const bool missing = !std::filesystem::exists(path, ec);
  if (changed || missing) {
    // No lock is needed yet, as no store exists. A failed write ends the start, so no store is
    // returned whose file is still to be written.
    if (auto saved = save(path, config); !saved)
      return support::fail(saved.error().context("cannot write " + path.string()));
  }
  return ConfigStore(std::move(config), path);
}

}  // namespace machine::store
