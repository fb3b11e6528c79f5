#pragma once
// What the server announces on the local network over DNS-SD: the service
// record with its TXT properties, built from the facts of the running server
// and the pairing state of this moment. Nothing here touches the network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace pairing {
class PairingService;
}

namespace discovery {

// Fixed for the life of the server.
struct Facts {
  std::string machine_name;
  std::string version;
  std::string controller;  // empty when none is configured
  std::string server_id;
  std::optional<std::string> tls_fingerprint;  // present exactly when the server serves TLS
  std::string platform = "mac";
  std::uint16_t port = 0;  // the port the listener is bound to
  bool pairing_at_boot = false;
};

// (key, value) in the order they are announced.
using Properties = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kServiceType = "_vantrel._tcp.local.";
// The same type as the DNS-SD service takes it, with the domain apart.
inline constexpr std::string_view kRegType = "_vantrel._tcp";

struct ServiceInfo {
  // The instance as one label, unescaped: what the DNS-SD service is given.
  std::string label;
  // The same label with its dots and backslashes escaped, as it stands in names.
  std::string instance_name;
  // instance_name, ".", kServiceType.
  std::string full_name;
  std::uint16_t port = 0;
  Properties txt;
  // The TXT record's data: each property as "key=value" after its length byte.
  std::string txt_record;
};

// The host name without any trailing "." and then without any trailing
// ".local" (removed again and again; the test is case-sensitive).
std::string machine_name(std::string_view host);

// The instance label: the machine name when it begins with "Vantrel-", else
// "Vantrel-" and the machine name.
std::string instance_label(std::string_view machine);

// A label as it stands in a DNS-SD name: "." and "\" after a backslash, other
// control bytes as a backslash and three decimal digits.
std::string escape_label(std::string_view label);

// The TXT properties: version, protocol, controller, server_id, pairing_open,
// paired_count, pairing_window_expires_at, scheme, tls_fingerprint, platform,
// pairing_at_boot and, only while an install runs, update.
Properties txt(const Facts& facts, bool window_open, std::optional<std::int64_t> expires_at_ms,
               std::size_t paired_count, const std::optional<std::string>& install);

// The TXT record data of the properties, refused when a key is empty or not
// printable ASCII, holds "=", or is longer than 255 bytes with "=" and its value.
support::Result<std::string> txt_record(const Properties& properties);

// The record to announce now: the pairing window and device count read from
// the pairing service, the install advertisement given.
support::Result<ServiceInfo> service_info(const Facts& facts, const pairing::PairingService& pairing,
                                          const std::optional<std::string>& install);
// The same from the pairing state as values.
support::Result<ServiceInfo> service_info(const Facts& facts, bool window_open,
                                          std::optional<std::int64_t> expires_at_ms, std::size_t paired_count,
                                          const std::optional<std::string>& install);

}  // namespace discovery
