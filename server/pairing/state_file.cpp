/*
 * Turns the pairing record into JSON text and back, and keeps that text in a file. Loading reads
 * the whole file and parses it strictly, while a missing file leads to a new record, taken from an
 * older configuration value where one is given, which is saved before it is returned. The
 * migration feeds pieces of that value through the same readers as the file, but drops a piece
 * that does not parse instead of failing. The readers and writers name their keys separately, so a
 * field added to one side must be added to the other.
 */
#include "server/pairing/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/pairing/secure.hpp"
#include "support/private_file.hpp"

namespace state {

namespace {

namespace fs = std::filesystem;

// A word's position is the numeric value of its `PendingStatus`: the reader casts the index to the
// enum and `status_word` casts back, so "denied" stands for the value 2. Reordering one without
// the other would change the meaning of saved requests.
constexpr std::array<std::string_view, 5> kStatusWords = {"waiting", "approved", "denied", "expired",
                                                          "superseded"};

using json::Presence;

// Fills `d` in place, so after a failure it may be half filled and must be thrown away.
json::Result<> read_device(json::Reader& r, Device& d) {
  const json::TextField fields[] = {
      json::text_field("device_id", Presence::required, d.device_id),
      json::text_field("device_name", Presence::required, d.device_name),
      json::text_field("issued_at", Presence::required, d.issued_at),
      json::text_field("fingerprint", Presence::required, d.fingerprint),
  };
  // Keys outside the four named fields are kept in `extra`, and `write_device` puts them back, so
  // loading and saving does not lose them. If a key is handed over twice, the later value wins.
  auto keep_extra = [&d](const std::string& key, json::Reader& rr) -> json::Result<> {
    auto v = rr.read_value();
    if (!v) return json::fail(std::move(v.error()));
    d.extra.insert_or_assign(key, std::move(*v));
    return {};
  };
  return json::read_record(r, "struct Device", fields, json::Forms::object_only, keep_extra);
}

json::Result<> read_devices(json::Reader& r, std::vector<Device>& out) { return json::read_array(r, out, read_device); }

// A JSON null is a valid reading that means no request is pending; it clears `out` and succeeds.
json::Result<> read_request(json::Reader& r, std::optional<PendingRequest>& out) {
  auto null = r.read_null();
  if (!null) return json::fail(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  // Built in a local and moved out only once the whole record has been read, so a failure leaves
  // `out` as it was.
  PendingRequest p;
  const json::TextField fields[] = {
      json::text_field("request_id", Presence::required, p.request_id),
      json::text_field("fingerprint", Presence::required, p.fingerprint),
      json::text_field("device_name", Presence::required, p.device_name),
      json::text_field("client_uuid", Presence::required, p.client_uuid),
      json::text_field("created_at", Presence::required, p.created_at),
      json::text_field("expires_at", Presence::required, p.expires_at),
      json::TextField{"status", Presence::required,
                      [&p](json::Reader& rr) -> json::Result<> {
                        auto i = rr.read_variant(kStatusWords);
                        if (!i) return json::fail(std::move(i.error()));
                        p.status = static_cast<PendingStatus>(*i);
                        return {};
                      }},
      json::text_field("issued_token", Presence::optional, p.issued_token),
  };
  if (auto res = json::read_record(r, "struct PendingRequest", fields, json::Forms::object_only); !res)
    return res;
  out = std::move(p);
  return {};
}

// Only `secret` and `server_id` must be present. Without the other keys the record still loads,
// with the defaults of `CoreState`.
json::Result<CoreState> read_core(json::Reader& r) {
  CoreState c;
  const json::TextField fields[] = {
      json::text_field("secret", Presence::required, c.secret),
      json::text_field("server_id", Presence::required, c.server_id),
      json::TextField{"paired_devices", Presence::optional,
                      [&c](json::Reader& rr) { return read_devices(rr, c.paired_devices); }},
      json::TextField{"pending_pairing_request", Presence::optional,
                      [&c](json::Reader& rr) { return read_request(rr, c.pending_pairing_request); }},
      json::text_field("pairing_window_seconds", Presence::optional, c.pairing_window_seconds),
  };
  if (auto res = json::read_record(r, "struct CoreState", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  return c;
}

// Runs `read` over the compact text of a configuration value, so that the
// migration follows exactly the rules of the file.
template <class F>
bool read_from_value(const json::Value& v, F&& read) {
  const std::string text = json::to_compact(v);
  json::Reader r(text);
  // `finish` must succeed too, so a value counts only if the reader used up its whole text. The
  // error itself is dropped, as callers just skip the field.
  return read(r).has_value() && r.finish().has_value();
}

void write_device(json::Writer& w, const Device& d) {
  w.begin_object();
  w.key("device_id");
  w.string(d.device_id);
  w.key("device_name");
  w.string(d.device_name);
  w.key("issued_at");
  w.string(d.issued_at);
  w.key("fingerprint");
  w.string(d.fingerprint);
  for (const auto& [k, v] : d.extra) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

// A request without a token gets an explicit null for `issued_token`; the key is not left out.
void write_request(json::Writer& w, const PendingRequest& p) {
  w.begin_object();
  w.key("request_id");
  w.string(p.request_id);
  w.key("fingerprint");
  w.string(p.fingerprint);
  w.key("device_name");
  w.string(p.device_name);
  w.key("client_uuid");
  w.string(p.client_uuid);
  w.key("created_at");
  w.string(p.created_at);
  w.key("expires_at");
  w.string(p.expires_at);
  w.key("status");
  w.string(status_word(p.status));
  w.key("issued_token");
  if (p.issued_token) {
    w.string(*p.issued_token);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

Device::Device() = default;
Device::Device(const Device&) = default;
// The moves are noexcept so that a growing `std::vector<Device>` moves its elements instead of
// copying them with their `extra` values.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(const Device&) = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

bool operator==(const Device& a, const Device& b) {
  return a.device_id == b.device_id && a.device_name == b.device_name && a.issued_at == b.issued_at &&
         a.fingerprint == b.fingerprint && a.extra == b.extra;
}

// The index is not range-checked, so `status` must be one of the five enumerators. The view points
// at a string literal and stays valid for the whole run.
std::string_view status_word(PendingStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

// Every call makes a new identity and stores nothing; `load_or_migrate` saves it so that the next
// start finds the same one.
CoreState CoreState::fresh() {
  CoreState c;
  c.secret = secure::random_hex(32);
  c.server_id = secure::uuid_v4();
  return c;
}

// Starts from a fresh record and overwrites it field by field, so whatever is missing or unusable
// keeps its fresh value. The device list is taken whole or not at all: with three devices of which
// the last lacks `fingerprint`, none is carried over.
CoreState CoreState::migrated_from_cncrc(const json::Value& cncrc) {
  CoreState c = fresh();
  if (!cncrc.is_object()) return c;
  // An empty string counts as absent, so it cannot replace the generated secret or id.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = cncrc.find(key);
    if (it == cncrc.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  };
  if (auto s = text_of("secret")) c.secret = std::move(*s);
  if (auto s = text_of("server_id")) c.server_id = std::move(*s);
  if (auto it = cncrc.find("paired_devices"); it != cncrc.end()) {
    std::vector<Device> devices;
    if (read_from_value(*it, [&](json::Reader& r) { return read_devices(r, devices); }))
      c.paired_devices = std::move(devices);
  }
  if (auto it = cncrc.find("pending_pairing_request"); it != cncrc.end()) {
    std::optional<PendingRequest> request;
    if (read_from_value(*it, [&](json::Reader& r) { return read_request(r, request); }))
      c.pending_pairing_request = std::move(request);
  }
  if (auto it = cncrc.find("pairing_window_seconds"); it != cncrc.end()) {
    // Only a plain integer in range: the reader keeps the kind of a number, so
    // 1e3 and 1.5 are floats and -5 is negative.
    if (it->is_number_unsigned()) c.pairing_window_seconds = it->get<std::uint64_t>();
  }
  return c;
}

std::string to_text(const CoreState& core) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("secret");
  w.string(core.secret);
  w.key("server_id");
  w.string(core.server_id);
  w.key("paired_devices");
  w.begin_array();
  for (const auto& d : core.paired_devices) write_device(w, d);
  w.end_array();
  w.key("pending_pairing_request");
  if (core.pending_pairing_request) {
    write_request(w, *core.pending_pairing_request);
  } else {
    w.null();
  }
  // Left out when unset, which reads back as unset because the key is optional.
  if (core.pairing_window_seconds) {
    w.key("pairing_window_seconds");
    w.unsigned_number(*core.pairing_window_seconds);
  }
  w.end_object();
  return out;
}

// Empty or cut-off text is an error, never a fresh record, and so is anything left over after the
// object.
support::Result<CoreState> from_text(std::string_view text) {
  json::Reader r(text);
  auto core = read_core(r);
  if (!core) return support::fail(core.error().text());
  if (auto end = r.finish(); !end) return support::fail(end.error().text());
  return std::move(*core);
}

support::Result<CoreState> StateFile::load_or_migrate(const json::Value* cncrc) const {
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only a file that does not exist may lead to a new record. Any other failure, such as denied
    // permission, is returned, since saving a new secret over an existing file would lose its
    // pairings.
    if (errno != ENOENT) return support::fail(support::Error::from_errno(errno));
    CoreState core = cncrc ? CoreState::migrated_from_cncrc(*cncrc) : CoreState::fresh();
    // A record that could not be saved is not handed out, as its secret would be gone after a
    // restart.
    if (auto saved = save(core); !saved) return support::fail(std::move(saved.error()));
    return core;
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    // One read may return less than the buffer holds, so the loop goes on until 0 marks the end of
    // the file.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before `close`, which may overwrite `errno`.
      const int code = errno;
      ::close(fd);
      return support::fail(support::Error::from_errno(code));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return from_text(bytes);
}

// Writes the complete record each time, so `core` must be the full state and not just what
// changed.
support::Result<> StateFile::save(const CoreState& core) const {
  return state::write_private_atomically(path_, to_text(core));
}

}  // namespace state
