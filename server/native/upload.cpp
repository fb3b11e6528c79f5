#include "server/native/upload.hpp"

#include <span>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/ascii.hpp"
#include "server/http/body_channel.hpp"
#include "server/job/arrival.hpp"
#include "server/logging/logging.hpp"
#include "server/native/http.hpp"
#include "server/native/service/input.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/task.hpp"

namespace native::http {
using ::http::Piece;
using ::http::parse_form;

using ::http::BodyItem;
using ::http::Chunks;
using ::http::body_channel;
using ::http::json_reply;
namespace {

constexpr const char* kUploadLog = "vantrel_core::native::http";

using StoreResult = std::expected<programs::PinRef, programs::StoreError>;

std::string_view value_of(const std::vector<std::pair<std::string, std::string>>& query, std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_pool(Job job) {
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The limits the machine service estimates for now; none without it.
boost::asio::awaitable<std::optional<job_library::estimate::Limits>> machine_limits(
    const native::service::Machine* machine) {
  if (!machine) co_return std::nullopt;
  auto [tx, rx] = rt::oneshot::channel<job_library::estimate::Limits>();
  native::service::input::MachineLimits ask{std::move(tx)};
  machine->send(std::move(ask));
  auto limits = co_await rx.recv();
  if (!limits) co_return std::nullopt;
  co_return *limits;
}

}  // namespace


Response store_refusal(const programs::StoreError& error) {
  using Kind = programs::StoreError::Kind;
  int status = 500;
  switch (error.kind) {
    case Kind::Empty: status = 400; break;
    case Kind::TooLarge: status = 413; break;
    case Kind::Changed: status = 422; break;
    case Kind::Io: status = 500; break;
  }
  return native::http::msg_reply(status, error.text());
}

boost::asio::awaitable<Response> upload_job(const UploadStores& stores, Request request) {
  auto query = parse_form(request.query);
  if (!query) co_return native::http::msg_reply(400, "The query string cannot be read.");
  const std::string port(value_of(*query, "port"));
  const std::string name(value_of(*query, "name"));
  const std::string sha256 = support::ascii_lowercase(value_of(*query, "sha256"));
  if (port.empty()) co_return native::http::msg_reply(400, "No port specified");
  if (!programs::is_hash(sha256)) co_return native::http::msg_reply(400, "The program's sha256 is missing");
  // Refused before a byte of the body is read.
  if (request.content_length && *request.content_length > programs::program_limit)
    co_return store_refusal(programs::StoreError::too_large(programs::program_limit));
  json::Value context = json::Value::object();
  if (auto text = value_of(*query, "context"); !text.empty()) {
    if (auto parsed = ::json::parse(text)) context = std::move(*parsed);
  }
  // The job document keeps the context one level down; deeper than the
  // reader takes, the job would be written but never come back.
  if (::json::depth(context) + 1 > ::json::max_depth)
    co_return native::http::msg_reply(400, "The job context is nested too deeply to be kept");

  // The program is analysed as it reaches the disk, for the limits the
  // machine service estimates for now; the machine service takes the
  // analysis when they are still its limits once the program is stored.
  auto limits = co_await machine_limits(stores.machine.get());
  std::optional<std::uint64_t> bound = programs::program_limit;
  if (request.content_length) bound = *request.content_length;
  auto arrival = std::make_shared<job::work::Arrival>(bound);
  std::optional<rt::JoinHandle<support::Result<job::work::Analysed>>> analysing;
  if (limits) {
    auto analyse = [arrival, limits = *limits]() { return job::work::analyse(*arrival, limits); };
    analysing = rt::spawn(on_pool(std::move(analyse)));
  }

  // The store reads on the blocking pool while this task forwards the body
  // frame by frame; the channel's 8 places hold the two to the same pace.
  auto channel = body_channel();
  auto job = [store = stores.programs, sha256, arrival, rx = std::move(channel.receiver)]() mutable -> StoreResult {
    Chunks chunks(std::move(rx));
    programs::ByteSource source = [&chunks](std::span<char> into) { return chunks.read(into); };
    auto stored = store->store_upload(source, sha256, arrival.get());
    arrival->finish(stored.has_value());
    return stored;
  };
  auto storing = rt::spawn(on_pool(std::move(job)));
  {
    auto sender = std::move(channel.sender);
    for (;;) {
      Piece piece = co_await request.stream->next();
      if (!piece) {
        BodyItem failure(std::unexpected("the upload was cut off: " + piece.error()));
        (void)co_await sender.send(std::move(failure));
        break;
      }
      if (!*piece) break;
      BodyItem chunk(std::move(**piece));
      auto sent = co_await sender.send(std::move(chunk));
      if (!sent) break;  // the store has finished reading
    }
  }
  auto joined = co_await storing.join();
  // A store that did not end (its job threw) keeps no program either.
  if (!joined) arrival->finish(false);
  StoreResult stored = joined ? std::move(*joined)
                              : StoreResult(std::unexpected(programs::StoreError::io_error(joined.error())));
  std::shared_ptr<job::work::Early> early;
  if (analysing) {
    auto analysed = co_await analysing->join();
    // An analysis that could not read the program is made again from the
    // stored file, which says why.
    if (stored && analysed && *analysed)
      early = std::make_shared<job::work::Early>(job::work::Early{*limits, std::move(**analysed)});
  }
  if (!stored) {
    LOG_WARN(kUploadLog, "refused the program {}: {}", name, stored.error().text());
    co_return store_refusal(stored.error());
  }

  if (!stores.machine) co_return native::http::msg_reply(503, "The machine service has stopped");
  auto [reply_tx, reply_rx] = rt::oneshot::channel<native::service::LoadReply>();
  native::service::input::LoadProgram load{port, name, std::nullopt, std::move(context), held(std::move(*stored)),
                                           std::move(reply_tx), std::move(early)};
  if (request.caller)
    load.device = native::service::Uploader{request.caller->device.device_id, request.caller->device.device_name};
  stores.machine->send(std::move(load));
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return native::http::msg_reply(503, "The machine service has stopped");
  if (!*answer) co_return native::http::msg_reply(static_cast<int>(answer->error().status), answer->error().message);
  co_return json_reply(200, ::json::to_compact(**answer));
}

}  // namespace native::http
