#pragma once
// The native machine's routes for its stored configuration: the machine
// settings, the tool-change settings and the macros; and the watch folder's
// listing and files. They answer the same
// whatever the machine is doing; two kinds of change are passed on to the
// machine service without waiting for it.

#include <expected>
#include <memory>
#include <string>

#include "json/fwd.hpp"
#include "server/native/job_routes.hpp"
#include "server/http/router.hpp"
#include "server/native/upload.hpp"
#include "server/machine/macros.hpp"
#include "server/machine/settings.hpp"
#include "server/machine/tool.hpp"
#include "server/native/watch.hpp"

namespace native::service {
class Machine;
}

namespace native::http {

using ::http::Request;
using ::http::Response;

struct Stores {
  machine::settings::MachineSettings settings;
  machine::tool::ToolSettings tool;
  machine::macros::Macros macros;
  // The machine service; none in a server without one (nothing is sent).
  std::shared_ptr<const service::Machine> machine;
  // The folder the watch routes serve (none configured by default).
  watch::WatchFolder watch;
  // The program upload and the job, program and history downloads.
  UploadStores upload;
  JobRouteStores jobs;
};

// {"msg": text} with the status (500 when it is outside 100 to 999).
Response msg_reply(int status, std::string text);
// A macro operation's result: 200 with the value, or the refusal's body with
// its status (400 name or content missing, 404 not found, 500 not saved).
Response macro_answer(const std::expected<json::Value, machine::macros::Refusal>& result);
// A request body as an object: anything that is not a JSON object is {}.
json::Value body_object(std::string_view body);

// One text field of a request: the body's JSON member when it is a non-empty
// text, else the query parameter of that name (even empty), else "".
std::string field(const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                  const std::string& name);

Response machine_settings(const Stores& stores);
Response put_machine_setting(const Stores& stores, const Request& request);
Response tool_settings(const Stores& stores);
Response set_tool_settings(const Stores& stores, const Request& request);
Response list_macros(const Stores& stores);
Response create_macro(const Stores& stores, const Request& request);
Response read_macro(const Stores& stores, const Request& request);
Response update_macro(const Stores& stores, const Request& request);
Response delete_macro(const Stores& stores, const Request& request);
Response watch_status(const Stores& stores);
Response watch_files(const Stores& stores, const Request& request);
Response watch_file(const Stores& stores, const Request& request);

// The routes above behind the device-token check, with their full paths.
::http::Router router(std::shared_ptr<const Stores> stores);

}  // namespace native::http
