#pragma once
// The routes through which apps read programs and job data back: a stored
// program the machine service serves, the product and provenance of one
// revision of the served job (made again while they are sent), the job
// history and the programs of past runs. Program bodies are streamed, never
// held whole; blocking work runs on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "job-library/schema.hpp"
#include "json/fwd.hpp"
#include "server/history/store.hpp"
#include "server/http/message.hpp"
#include "server/http/router.hpp"
#include "server/job/recipe_input.hpp"
#include "server/native/service/served.hpp"

namespace native::http {

using ::http::BodySource;
using ::http::Request;
using ::http::Response;

// One revision of the served job: its product record and what makes its
// program and provenance again.
struct JobRevision {
  std::optional<job_library::schema::Product> product;
  job::RecipeInput input;
};

struct JobRouteStores {
  std::shared_ptr<history::HistoryStore> history;
  // A snapshot of what the machine service serves now.
  std::function<native::service::Served()> served;
  // The served job's revision by job id and number; none when the id is not
  // the served job's or the revision is not kept.
  std::function<std::optional<JobRevision>(const native::service::Served&, std::string_view id,
                                           std::uint64_t revision)>
      revision;
};

// The served job's revision: the served job's own document for its current
// revision, an older one only when the job store keeps it; none for another
// job's id or a revision that is not kept.
std::optional<JobRevision> served_revision(const native::service::Served& served, std::string_view id,
                                           std::uint64_t revision);

// The reply of GET /api/jobs.
json::Value jobs_reply(history::HistoryStore& history);
// One history record as the apps see it.
json::Value record_view(const history::JobRecord& record);

// Reads a revision text: an optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> revision_number(std::string_view text);
// A revision ready to be made again, or the refusal (404, 409).
std::expected<JobRevision, Response> ready_revision(const JobRouteStores& stores, std::string_view id,
                                                    std::string_view revision);

// 200 "application/octet-stream" with the body and its length.
Response bytes_response(std::shared_ptr<BodySource> body, std::uint64_t length);
// A held program streamed from its file in 64 KiB steps, with its ETag.
boost::asio::awaitable<Response> program_reply(native::service::Pin program);

enum class Made { product, provenance };
// Starts the production of a ready revision's program or provenance on the
// blocking pool and gives the body that reads it as it is made.
std::shared_ptr<BodySource> made_as_sent(job::RecipeInput input, Made what);

boost::asio::awaitable<Response> gcode_download(const JobRouteStores& stores, const Request& request);
boost::asio::awaitable<Response> made_download(const JobRouteStores& stores, const Request& request, Made what);
boost::asio::awaitable<Response> job_program(const JobRouteStores& stores, const Request& request);
// A surface map the served job's store keeps, as JSON; only while a job is served.
boost::asio::awaitable<Response> surface_map(const JobRouteStores& stores, const Request& request);

}  // namespace native::http
