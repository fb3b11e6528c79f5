#pragma once
// Test helper: the native route table (uploads and job downloads among its
// routes) behind a token check, on a free loopback port, in a scratch folder
// of its own with a program store; curl asks it over HTTP/1.1 or HTTP/2, the
// parameter of the tests.

#include <openssl/sha.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/native/job_routes.hpp"
#include "server/http/test_server.hpp"
#include "server/native/upload.hpp"
#include "server/native/http.hpp"

namespace native::http::testing {

// The helpers of the HTTP tests (a served route table, curl) are used as they are.
using namespace ::http::testing;
using ::http::Authenticated;
using ::http::Headers;
using ::http::Router;
using ::http::TokenCheck;

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

inline std::string upper_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One header of the head curl wrote with -D, its name in any case; "(none)"
// when the head lacks it.
inline std::string header_in(const std::filesystem::path& head_file, std::string_view name) {
  std::ifstream in(head_file, std::ios::binary);
  std::string head((std::istreambuf_iterator<char>(in)), {});
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key(name);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find(key + ": ");
  if (at == std::string::npos) return "(none)";
  auto start = at + key.size() + 2;
  return head.substr(start, head.find('\r', start) - start);
}

// The parameter: true for HTTP/2.
class Routes : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr const char* kToken = "good";

  void SetUp() override {
    static int made = 0;
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("routes-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    runtime_ = rt::testing::make_runtime({.workers = 2});
    ASSERT_TRUE(runtime_);
    programs_ = programs::ProgramStore::open(dir_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Serves the native routes with this machine service and these job
  // stores; the device of the token "good" is "Tablet".
  void serve(std::shared_ptr<const native::service::Machine> machine, JobRouteStores jobs) {
    auto config = machine::store::ConfigStore::in_directory(dir_, std::nullopt);
    ASSERT_TRUE(config);
    auto stores = std::make_shared<native::http::Stores>(native::http::Stores{
        machine::settings::MachineSettings(*config), machine::tool::ToolSettings(*config),
        machine::macros::Macros(*config, [] { return std::int64_t{1}; }), machine, watch_,
        UploadStores{programs_, machine}, std::move(jobs)});
    TokenCheck check = [](const Headers& h) -> std::optional<Authenticated> {
      if (h.get("Authorization") != std::string("Bearer ") + kToken) return std::nullopt;
      Authenticated a;
      a.device.device_id = "d1";
      a.device.device_name = "Tablet";
      return a;
    };
    auto table = std::make_shared<Router>(check);
    table->merge(native::http::router(stores));
    server_.emplace(*runtime_, table);
  }

  // curl over the version of the test, with the token unless told not to;
  // `args` come before the URL of `path`.
  CurlResult ask(std::string_view path, const std::string& args = "", bool with_token = true,
                 const std::string& input = "") const {
    return curl(std::string(version_flag(GetParam())) + (with_token ? " -H 'Authorization: Bearer good' " : " ") +
                    args + " '" + server_->url(path) + "'",
                input);
  }

  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::filesystem::path dir_;
  // The watch folder the routes serve (none unless a test sets one first).
  native::watch::WatchFolder watch_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<programs::ProgramStore> programs_;
  std::optional<Served> server_;
};

inline std::string version_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Http2" : "Http1"; }

}  // namespace native::http::testing
