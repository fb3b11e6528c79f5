// The program upload over HTTP/1.1 and HTTP/2: the checks made before the
// body, the streamed store with its refusals, and the exchange with the
// machine service (a recording stand-in here).

#include "server/native/upload.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/job/analyse.hpp"
#include "server/native/test_routes.hpp"
#include "server/native/service/input.hpp"
#include "server/runtime/testing.hpp"

namespace native::http {
namespace {

namespace fs = std::filesystem;
namespace svc = native::service;
using testing::sha256_hex;

// What the machine service was asked, and its answer: a refusal for the port
// "elsewhere", else a new job.
struct Loads {
  std::mutex mutex;
  std::vector<std::string> seen;  // "port|name|context|device|sha256|bytes"
  std::vector<svc::Pin> held;      // the programs of the jobs made, kept as the hub keeps them
  // For each load: how the analysis that came with it compares with one of
  // the stored program ("same", "differs", "none").
  std::vector<std::string> early;
};

// The limits the stand-in estimates for.
job_library::estimate::Limits stand_in_limits() {
  job_library::estimate::Limits limits;
  limits.max_rate = {6000, 5000, 1000};
  limits.acceleration = {300, 250, 50};
  return limits;
}

std::string compare_early(const svc::input::LoadProgram& load) {
  if (!load.early) return "none";
  if (!(load.early->limits == stand_in_limits())) return "differs";
  auto pin = svc::pin_of(load.program);
  if (!pin) return "differs";
  auto own = job::work::analyse(programs::StoredProgram(pin), stand_in_limits());
  if (!own) return "differs";
  const auto& early = load.early->analysed;
  const bool same = early.analysis == own->analysis && early.lines == own->lines &&
                    early.sender_lines == own->sender_lines && early.refusal.has_value() == own->refusal.has_value() &&
                    early.estimate.totals == own->estimate.totals && early.estimate.marks == own->estimate.marks;
  return same ? "same" : "differs";
}

boost::asio::awaitable<void> machine_stand_in(rt::mpsc::Receiver<svc::Input> rx, std::shared_ptr<Loads> loads) {
  while (auto in = co_await rx.recv()) {
    if (auto* ask = std::get_if<svc::input::MachineLimits>(&*in)) {
      (void)ask->reply.send(stand_in_limits());
      continue;
    }
    auto* load = std::get_if<svc::input::LoadProgram>(&*in);
    if (!load) continue;
    {
      auto compared = compare_early(*load);
      std::lock_guard lock(loads->mutex);
      loads->early.push_back(std::move(compared));
    }
    std::string bytes;
    auto stream = load->program->open();
    if (stream) {
      char buf[4096];
      for (;;) {
        auto n = (*stream)->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        bytes.append(buf, *n);
      }
    }
    {
      std::lock_guard lock(loads->mutex);
      loads->seen.push_back(load->port + "|" + load->name + "|" + ::json::to_compact(load->extra) + "|" +
                            (load->device ? load->device->device_name : "") + "|" + load->program->sha256() + "|" +
                            bytes);
    }
    if (load->port == "elsewhere") {
      (void)load->reply.send(std::unexpected(svc::LoadRefusal{400, "Controller not found"}));
    } else {
      {
        std::lock_guard lock(loads->mutex);
        loads->held.push_back(load->program);
      }
      (void)load->reply.send(json::Value{{"id", "job-1"}, {"revision", 1}});
    }
  }
}

// Arrays nested `levels` deep, written for a query string.
std::string nested_query(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "%5B";
  for (std::size_t i = 0; i < levels; ++i) out += "%5D";
  return out;
}

class Upload : public testing::Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    auto [tx, rx] = rt::mpsc::unbounded_channel<svc::Input>();
    auto machine = std::make_shared<svc::Machine>(std::move(tx));
    stand_in_.emplace(runtime_->spawn(machine_stand_in(std::move(rx), loads_)));
    serve(machine, {});
  }

  // curl's output followed by " <status>".
  std::string post(const std::string& query, const std::string& body_args, const std::string& extra = "") {
    return ask("/api/job?" + query, extra + " -w ' %{http_code}' " + body_args).out;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(programs_->dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(loads_->mutex);
    return loads_->seen;
  }
  std::vector<std::string> early() {
    std::lock_guard lock(loads_->mutex);
    return loads_->early;
  }

  // Waits for the store to let go of what nothing holds.
  std::vector<std::string> settled() {
    (void)rt::testing::eventually([&] { return stored().empty(); });
    return stored();
  }

  std::shared_ptr<Loads> loads_ = std::make_shared<Loads>();
  std::optional<rt::JoinHandle<void>> stand_in_;
};

TEST_P(Upload, AProgramIsStoredUnchangedAndBecomesAJob) {
  std::string program;
  for (int i = 0; i < 20000; ++i) program += "G1 X" + std::to_string(i) + " Y1 F100\n";
  const auto hash = sha256_hex(program);
  auto path = write("part.nc", program);
  const std::string upper = testing::upper_case(hash);
  for (const std::string& body : {"--data-binary @" + path.string(), "-X POST -T - < " + path.string()}) {
    EXPECT_EQ(post("port=/dev/x&name=part.nc&sha256=" + upper + "&context=%7B%22a%22%3A1%7D", body),
              R"({"id":"job-1","revision":1} 200)");
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{hash + ".gcode"}));
  std::ifstream in(programs_->path(hash), std::ios::binary);
  std::string on_disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(on_disk, program);
  auto loads = seen();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], "/dev/x|part.nc|{\"a\":1}|Tablet|" + hash + "|" + program);
  // Each came with the analysis made as it arrived, the one its stored
  // program gives.
  EXPECT_EQ(early(), (std::vector<std::string>{"same", "same"}));
  // The deepest context a job document can hold and read back.
  EXPECT_EQ(post("port=/dev/x&sha256=" + hash + "&context=" + nested_query(::json::max_depth - 1),
                 "--data-binary @" + path.string()),
            R"({"id":"job-1","revision":1} 200)");
  EXPECT_EQ(seen().back().substr(0, 12), "/dev/x||[[[[");
  // A context that is no JSON is passed on as {}.
  EXPECT_EQ(post("port=/dev/x&sha256=" + hash + "&context=%7Bnope", "--data-binary @" + path.string()),
            R"({"id":"job-1","revision":1} 200)");
  EXPECT_EQ(seen().back().substr(0, 13), "/dev/x||{}|Ta");
}

TEST_P(Upload, RefusalsAndWhatTheyLeaveBehind) {
  const std::string program = "G0 X1\nG1 Y2 F10\n";
  const auto hash = sha256_hex(program);
  const auto other = sha256_hex("something else");
  auto path = write("p.nc", program);
  const std::string body = "--data-binary @" + path.string();
  struct Case {
    std::string query;
    std::string body;
    std::string extra;
    std::string answer;
    // The body sent does not add up to the announced length: over HTTP/2
    // such a request is malformed, and the stream is reset as a protocol
    // error once the body ends, whether the answer went out first or not.
    bool lying_length = false;
  };
  const Case cases[] = {
      {"sha256=bad", body, "", R"({"msg":"No port specified"} 400)"},
      {"port=p", body, "", R"({"msg":"The program's sha256 is missing"} 400)"},
      {"port=p&sha256=" + hash.substr(1), body, "", R"({"msg":"The program's sha256 is missing"} 400)"},
      {"port=p&sha256=" + hash + "&port=q", body, "", R"({"msg":"The query string cannot be read."} 400)"},
      {"port=p&sha256=" + other, body, "",
       R"({"msg":"The program arrived changed: its sha256 is )" + hash + ", not " + other + R"("} 422)"},
      {"port=p&sha256=" + hash, "--data-binary ''", "", R"({"msg":"Empty G-code"} 400)"},
      // One byte past the limit is refused from the head: the 16 bytes sent
      // never complete the announced body, yet the answer comes.
      {"port=p&sha256=" + hash, body, "--max-time 10 -H 'Content-Length: 268435457'",
       R"({"msg":"The program is larger than 256 MB"} 413)", true},
      {"port=elsewhere&sha256=" + hash, body, "", R"({"msg":"Controller not found"} 400)"},
      // The job document holds the context one level down: this one could
      // be stored but never read back.
      {"port=p&sha256=" + hash + "&context=" + nested_query(::json::max_depth), body, "",
       R"({"msg":"The job context is nested too deeply to be kept"} 400)"},
  };
  for (const auto& c : cases) {
    if (GetParam() && c.lying_length) continue;
    EXPECT_EQ(post(c.query, c.body, c.extra), c.answer) << c.query;
  }
  // Only the refusal that came from the machine service stored the program,
  // and the pin it held is gone with the refusal.
  auto loads = seen();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].starts_with("elsewhere|"));
  EXPECT_EQ(early(), (std::vector<std::string>{"same"}));
  EXPECT_TRUE(settled().empty());
  // Without a token nothing is read (an early answer too).
  EXPECT_EQ(ask("/api/job?port=p&sha256=" + hash, "-w ' %{http_code}' " + body, false).out, "Unauthorized 401");
}

TEST_P(Upload, AnAbortedUploadStoresNothing) {
  const std::string query = "port=p&sha256=" + sha256_hex("G0 X1\nG0 X2\n");
  // The client gives up while the body is still coming.
  auto r = ask("/api/job?" + query, "--max-time 1 -X POST -T -", true, "(printf 'G0 X1\\n'; sleep 3)");
  EXPECT_NE(r.exit_code, 0);
  // The server learns of the abort when the connection or stream ends; give
  // the store's task time to end before the program exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(settled().empty());
  EXPECT_TRUE(seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, Upload, ::testing::Bool(), testing::version_name);

}  // namespace
}  // namespace native::http
