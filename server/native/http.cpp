/*
 * Answers the requests for stored configuration and the watch folder, and builds the route table
 * that also hands uploads, downloads and the job history to their own functions. A handler takes
 * its fields from the path, body or query, calls a store, and turns the result or refusal into a
 * status and a JSON body. Once a store has accepted a machine or tool setting, send() passes the
 * change on to the machine service, and the answer does not depend on that. Watched files are not
 * loaded whole: WatchedFileBody reads them piece by piece while the reply goes out.
 */
#include "server/native/http.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/http/body_channel.hpp"
#include "server/native/service/input.hpp"
#include "server/runtime/runtime.hpp"

namespace native::http {
namespace {

Response json_value_reply(int status, const json::Value& value) {
  return ::http::json_reply(status, json::to_compact(value));
}

// There is no default case, so compiler warnings can point out a newly added kind that has no
// status yet. At run time such a kind falls through to 500.
int macro_status(machine::macros::Refusal::Kind kind) {
  using Kind = machine::macros::Refusal::Kind;
  switch (kind) {
    case Kind::name_missing:
    case Kind::content_missing: return 400;
    case Kind::not_found: return 404;
    case Kind::not_saved: return 500;
  }
  return 500;
}

int settings_status(machine::settings::Refusal::Kind kind) {
  using Kind = machine::settings::Refusal::Kind;
  switch (kind) {
    case Kind::unknown_key: return 404;
    case Kind::invalid_job:
    case Kind::no_value: return 400;
    case Kind::too_large: return 413;
    case Kind::too_deep: return 400;
    case Kind::not_saved: return 500;
  }
  return 500;
}

// Gives operations that return no value the body {"err":null} on success, so that macro_answer can
// serve them as well as the reads. A refusal passes through unchanged.
std::expected<json::Value, machine::macros::Refusal> done(const std::expected<void, machine::macros::Refusal>& r) {
  if (!r) return std::unexpected(r.error());
  return json::Value{{"err", nullptr}};
}

// The query as pairs, or the refusal of a query that cannot be read.
std::expected<std::vector<std::pair<std::string, std::string>>, Response> query_of(const Request& request) {
  auto form = ::http::parse_form(request.query);
  if (!form) return std::unexpected(msg_reply(400, "The query string cannot be read"));
  return std::move(*form);
}

void send(const Stores& stores, service::Input input) {
  if (stores.machine) stores.machine->send(std::move(input));
}

// A watch-folder file sent as it is read, in 64 KiB steps on the blocking
// pool, up to the size it had when it was opened: the reply's length. A file
// that gets shorter meanwhile cuts the reply off, so that the client never
// takes a short body for the whole file; what it gains meanwhile is not sent.
class WatchedFileBody final : public ::http::BodySource {
 public:
  WatchedFileBody(watch::OpenFile file, std::uint64_t size)
      : file_(std::make_shared<const watch::OpenFile>(std::move(file))), size_(size) {}

  boost::asio::awaitable<::http::Piece> next() override {
    // An empty file ends here on the first call. For 150000 bytes the steps are 65536, 65536 and
    // 18928, and the fourth call ends the body.
    if (sent_ >= size_) co_return std::nullopt;
    const std::uint64_t offset = sent_;
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(::http::kBodyChunk, size_ - sent_));
    // The read captures its own reference to the file and plain copies of offset and step, never
    // this, because the body may be gone before the pool runs it.
    auto read = [file = file_, offset, step] { return file->read_at(offset, step); };
    auto bytes = co_await rt::spawn_blocking(std::move(read));
    if (!bytes) co_return std::unexpected("cannot read the file: " + bytes.error());
    // Bytes are still owed at this point, so an empty read means the end of the file moved.
    // Returning nullopt instead would look like a normal end.
    if (bytes->empty()) co_return std::unexpected(std::string("the file got shorter while it was sent"));
    // Advances by what was really read, not by step, so a short read is continued from the right
    // offset.
    sent_ += bytes->size();
    co_return std::move(*bytes);
  }

 private:
  // Shared with the read on the blocking pool, which may outlive the body
  // when the client goes away in the middle.
  std::shared_ptr<const watch::OpenFile> file_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
};

}  // namespace

Response msg_reply(int status, std::string text) {
  if (status < 100 || status > 999) status = 500;
  return json_value_reply(status, json::Value{{"msg", std::move(text)}});
}

Response macro_answer(const std::expected<json::Value, machine::macros::Refusal>& result) {
  if (result) return json_value_reply(200, *result);
  return json_value_reply(macro_status(result.error().kind), result.error().body());
}

// Malformed JSON is not reported as such. The store sees an object without fields and refuses it
// for whatever it requires, so "not json" sent for a setting is answered with the message about
// the missing "value" field.
json::Value body_object(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return std::move(*parsed);
}

// With file=a in the query, the bodies {"file":"b"}, {"file":""} and {"file":5} give "b", "a" and
// "a". If the query repeats a name, its first occurrence wins.
std::string field(const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                  const std::string& name) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find(name);
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

Response machine_settings(const Stores& stores) { return json_value_reply(200, stores.settings.fetch()); }

Response put_machine_setting(const Stores& stores, const Request& request) {
  const std::string key(request.param("key"));
  auto updated = stores.settings.update(key, body_object(request.body));
  // Returning before send() keeps refused changes from the machine service, which must only hear
  // of settings that were saved.
  if (!updated) return json_value_reply(settings_status(updated.error().kind), updated.error().body());
  json::Value saved = json::Value::object();
  saved["key"] = updated->first;
  saved["value"] = updated->second;
  // The service receives the key together with the value the store returned, while the client is
  // told only the key.
  send(stores, service::input::MachineSettingSaved{std::move(saved)});
  return json_value_reply(200, json::Value{{"key", key}});
}

Response tool_settings(const Stores& stores) {
  auto tool = stores.tool.get();
  // Settings that were never stored are answered with 200 and no body at all, so a client must not
  // expect JSON here.
  if (!tool) return ::http::empty_reply(200);
  return json_value_reply(200, *tool);
}

Response set_tool_settings(const Stores& stores, const Request& request) {
  auto set = stores.tool.set(body_object(request.body));
  if (!set) {
    // Only a failed save is the server's fault and gives 500; the other refusals are blamed on the
    // request and give 400 with the store's own text.
    if (set.error().kind != machine::tool::Refusal::Kind::not_saved) return msg_reply(400, set.error().text);
    return msg_reply(500, "Cannot save the tool settings: " + set.error().text);
  }
  send(stores, service::input::ToolSettingsChanged{});
  return json_value_reply(200, json::Value{{"err", false}});
}

// The list is a plain value that converts to a successful result, so macro_answer gives it status
// 200.
Response list_macros(const Stores& stores) { return macro_answer(stores.macros.list()); }

Response create_macro(const Stores& stores, const Request& request) {
  return macro_answer(done(stores.macros.create(body_object(request.body))));
}

Response read_macro(const Stores& stores, const Request& request) {
  return macro_answer(stores.macros.read(request.param("id")));
}

Response update_macro(const Stores& stores, const Request& request) {
  return macro_answer(done(stores.macros.update(request.param("id"), body_object(request.body))));
}

Response delete_macro(const Stores& stores, const Request& request) {
  return macro_answer(done(stores.macros.remove(request.param("id"))));
}

Response watch_status(const Stores& stores) {
  return json_value_reply(200, json::Value{{"configured", stores.watch.configured()}});
}

Response watch_files(const Stores& stores, const Request& request) {
  auto query = query_of(request);
  if (!query) return std::move(query.error());
  return json_value_reply(200, stores.watch.files(field(*query, request.body, "path")));
}

Response watch_file(const Stores& stores, const Request& request) {
  auto query = query_of(request);
  if (!query) return std::move(query.error());
  auto file = stores.watch.open(field(*query, request.body, "file"));
  if (!file) {
    // An unreadable file exists but failed on the server side, hence 500. The other failures to
    // open answer 404, with the reason in the text.
    const int status = file.error().kind == watch::OpenFailure::Kind::unreadable ? 500 : 404;
    return msg_reply(status, std::string(file.error().text()));
  }
  // The size is taken once from the opened file and serves as both the announced length and the
  // limit of the body. Asking twice could give two different numbers if the file is being written.
  auto size = file->size();
  if (!size) return msg_reply(500, "Failed reading file");
  return bytes_response(std::make_shared<WatchedFileBody>(std::move(*file), *size), *size);
}

::http::Router router(std::shared_ptr<const Stores> stores) {
  using Awaitable = boost::asio::awaitable<Response>;
  ::http::Router table;
  const ::http::RouteOptions token{::http::Access::token};
  // The helper's own references end with router(), but the stored lambda copies the shared pointer
  // and the handler, so the table can be used after this function returns.
  auto plain = [&](std::string_view method, std::string_view path, Response (*handler)(const Stores&)) {
    table.route(method, path, [stores, handler](Request) -> Awaitable { co_return handler(*stores); }, token);
  };
  // The request is a by-value parameter and so lives in the coroutine frame. The captures live in
  // the closure, which must therefore outlive the awaitable it returns.
  auto with = [&](std::string_view method, std::string_view path,
                  Response (*handler)(const Stores&, const Request&)) {
    table.route(method, path, [stores, handler](Request r) -> Awaitable { co_return handler(*stores, r); }, token);
  };
  plain("GET", "/api/machine/settings", machine_settings);
  with("PUT", "/api/machine/settings/{key}", put_machine_setting);
  plain("GET", "/api/tool", tool_settings);
  with("POST", "/api/tool", set_tool_settings);
  plain("GET", "/api/macros", list_macros);
  with("POST", "/api/macros", create_macro);
  with("GET", "/api/macros/{id}", read_macro);
  with("PUT", "/api/macros/{id}", update_macro);
  with("DELETE", "/api/macros/{id}", delete_macro);
  plain("GET", "/api/watch/status", watch_status);
  // Both methods work because field() accepts the path or file name from a JSON body as well as
  // from the query.
  for (const char* method : {"GET", "POST"}) {
    with(method, "/api/watch/files", watch_files);
    with(method, "/api/watch/file", watch_file);
  }

  ::http::RouteOptions streamed = token;
  // Set on a copy of the token options, so the upload route still requires the token and the other
  // routes stay unstreamed.
  streamed.streamed = true;
  table.route("POST", "/api/job",
              [stores](Request r) -> Awaitable { co_return co_await upload_job(stores->upload, std::move(r)); },
              streamed);
  // The request can be passed by reference across the co_await because this lambda's frame holds
  // it until the answer is ready.
  table.route("GET", "/api/gcode/{sha256}",
              [stores](Request r) -> Awaitable { co_return co_await gcode_download(stores->jobs, r); }, token);
  table.route("GET", "/api/surface-maps/{sha256}",
              [stores](Request r) -> Awaitable { co_return co_await surface_map(stores->jobs, r); }, token);
  table.route("GET", "/api/jobs", [stores](Request) -> Awaitable {
        // Without a history store the answer is a complete, empty list rather than an error, so
        // clients need no special case.
        if (!stores->jobs.history) co_return ::http::json_reply(200, R"({"complete":true,"jobs":[],"total":0})");
        co_return json_value_reply(200, jobs_reply(*stores->jobs.history));
      }, token);
  table.route("GET", "/api/jobs/{id}/program",
              [stores](Request r) -> Awaitable { co_return co_await job_program(stores->jobs, r); }, token);
  // This route and the next share one function; the Made value selects which of the two files of a
  // job revision is served.
  table.route("GET", "/api/job/{id}/{revision}/product", [stores](Request r) -> Awaitable {
        co_return co_await made_download(stores->jobs, r, Made::product);
      }, token);
  table.route("GET", "/api/job/{id}/{revision}/provenance", [stores](Request r) -> Awaitable {
        co_return co_await made_download(stores->jobs, r, Made::provenance);
      }, token);
  return table;
}

}  // namespace native::http
