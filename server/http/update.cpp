/*
 * Maps HTTP requests onto one updater shared through the application state, and turns its answers
 * into JSON replies. Each handler in the route table captures that state, then passes the updater
 * and, where needed, the request to a helper above. Input that cannot be read gives 400, a refused
 * install 409 and an accepted one 202. Helpers that wait take the updater as a shared pointer,
 * which keeps it alive while they are suspended.
 */
#include "server/http/update.hpp"

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/update/updater.hpp"

namespace http::update {

namespace update_routes_detail {

namespace asio = boost::asio;

Response status_reply(const ::update::updater::Updater& updater) {
  return json_reply(200, json::to_compact(updater.status()));
}

Response update_error(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return json_reply(400, std::move(out));
}

// Reading the body and applying the change can each fail, and both give 400 with the error's text.
// On success the reply is the status the change itself returned, not a second query.
Response change_settings(::update::updater::Updater& updater, const Request& request) {
  auto change = ::update::settings::read_settings_change(request.body);
  if (!change) return update_error(change.error().text());
  auto status = updater.change_settings(*change);
  if (!status) return update_error(status.error());
  return json_reply(200, json::to_compact(*status));
}

asio::awaitable<Response> check(std::shared_ptr<::update::updater::Updater> updater) {
  // Another check, a download or an install holds the permit: no check now,
  // the answer is the current status.
  if (auto permit = updater->try_permit()) {
    // The permit moves into the check, so this handler no longer holds it. The check's result is
    // not read: the reply is the status afterwards, still with 200.
    auto checking = ::update::updater::Updater::check_with(updater, std::move(*permit), true);
    co_await std::move(checking);
  }
  co_return status_reply(*updater);
}

Response refusal_reply(const ::update::updater::Refusal& refusal, const ::update::updater::Updater& updater) {
  json::Value body{{"error", refusal.code()}, {"reason", refusal.message()}, {"update", updater.status()}};
  return json_reply(409, json::to_compact(body));
}

// `request` is a reference used by a coroutine, so the caller must keep it alive until the await
// ends; the route's handler does so with its own copy.
asio::awaitable<Response> install(std::shared_ptr<::update::updater::Updater> updater, const Request& request) {
  bool acknowledged = false;
  if (!request.body.empty()) {
    auto asked = ::update::settings::read_install_request(request.body);
    if (!asked) co_return update_error(asked.error().text());
    // One matching code is enough and other codes are ignored: ["x", "recent-manual-activity"]
    // gives true, ["x"] false. An empty body also leaves it false.
    for (const auto& code : asked->acknowledge) acknowledged = acknowledged || code == "recent-manual-activity";
  }
  auto requesting = ::update::updater::Updater::request_install(updater, acknowledged);
  auto started = co_await std::move(requesting);
  if (!started) co_return refusal_reply(started.error(), *updater);
  co_return json_reply(202, json::to_compact(updater->status()));
}

asio::awaitable<Response> local(std::shared_ptr<::update::updater::Updater> updater, const Request& request) {
  // A device token does not help: only a process on this computer asks.
  if (!request.peer.is_loopback()) co_return unauthorized();
  auto asking = ::update::updater::Updater::local(updater);
  auto answer = co_await std::move(asking);
  // Stays null without a blocker, so both keys are present in every answer.
  json::Value blocker = nullptr;
  if (answer.blocker) {
    blocker = json::Value{{"code", std::string(::update::gate::code(*answer.blocker))},
                          {"message", std::string(::update::gate::message(*answer.blocker))}};
  }
  json::Value body{{"blocker", blocker},
                   {"handover", answer.handover ? json::Value(*answer.handover) : json::Value(nullptr)}};
  co_return json_reply(200, json::to_compact(body));
}

}  // namespace update_routes_detail

Router routes(std::shared_ptr<const AppState> state) {
  using namespace update_routes_detail;
  const RouteOptions token{Access::token};
  Router group;
  group.route("GET", "", [state](Request) -> asio::awaitable<Response> { co_return status_reply(*state->updater); }, token);
  group.route("PUT", "/settings", [state](Request r) -> asio::awaitable<Response> {
    co_return change_settings(*state->updater, r);
  }, token);
  group.route("POST", "/check", [state](Request) -> asio::awaitable<Response> {
    auto checking = check(state->updater);
    co_return co_await std::move(checking);
  }, token);
  group.route("POST", "/install", [state](Request r) -> asio::awaitable<Response> {
    auto installing = install(state->updater, r);
    co_return co_await std::move(installing);
  }, token);
  // Passes no token option, so the loopback test in `local` must stay ahead of its updater call.
  group.route("GET", "/local", [state](Request r) -> asio::awaitable<Response> {
    auto asking = local(state->updater, r);
    co_return co_await std::move(asking);
  });
  return group;
}

}  // namespace http::update
