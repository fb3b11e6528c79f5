/*
 * Answers the downloads around the served job and the history: finished runs as JSON, stored
 * programs, the product and runs of a revision, and surface maps. A route first settles what is
 * asked for and answers with an error status while that is still possible; once a 200 has gone
 * out, a failure can only break off the body. Bodies come in two ways: a stored program is pulled
 * from its file chunk by chunk, while a product is made anew on a blocking thread and pushed
 * through a channel that the response reads. File reads and history lookups also run on the
 * blocking pool, so the coroutines do not hold up the event loop.
 */
#include "server/native/job_routes.hpp"

#include <thread>

#include "json/value.hpp"
#include "json/write.hpp"
#include "support/ascii.hpp"
#include "server/http/body_channel.hpp"
#include "server/native/upload.hpp"
#include "server/logging/logging.hpp"
#include "server/native/http.hpp"
#include "server/native/service/served_job.hpp"
#include "server/runtime/runtime.hpp"

namespace native::http {
using ::http::EmptyBody;
using ::http::kBodyChunk;
using ::http::Piece;
using ::http::reply;

using ::http::BodySource;
using ::http::Streamed;
using ::http::body_channel;
using ::http::channel_body;
namespace {

constexpr const char* kJobRoutesLog = "vantrel_core::native::http";
constexpr const char* kRevisionGone = "This revision of the job is no longer on the server.";

using native::http::msg_reply;

// Tab is the one control character let through; an empty value and bytes from 128 up pass too. The
// loop takes unsigned chars because a signed char would make those high bytes negative and so fail
// the test against 32.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Reads a held program in 64 KiB steps on the blocking pool; the body holds
// the program, so it stays on disk until the body ends.
class FileBody final : public BodySource {
 public:
  FileBody(native::service::Pin program, std::unique_ptr<cnc_controller::program::ByteStream> stream)
      : program_(std::move(program)), stream_(std::move(stream)) {}

  boost::asio::awaitable<Piece> next() override {
    // The step works on a bare pointer, so this body must outlive the read it awaits. Reads share
    // the stream's one position: ask for the next piece only after the last one has come back.
    auto* stream = stream_.get();
    auto step = [stream]() -> Piece {
      std::string chunk(kBodyChunk, '\0');
      for (;;) {
        auto n = stream->read(chunk.data(), chunk.size());
        // An interrupted read is tried again and not reported, as it says nothing about the file.
        if (!n && n.error().interrupted) continue;
        if (!n) return std::unexpected(n.error().error.chain());
        // No value ends the body normally, while the error above ends it as failed, so a broken
        // read is not taken for the end of the file.
        if (*n == 0) return std::nullopt;
        // A short read sends just what came: 1000 bytes read into a 64 KiB chunk give a piece of
        // 1000 bytes, without the zeros behind them.
        chunk.resize(*n);
        return chunk;
      }
    };
    co_return co_await rt::spawn_blocking(step);
  }

 private:
  native::service::Pin program_;
  std::unique_ptr<cnc_controller::program::ByteStream> stream_;
};

// The product and runs writers of a production, over a body channel.
class StreamedSink final : public job_library::produce::Sink {
 public:
  // Keeps a reference only: the channel writer has to outlive the sink.
  explicit StreamedSink(Streamed& out) : out_(out) {}
  support::Result<> write_all(std::string_view bytes) override {
    auto n = out_.write(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  support::Result<> flush() override { return out_.flush(); }

 private:
  Streamed& out_;
};

// Takes the product when only the runs are wanted, since a production writes its product in either
// case.
class Discard final : public job_library::produce::Sink {
 public:
  support::Result<> write_all(std::string_view) override { return {}; }
  support::Result<> flush() override { return {}; }
};

}  // namespace

// An absent optional value is written as null so that its key is still there; only the maps are
// left out altogether when there are none.
json::Value record_view(const history::JobRecord& r) {
  json::Value v = json::Value::object();
  v["alarm"] = r.alarm ? json::Value(*r.alarm) : json::Value(nullptr);
  v["durationMs"] = r.duration_ms;
  v["endedAt"] = r.ended_at;
  v["estimatedMs"] = r.estimated_ms ? json::Value(*r.estimated_ms) : json::Value(nullptr);
  v["id"] = r.id;
  v["machine"] = r.machine;
  if (!r.maps.empty()) v["maps"] = r.maps;
  v["name"] = r.name;
  v["outcome"] = std::string(history::outcome_text(r.outcome));
  v["pausedMs"] = r.paused_ms;
  v["port"] = r.port;
  v["programBytes"] = r.program_bytes;
  v["programHash"] = r.program_hash;
  v["programKept"] = r.program_kept;
  v["programLines"] = r.program_lines;
  if (r.source)
    v["source"] = json::Value{{"kept", r.source->kept}, {"sha256", r.source->sha256}};
  else
    v["source"] = nullptr;
  v["startLine"] = r.start_line;
  v["startedAt"] = r.started_at;
  v["stoppedLine"] = r.stopped_line ? json::Value(*r.stopped_line) : json::Value(nullptr);
  return v;
}

json::Value jobs_reply(history::HistoryStore& history) {
  auto records = history.list();
  json::Value jobs = json::Value::array();
  for (const auto& r : records) jobs.push_back(record_view(r));
  json::Value out = json::Value::object();
  // The whole history goes out in one answer, so the total equals the length of the list.
  out["complete"] = true;
  out["jobs"] = std::move(jobs);
  out["total"] = records.size();
  return out;
}

// Reads decimal digits after at most one plus sign: "+7" gives 7, while "", "+", "-1" and "7x"
// give nothing.
std::optional<std::uint64_t> revision_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap around silently. With
    // 1844674407370955161 read so far, a 5 still fits and gives the largest 64-bit value; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Finds a revision of the job being served, and of no other job. The current revision comes from
// the snapshot in memory, an older one from the job store if there is one.
std::optional<JobRevision> served_revision(const native::service::Served& served, std::string_view id,
                                           std::uint64_t revision) {
  if (!served.job || served.job->job.id != id) return std::nullopt;
  auto source = native::service::pin_of(served.source);
  if (!source) return std::nullopt;
  std::optional<job_library::schema::Job> job;
  if (served.job->job.revision == revision) job = served.job->job;
  else if (served.job->jobs) job = served.job->jobs->revision(id, revision);
  // Every revision of a job is made from the one source it was created with.
  if (!job || job->source.sha256 != source->hash()) return std::nullopt;
  // The source pin moves into the recipe input here, so the hash comparison has to come before.
  // The input then keeps the source for as long as a production reads it.
  return JobRevision{job->product, job::RecipeInput{job->source.analysis, job->recipe,
                                                    programs::StoredProgram(std::move(source)), served.job->jobs}};
}

std::expected<JobRevision, Response> ready_revision(const JobRouteStores& stores, std::string_view id,
                                                    std::string_view revision) {
  auto number = revision_number(revision);
  // A malformed number gets the same 404 as an unknown revision.
  if (!number || !stores.served || !stores.revision) return std::unexpected(msg_reply(404, kRevisionGone));
  auto snapshot = stores.served();
  auto found = stores.revision(snapshot, id, *number);
  if (!found) return std::unexpected(msg_reply(404, kRevisionGone));
  const auto& product = found->product;
  // Callers rely on this check: after it the product is present and can be dereferenced.
  if (!product || product->state != job_library::schema::ProductState::ready || product->engine != 1)
    return std::unexpected(msg_reply(409, "This revision of the job is not ready."));
  return std::move(*found);
}

Response bytes_response(std::shared_ptr<BodySource> body, std::uint64_t length) {
  Response r;
  r.status = 200;
  r.headers.add("Content-Type", "application/octet-stream");
  r.stream = std::move(body);
  r.length = length;
  return r;
}

// The program must not be null. It is opened before the response is built, so that a file that
// cannot be opened still gets a 500 instead of a broken body.
boost::asio::awaitable<Response> program_reply(native::service::Pin program) {
  auto source = program;
  auto opening = [source]() { return source->open(); };
  auto opened = co_await rt::spawn_blocking(std::move(opening));
  if (!opened) co_return msg_reply(500, "Cannot read the program: " + opened.error().chain());
  const std::uint64_t size = program->size();
  // The tag is the content hash in quotes, so it changes exactly when the bytes do.
  std::string etag = "\"" + program->sha256() + "\"";
  Response r = bytes_response(std::make_shared<FileBody>(program, std::move(*opened)), size);
  if (valid_header_value(etag)) r.headers.add("ETag", std::move(etag));
  co_return r;
}

// Returns the reading end at once, while the production runs on. The task owns the recipe input
// and the sending end, so neither depends on the request that started it.
std::shared_ptr<BodySource> made_as_sent(job::RecipeInput input, Made what) {
  auto channel = body_channel();
  auto task = [input = std::move(input), what, tx = std::move(channel.sender)]() mutable {
    Streamed out(std::move(tx));
    StreamedSink sink(out);
    Discard discard;
    // One production serves both downloads: the product goes out with no runs writer, or the runs
    // go out and the product is dropped.
    auto made = what == Made::product ? input.stream(sink, nullptr) : input.stream(discard, &sink);
    std::optional<job_library::error::JobError> failure;
    if (!made) {
      failure = std::move(made.error());
    } else if (auto flushed = out.flush(); !flushed) {
      failure = job_library::error::JobError("unreadable",
                                             "The program cannot be read: " + flushed.error().chain() + ".");
    }
    // The headers may be long gone by now, so the failure travels through the channel; otherwise a
    // cut-off product would look complete to the reader.
    if (failure) {
      LOG_WARN(kJobRoutesLog, "cannot finish sending the job's product: {}", failure->message());
      (void)out.fail(failure->message());
    }
  };
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("a production started outside a runtime");
  runtime->submit_blocking(std::move(task));
  return channel_body(std::move(channel.receiver));
}

boost::asio::awaitable<Response> gcode_download(const JobRouteStores& stores, const Request& request) {
  native::service::Pin program;
  // Lowercasing lets a hash written in capitals find its program.
  if (stores.served) program = stores.served().program(support::ascii_lowercase(request.param("sha256")));
  if (!program) co_return msg_reply(404, "This program is not the one loaded.");
  co_return co_await program_reply(std::move(program));
}

boost::asio::awaitable<Response> made_download(const JobRouteStores& stores, const Request& request, Made what) {
  auto ready = ready_revision(stores, request.param("id"), request.param("revision"));
  if (!ready) co_return std::move(ready.error());
  Response r;
  r.status = 200;
  if (what == Made::product) {
    const auto& product = *ready->product;
    r.headers.add("Content-Type", "application/octet-stream");
    // The product's size is known from its record before it is made. The runs have no recorded
    // size, so their response carries no length.
    r.length = product.size;
    if (product.checksum && valid_header_value(*product.checksum))
      r.headers.add("x-vantrel-checksum", *product.checksum);
    r.headers.add("x-vantrel-engine", std::to_string(product.engine));
  } else {
    r.headers.add("Content-Type", "application/json");
  }
  // HEAD gets the headers alone: no production is started for it.
  if (request.is_head()) {
    r.stream = std::make_shared<EmptyBody>();
    co_return r;
  }
  // Only the input is moved out; the headers above were already filled from the product.
  r.stream = made_as_sent(std::move(ready->input), what);
  co_return r;
}

boost::asio::awaitable<Response> job_program(const JobRouteStores& stores, const Request& request) {
  if (!stores.history) co_return msg_reply(404, "This job's program is no longer kept.");
  // The lookup holds its own share of the history store while it runs on another thread.
  auto history = stores.history;
  std::string id(request.param("id"));
  auto finding = [history, id]() { return history->program(id); };
  decltype(history->program(id)) found;
  // A lookup can fail by throwing or by returning an error, and both become a 500. A lookup that
  // succeeds but finds nothing is the 404 below.
  try {
    found = co_await rt::spawn_blocking(std::move(finding));
  } catch (const std::exception& e) {
    co_return msg_reply(500, std::string("Cannot read the job's program: ") + e.what());
  }
  if (!found) co_return msg_reply(500, "Cannot read the job's program: " + found.error().chain());
  if (!*found) co_return msg_reply(404, "This job's program is no longer kept.");
  co_return co_await program_reply(held(std::move((*found)->second)));
}

boost::asio::awaitable<Response> surface_map(const JobRouteStores& stores, const Request& request) {
  constexpr const char* gone = "This surface map is no longer on the server.";
  std::shared_ptr<const native::service::ServedJob> served;
  if (stores.served) served = stores.served().job;
  if (!served || !served->jobs) co_return msg_reply(404, gone);
  // The map is read and turned into bytes in one step on the pool, with the job store captured so
  // that it lasts through the read.
  auto reading = [jobs = served->jobs, name = support::ascii_lowercase(request.param("sha256"))]() -> std::optional<std::string> {
    auto map = jobs->map(name);
    if (!map) return std::nullopt;
    return map->to_bytes();
  };
  std::optional<std::string> bytes;
  try {
    bytes = co_await rt::spawn_blocking(std::move(reading));
  } catch (const std::exception&) {
    // A map that cannot be read is as good as missing.
  }
  if (!bytes) co_return msg_reply(404, gone);
  co_return reply(200, "application/json", std::move(*bytes));
}

}  // namespace native::http
