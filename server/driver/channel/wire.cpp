/*
 * Translates between lines on the driver's streams and typed messages. Outgoing, encode() writes
 * one framed JSON line. Incoming, classify() strips the line end, uses the first byte to tell log
 * text from a message, and lets read_inbound() parse the rest. That parse has two stages: the
 * known members are first collected as raw values, then checked according to the kind found in
 * "type". Failures come back as values, so a bad line becomes an Unreadable result with its error
 * text.
 */
#include "server/driver/channel/wire.hpp"

#include <array>

#include "json/read.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "support/utf8.hpp"

namespace driver::channel::wire {

namespace wire_detail {

struct Writer {
  std::string out;
  json::Writer w{out};
};

// One member of an inbound object, kept as given; `present` tells an absent
// member from one given as null.
struct Member {
  bool present = false;
  json::Value value;
};

// The callback keeps a reference to the member, so the member must outlive the field. Each one is
// optional to the record reader because which are needed depends on the kind, which is not known
// until the whole object has been read.
json::TextField member_field(std::string_view key, Member& m) {
  return json::TextField{key, json::Presence::optional, [&m](json::Reader& r) -> json::Result<> {
                           m.present = true;
                           return json::read_into(r, m.value);
                         }};
}

// The order is tied to the switch in read_inbound(), which uses the index: "event" is 2 and
// "response" falls to the default case.
constexpr std::array<std::string_view, 4> kKinds = {"hello", "refused", "event", "response"};

// Only an absent member becomes empty text; one given as null still goes through get_string().
json::Result<std::string> text_or_empty(const Member& m) {
  if (!m.present) return std::string();
  return json::get_string(m.value);
}

// The code must be there but the message may be missing: {"code":"x"} reads as code "x" with an
// empty message.
json::Result<RemoteError> remote_error(const json::Value& v) {
  RemoteError e;
  const json::Field fields[] = {
      json::field("code", json::Presence::required, e.code),
      json::field("message", json::Presence::defaulted, e.message),
  };
  if (auto r = json::read_record(v, "struct RemoteError", fields, json::Forms::object_only); !r)
    return json::fail(std::move(r.error()));
  return e;
}

json::Result<Inbound> read_inbound(json::Reader& r) {
  // Collecting raw values first lets "type" stand anywhere in the object. Members that the kind
  // does not use are not checked further, so an event with "protocol":"x" is still accepted.
  Member type, protocol, driver, reason, event, data, id, result, error;
  const json::TextField fields[] = {
      member_field("type", type),         member_field("protocol", protocol), member_field("driver", driver),
      member_field("reason", reason),     member_field("event", event),       member_field("data", data),
      member_field("id", id),             member_field("result", result),     member_field("error", error),
  };
  if (auto rec = json::read_record(r, "internally tagged enum Inbound", fields, json::Forms::object_only); !rec)
    return json::fail(std::move(rec.error()));
  // Rejects text after the object, such as the x in {...}x; trailing blanks are allowed.
  if (auto end = r.finish(); !end) return json::fail(std::move(end.error()));
  if (!type.present) return json::fail(r.locate(json::missing_field("type")));
  auto kind = json::get_variant(type.value, kKinds);
  if (!kind) return json::fail(r.locate(std::move(kind.error())));
  // Both helpers pass the error through locate(), so that errors found after parsing also carry a
  // position in the text.
  auto need = [&r](const Member& m, std::string_view key) -> json::Result<> {
    if (!m.present) return json::fail(r.locate(json::missing_field(key)));
    return {};
  };
  auto located = [&r](json::Error e) { return json::fail(r.locate(std::move(e))); };
  switch (*kind) {
    // Hello and refused have the same shape, a required u32 and an optional text, and differ in
    // which member supplies the text.
    case 0:
    case 1: {
      if (auto n = need(protocol, "protocol"); !n) return json::fail(std::move(n.error()));
      auto p = json::get_u32(protocol.value);
      if (!p) return located(std::move(p.error()));
      auto text = text_or_empty(*kind == 0 ? driver : reason);
      if (!text) return located(std::move(text.error()));
      if (*kind == 0) return Inbound{inbound::Hello{*p, std::move(*text)}};
      return Inbound{inbound::Refused{*p, std::move(*text)}};
    }
    case 2: {
      if (auto n = need(event, "event"); !n) return json::fail(std::move(n.error()));
      auto name = json::get_string(event.value);
      if (!name) return located(std::move(name.error()));
      // Without a "data" member the payload is the untouched default value, which is null.
      return Inbound{inbound::Event{std::move(*name), std::move(data.value)}};
    }
    default: {
      if (auto n = need(id, "id"); !n) return json::fail(std::move(n.error()));
      auto number = json::get_u64(id.value);
      if (!number) return located(std::move(number.error()));
      inbound::Response response{*number, std::move(result.value), std::nullopt};
      // An error given as null counts as no error, the same as leaving it out.
      if (error.present && !error.value.is_null()) {
        auto e = remote_error(error.value);
        if (!e) return located(std::move(e.error()));
        response.error = std::move(*e);
      }
      return Inbound{std::move(response)};
    }
  }
}

}  // namespace wire_detail

std::string encode(const Outbound& message) {
  // The writer appends to this same string, so the separator has to be in place before the object
  // and the line feed added after it. Line feeds inside strings are escaped by the writer, which
  // leaves the final one as the sole end of the line.
  std::string out(1, kSeparator);
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        w.key("type");
        if constexpr (std::is_same_v<T, Welcome>) {
          w.string("welcome");
          w.key("protocol");
          w.unsigned_number(m.protocol);
          w.key("core");
          w.string(m.core);
        } else if constexpr (std::is_same_v<T, Refused>) {
          w.string("refused");
          w.key("protocol");
          w.unsigned_number(m.protocol);
          w.key("reason");
          // The last branch serves Request by elimination, so a new outbound kind needs its own
          // branch before it.
          w.string(m.reason);
        } else {
          w.string("request");
          w.key("id");
          w.unsigned_number(m.id);
          w.key("command");
          w.string(m.command);
          w.key("args");
          w.value(m.args);
        }
      },
      message);
  w.end_object();
  out.push_back('\n');
  return out;
}

// Shows payloads in full as compact JSON, so the text grows with the message.
std::string debug_text(const Inbound& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, inbound::Hello>) {
          std::string s = "Hello { protocol: " + std::to_string(m.protocol) + ", driver: ";
          json::append_string(s, m.driver);
          return s + " }";
        } else if constexpr (std::is_same_v<T, inbound::Refused>) {
          std::string s = "Refused { protocol: " + std::to_string(m.protocol) + ", reason: ";
          json::append_string(s, m.reason);
          return s + " }";
        } else if constexpr (std::is_same_v<T, inbound::Event>) {
          std::string s = "Event { event: ";
          json::append_string(s, m.event);
          return s + ", data: " + json::to_compact(m.data) + " }";
        } else {
          std::string s = "Response { id: " + std::to_string(m.id) + ", result: " + json::to_compact(m.result) +
                          ", error: ";
          if (m.error) {
            s += "{ code: ";
            json::append_string(s, m.error->code);
            s += ", message: ";
            json::append_string(s, m.error->message);
            s += " }";
          } else {
            s += "none";
          }
          return s + " }";
        }
      },
      message);
}

Classified classify(std::string_view line) {
  // Removes at most one line feed and then one carriage return, in that order: "two\r\r\n" becomes
  // "two\r".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The separator counts only as the very first byte; a blank before it makes the whole line log
  // text.
  if (line.empty() || line.front() != kSeparator) {
    // Log text that is not valid UTF-8 is replaced as a whole by the fixed marker, so none of its
    // bytes are passed on.
    if (!support::valid_utf8(line)) return Log{std::string(kNotUtf8Log)};
    return Log{std::string(line)};
  }
  // A lone separator leaves empty text here, which fails to parse and gives Unreadable rather than
  // an empty log line.
  json::Reader reader(line.substr(1));
  auto message = wire_detail::read_inbound(reader);
  if (!message) return Unreadable{message.error().text()};
  return Message{std::move(*message)};
}

}  // namespace driver::channel::wire
