#include "server/job/arrival.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "server/logging/forked_child.hpp"

namespace job_arrival_test {

namespace fs = std::filesystem;
using job_library::estimate::Limits;

Limits fast_machine() {
  Limits fast;
  fast.max_rate = {8000, 8000, 3000};
  fast.acceleration = {400, 300, 100};
  return fast;
}

// Programs of more than the store's 64 KiB write buffer, so that the
// analysis catches up with the bytes written more than once.
std::vector<std::string> programs_to_upload() {
  std::string raster = "G21 G90 G1 F6000\n";
  for (int i = 0; i < 20000; ++i)
    raster += fmt::format("X{:.3f} Y{:.3f}\n", (i % 300) * 0.05, 0.01 * (i / 300) + 0.002 * ((i * 7) % 5));
  std::string mixed;
  for (int i = 0; i < 1500; ++i)
    mixed += fmt::format("G1 X{} Y{} F{}\r\n(pass {})\nG2 X{} Y0 R7\nM3 S100\nG4 P0.1\n\nG91 X0.5\nG90\n", i % 13,
                         i % 7, 300 + i, i, i % 11);
  std::string cr_only;
  for (int i = 0; i < 8000; ++i) cr_only += fmt::format("G0 X{} Z{}\r", i % 50, i % 3);
  return {
      raster,
      mixed,
      // Refused in the middle: the estimate stops at the refused line.
      raster + "G1 X200000\n" + raster,
      cr_only + "M30",
      std::string(90'000, '\n') + "(nothing)",
  };
}

void expect_same(const job::work::Analysed& a, const job::work::Analysed& b, const std::string& what) {
  EXPECT_EQ(a.analysis, b.analysis) << what;
  EXPECT_EQ(a.lines, b.lines) << what;
  EXPECT_EQ(a.sender_lines, b.sender_lines) << what;
  EXPECT_EQ(a.refusal.has_value(), b.refusal.has_value()) << what;
  if (a.refusal && b.refusal) {
    EXPECT_EQ(a.refusal->message(), b.refusal->message()) << what;
  }
  EXPECT_EQ(a.estimate.lines, b.estimate.lines) << what;
  EXPECT_EQ(a.estimate.spacing, b.estimate.spacing) << what;
  EXPECT_EQ(a.estimate.totals, b.estimate.totals) << what;
  EXPECT_EQ(a.estimate.marks, b.estimate.marks) << what;
}

// A body that comes in uneven bits, now and then after a pause, and that
// can break off after `fail_after` bytes.
programs::ByteSource trickle(const std::string& body, std::uint32_t seed,
                             std::size_t fail_after = std::string::npos) {
  auto at = std::make_shared<std::size_t>(0);
  auto random = std::make_shared<std::mt19937>(seed);
  return [&body, at, random, fail_after](std::span<char> into) -> support::Result<std::size_t> {
    if (*at >= fail_after) return support::fail("the client went away");
    if ((*random)() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds((*random)() % 2000));
    std::size_t n = std::min<std::size_t>({into.size(), body.size() - *at, 1 + (*random)() % 20'000});
    if (fail_after != std::string::npos) n = std::min(n, fail_after - *at);
    std::copy_n(body.data() + *at, n, into.data());
    *at += n;
    return n;
  };
}

class ArrivalTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("arrival");
    store_ = programs::ProgramStore::open(data_);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store_->dir())) out.push_back(e.path().filename().string());
    return out;
  }

  // Stores `body` through an arrival that an analysis follows on another
  // thread; the store's outcome and the analysis'.
  std::pair<std::expected<programs::PinRef, programs::StoreError>, support::Result<job::work::Analysed>> upload(
      const std::string& body, const std::string& declared, const Limits& limits,
      const job::work::AnalyseOptions& options, std::optional<std::uint64_t> bound, std::uint32_t seed,
      std::size_t fail_after = std::string::npos) {
    auto arrival = std::make_shared<job::work::Arrival>(bound);
    auto analysing = std::async(std::launch::async, [arrival, limits, options] {
      return job::work::analyse(*arrival, limits, options);
    });
    auto stored = store_->store_upload(trickle(body, seed, fail_after), declared, arrival.get());
    arrival->finish(stored.has_value());
    // However the upload ended, the analysis ends with it.
    EXPECT_EQ(analysing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return {std::move(stored), analysing.get()};
  }

  fs::path data_;
  std::shared_ptr<programs::ProgramStore> store_;
};

// An analysis that follows an upload onto the disk, in pieces or in one
// pass, gives what the analysis of the stored program gives, the estimate
// to the bit.
TEST_F(ArrivalTest, AnalysesTheUploadAsTheStoredProgram) {
  std::uint32_t seed = 1;
  for (const auto& body : programs_to_upload()) {
    auto kept = store_->store_text(body);
    ASSERT_TRUE(kept);
    const std::string hash = (*kept)->hash();
    for (const auto& limits : {Limits{}, fast_machine()}) {
      auto whole = job::work::analyse(programs::StoredProgram(*kept), limits, {.piece_bytes = 1u << 30, .helpers = 1});
      ASSERT_TRUE(whole) << whole.error().chain();
      struct Way {
        job::work::AnalyseOptions options;
        std::optional<std::uint64_t> bound;
      };
      const Way ways[] = {
          {{.piece_bytes = 1u << 30, .helpers = 1}, body.size()},
          {{.piece_bytes = 4000, .helpers = 3}, body.size()},
          {{.piece_bytes = 30000, .helpers = 2}, programs::program_limit},
          {{.piece_bytes = 4000, .helpers = 3}, std::nullopt},
      };
      for (const auto& way : ways) {
        auto [stored, analysed] = upload(body, hash, limits, way.options, way.bound, seed++);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(analysed) << analysed.error().chain();
        expect_same(*analysed, *whole, fmt::format("{} bytes, pieces of {}", body.size(), way.options.piece_bytes));
      }
    }
  }
}

// An upload the store gives up makes the analysis fail rather than wait, and
// leaves no file behind once the analysis is over.
TEST_F(ArrivalTest, AnUploadGivenUpEndsItsAnalysis) {
  const std::string body = programs_to_upload().front();
  // The program stored once before, and held: what is left at the end is it alone.
  auto kept = store_->store_text(body);
  ASSERT_TRUE(kept);
  const std::string hash = (*kept)->hash();
  const std::string other(64, 'a');
  struct Case {
    std::string what;
    std::string body;
    std::string declared;
    std::size_t fail_after;
  };
  const Case cases[] = {
      {"changed on the way", body, other, std::string::npos},
      {"cut off early", body, hash, 1000},
      {"cut off past a write", body, hash, 150'000},
      {"empty", "", hash, std::string::npos},
  };
  for (const auto& c : cases) {
    for (unsigned helpers : {1u, 3u}) {
      auto [stored, analysed] =
          upload(c.body, c.declared, {}, {.piece_bytes = 4000, .helpers = helpers}, c.body.size(), 7, c.fail_after);
      EXPECT_FALSE(stored) << c.what;
      EXPECT_FALSE(analysed) << c.what;
    }
  }
  EXPECT_EQ(files(), (std::vector<std::string>{hash + ".gcode"}));
}

// The machine service takes the analysis made while the program arrived
// only when it was made for the limits in force; it is not checked against
// the program (here it is another program's, to tell it apart).
TEST_F(ArrivalTest, AnEarlyAnalysisIsTakenOnlyForItsLimits) {
  auto bodies = programs_to_upload();
  auto program = store_->store_text(bodies[0]);
  auto other = store_->store_text(bodies[1]);
  ASSERT_TRUE(program && other);
  const programs::StoredProgram stored(*program);
  for (const auto& [made_for, asked_for] : {std::pair{Limits{}, Limits{}}, std::pair{Limits{}, fast_machine()},
                                            std::pair{fast_machine(), Limits{}}}) {
    auto others = job::work::analyse(programs::StoredProgram(*other), made_for);
    ASSERT_TRUE(others);
    auto own = job::work::analyse(stored, asked_for);
    ASSERT_TRUE(own);
    auto early = std::make_shared<job::work::Early>(job::work::Early{made_for, *others});
    auto taken = job::work::analyse(stored, asked_for, early);
    ASSERT_TRUE(taken) << taken.error().chain();
    expect_same(*taken, made_for == asked_for ? *others : *own, made_for == asked_for ? "taken" : "made again");
    // Without one, a new analysis.
    auto fresh = job::work::analyse(stored, asked_for, nullptr);
    ASSERT_TRUE(fresh);
    expect_same(*fresh, *own, "none");
  }
}

}  // namespace job_arrival_test
