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
    auto checking = ::update::updater::Updater::check_with(updater, std::move(*permit), true);
    co_await std::move(checking);
  }
  co_return status_reply(*updater);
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
  return group;
}

}  // namespace http::update
