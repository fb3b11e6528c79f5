#pragma once
// POST /api/job: an app hands the server a program to run. The body streams
// through a body channel into the program store, which keeps it under its
// SHA-256 only when it arrives unchanged; the stored program then goes to the
// machine service, which makes it the served job and names it in the reply.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.hpp"
#include "server/native/service/served.hpp"
#include "server/native/service/served_job.hpp"
#include "server/programs/store.hpp"

namespace native::service {
class Machine;
}

namespace native::http {

using ::http::Request;
using ::http::Response;

// A stored program as the machine service holds it: the program store's pin
// inside keeps the files on disk for as long as any holder keeps this.
using native::service::HeldProgram;
using native::service::held;

struct UploadStores {
  std::shared_ptr<programs::ProgramStore> programs;
  // The machine service; none in a server without one (503).
  std::shared_ptr<const native::service::Machine> machine;
};

// A program store refusal as a reply: 400, 413, 422 or 500 with its sentence.
Response store_refusal(const programs::StoreError& error);

// The handler. The request's body must be the streamed one.
boost::asio::awaitable<Response> upload_job(const UploadStores& stores, Request request);

}  // namespace native::http
