/*
 * Turns the server's facts and the pairing state into the data of a DNS-SD announcement. The
 * machine name becomes an instance label, which is kept raw for registering and escaped for the
 * full name. The properties are first built as ordered pairs and then packed into TXT record
 * bytes, the step that can refuse them. The functions keep no state between calls, so each
 * announcement is built from scratch.
 */
#include "server/discovery/record.hpp"

#include <fmt/format.h>

#include "server/pairing/service.hpp"
#include "server/timefmt.hpp"

namespace discovery {

// The dots go in one pass before the suffixes, so a dot laid bare by removing ".local" stays:
// "a..local" gives "a.". A host of just ".local" gives an empty name.
std::string machine_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view local = ".local";
  while (host.ends_with(local)) host.remove_suffix(local.size());
  return std::string(host);
}

std::string instance_label(std::string_view machine) {
  if (machine.starts_with("Vantrel-")) return std::string(machine);
  return "Vantrel-" + std::string(machine);
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control bytes;
  // they are copied as they are.
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Three digits with leading zeros: a tab becomes \009.
      out += fmt::format("\\{:03}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Values that do not apply are sent as empty strings, so the first eleven properties keep their
// places; "update" alone comes and goes, at the end.
Properties txt(const Facts& facts, bool window_open, std::optional<std::int64_t> expires_at_ms,
               std::size_t paired_count, const std::optional<std::string>& install) {
  Properties p;
  p.reserve(12);
  p.emplace_back("version", facts.version);
  p.emplace_back("protocol", "cncjs-socketio");
  p.emplace_back("controller", facts.controller);
  p.emplace_back("server_id", facts.server_id);
  p.emplace_back("pairing_open", window_open ? "true" : "false");
  p.emplace_back("paired_count", std::to_string(paired_count));
  // The end counts only while the window is open; an open window without one gives an empty value,
  // as a closed window does.
  p.emplace_back("pairing_window_expires_at",
                 window_open && expires_at_ms ? timefmt::iso(*expires_at_ms) : std::string());
  p.emplace_back("scheme", facts.tls_fingerprint ? "https" : "http");
  p.emplace_back("tls_fingerprint", facts.tls_fingerprint ? "sha256:" + *facts.tls_fingerprint : std::string());
  p.emplace_back("platform", facts.platform);
  p.emplace_back("pairing_at_boot", facts.pairing_at_boot ? "true" : "false");
  if (install) p.emplace_back("update", *install);
  return p;
}

// Packs the properties in order and stops at the first that cannot be carried, returning its error
// instead of a partial record.
support::Result<std::string> txt_record(const Properties& properties) {
  std::string data;
  for (const auto& [key, value] : properties) {
    bool printable = !key.empty();
    for (unsigned char c : key) printable = printable && c >= 0x20 && c <= 0x7e && c != '=';
    if (!printable) {
      return support::fail(fmt::format("the TXT key \"{}\" is not printable ASCII without \"=\"", key));
    }
    const std::size_t size = key.size() + 1 + value.size();
    // The length must fit the single byte in front of the property. It counts the "=" but not
    // itself: "version=0.6.0" has 13 bytes, so the byte is 0x0d.
    if (size > 255) {
      return support::fail(
          fmt::format("the TXT property \"{}\" takes {} bytes with its value, more than 255", key, size));
    }
    data += static_cast<char>(size);
    data += key;
    data += '=';
    data += value;
  }
  return data;
}

support::Result<ServiceInfo> service_info(const Facts& facts, bool window_open,
                                          std::optional<std::int64_t> expires_at_ms, std::size_t paired_count,
                                          const std::optional<std::string>& install) {
  ServiceInfo info;
  info.txt = txt(facts, window_open, expires_at_ms, paired_count, install);
  auto record = txt_record(info.txt);
  // The one way this can fail; the error is passed on unchanged.
  if (!record) return std::unexpected(std::move(record.error()));
  info.txt_record = std::move(*record);
  info.label = instance_label(facts.machine_name);
  info.instance_name = escape_label(info.label);
  info.full_name = info.instance_name + "." + std::string(kServiceType);
  info.port = facts.port;
  return info;
}

support::Result<ServiceInfo> service_info(const Facts& facts, const pairing::PairingService& pairing,
                                          const std::optional<std::string>& install) {
  // One look under the pairing lock, so the window and the count agree.
  struct Seen {
    pairing::WindowState window;
    std::size_t paired = 0;
  };
  // The lambda copies out plain values, so nothing refers to the pairing state once inspect
  // returns. Whether the window is open is judged by the time inspect hands in.
  const Seen seen = pairing.inspect([](const pairing::PairingState& s, std::int64_t now) {
    return Seen{pairing::window_state_of(s.window(), now), s.core().paired_devices.size()};
  });
  return service_info(facts, seen.window.open, seen.window.expires_at, seen.paired, install);
}

}  // namespace discovery
