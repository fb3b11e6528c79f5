/*
 * Checks the simulated port through its two halves: what a read returns, how long it waits, and
 * how motion follows the clock. Most tests use a manual clock on which a wait returns at once and
 * moves time forward by its length, so seconds of motion cost no real time and waits can be
 * measured exactly. One test uses the system clock, because it needs a reader and a closing writer
 * on separate threads.
 */
#include "server/simulator/simulated.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace simulator {
namespace {

using namespace std::chrono;
using cnc_controller::transport::ErrorKind;
using cnc_controller::transport::Halves;

const std::string kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

// A fresh machine with its clock and both halves. The shared state is fetched before the split,
// since the split clears the pointer inside the transport.
struct Sim {
  explicit Sim(double scale = 1.0) : clock(std::make_shared<ManualClock>()) {
    auto t = Simulated::create(scale, clock);
    shared = t->shared();
    halves = std::move(*t->split());
  }
  // Reads until `text` has arrived (or 10000 reads found nothing more).
  std::string read_until(std::string_view text, std::size_t chunk = 4096) {
    std::string got;
    std::vector<char> buf(chunk);
    // Only consecutive time-outs count towards the limit in effect for a silent machine; each one
    // also moves the manual clock on by the wait asked for.
    for (int idle = 0; got.find(text) == std::string::npos && idle < 10000;) {
      auto n = halves.reader->read(buf);
      if (!n) {
        EXPECT_EQ(n.error().kind, ErrorKind::TimedOut);
        ++idle;
        continue;
      }
      EXPECT_GT(*n, 0u);
      got.append(buf.data(), *n);
    }
    return got;
  }
  void write(std::string_view text) { ASSERT_TRUE(halves.writer->write_all(text)); }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Shared> shared;
  Halves halves;
};

TEST(Simulated, FirstReadIsTheBannerThenAQuietReadTimesOutAfterItsWait) {
  Sim s;
  char buf[256];
  auto n = s.halves.reader->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), kBanner);
  EXPECT_EQ(s.clock->waited(), nanoseconds{0});  // output was there: no wait
  auto quiet = s.halves.reader->read(buf);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(s.clock->waited(), milliseconds{100});
}

TEST(Simulated, AStatusRequestIsAnsweredWithoutWaiting) {
  Sim s;
  s.read_until(kBanner);
  s.write("?");
  char buf[256];
  const auto before = s.clock->waited();
  auto n = s.halves.reader->read(buf);
  ASSERT_TRUE(n);
  // The positions and the WCO field are those start_controller sets, and its one-time flag makes
  // this first report say Home.
  EXPECT_EQ(std::string(buf, *n),
            "<Home|MPos:-560.000,-380.000,-60.000|FS:0,0|WCO:-560.000,-380.000,-70.000|Ov:100,100,100>\r\n");
  EXPECT_EQ(s.clock->waited(), before);
}

TEST(Simulated, TimeScaleShortensOrLengthensMotion) {
  // G1 X10 F600 needs one simulated second; M5 is answered when it has ended.
  struct Case {
    double scale;
    double real_seconds;
  } cases[] = {{1.0, 1.0}, {2.0, 0.5}, {0.5, 2.0}, {10.0, 0.1}};
  for (const auto& c : cases) {
    Sim s(c.scale);
    s.read_until(kBanner);
    s.write("G1 X10 F600\nM5\n");
    // The first ok belongs to the move, which is answered once queued; the second belongs to M5
    // and marks the end of motion. F600 is 10 mm/s, so 10 mm take one second, or 0.5 s of clock
    // time at scale 2.
    EXPECT_EQ(s.read_until("ok\r\n"), "ok\r\n");
    const auto start = s.clock->now();
    EXPECT_EQ(s.read_until("ok\r\n"), "ok\r\n");
    const double real = duration<double>(s.clock->now() - start).count();
    // The reader's waits end when the block should end (within a millisecond).
    EXPECT_GE(real, c.real_seconds - 1e-9) << c.scale;
    EXPECT_LT(real, c.real_seconds + 0.002) << c.scale;
  }
}

TEST(Simulated, ReadWaitsStayWithinOneAndOneHundredMilliseconds) {
  struct Case {
    std::string lines;
    nanoseconds wait;
  } cases[] = {
      {"G4 P100000\n", milliseconds{100}},       // a long dwell
      {"G4 P0.0000001\n", milliseconds{1}},      // a dwell shorter than a millisecond
      {"G1 X10 F600\n", milliseconds{100}},      // the move has a second to go
      {"G1 G91 X0.01 F600\n", milliseconds{1}},  // one millisecond of motion
      {"G1 G91 X0.5 F600\n", milliseconds{50}},
  };
  for (const auto& c : cases) {
    Sim s;
    s.read_until(kBanner);
    {
      // The line goes straight to the controller and its replies are thrown away, so the read
      // below finds no output and has to wait. For 0.5 mm at 10 mm/s that wait is 50 ms.
      std::lock_guard lock(s.shared->mutex);
      s.shared->state->controller.receive(c.lines);
      char sink[64];
      while (s.shared->state->controller.take_output(sink)) {
      }
    }
    const auto before = s.clock->waited();
    char buf[64];
    (void)s.halves.reader->read(buf);
    EXPECT_NEAR(duration<double>(s.clock->waited() - before).count(), duration<double>(c.wait).count(), 1e-6)
        << c.lines;
  }
}

TEST(Simulated, HoldingStopsTheClockOfTheMotion) {
  Sim s;
  s.read_until(kBanner);
  // Uses up the one-time Home report, so the later reports name the real motion state.
  s.write("?");
  s.read_until("<Home|");
  s.write("G1 X10 F600\n");
  s.read_until("ok\r\n");
  s.clock->advance(milliseconds{500});
  s.write("!");
  s.clock->advance(seconds{30});
  s.write("?");
  // Half a second at 10 mm/s covers 5 mm, from -560 to -555; the 30 seconds spent on hold add
  // nothing.
  EXPECT_THAT(s.read_until(">\r\n"), ::testing::HasSubstr("<Hold:0|MPos:-555.000,"));
  s.write("~");
  s.clock->advance(milliseconds{250});
  s.write("?");
  // A further 250 ms after the resume add 2.5 mm.
  EXPECT_THAT(s.read_until(">\r\n"), ::testing::HasSubstr("<Run|MPos:-552.500,"));
}

TEST(Simulated, ClosingTheWriterEndsTheStream) {
  Sim s;
  s.read_until(kBanner);
  s.write("$$\n");
  s.halves.writer.reset();
  char buf[16];
  // Output left unread is gone with the controller.
  for (int i = 0; i < 3; ++i) {
    auto n = s.halves.reader->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  // A second writer on the same shared state finds it already empty, which shows that closing is
  // permanent and not tied to one writer object.
  SimulatedWriter late(s.shared);
  const char q = '?';
  auto w = late.write(std::span<const char>(&q, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
}

TEST(Simulated, AWaitingReaderWakesWhenTheWriterCloses) {
  // Real clock: the reader blocks in its wait; closing must end it with 0.
  auto t = Simulated::create(1.0);
  auto halves = std::move(*t->split());
  char buf[64];
  ASSERT_TRUE(halves.reader->read(buf));  // the banner
  std::thread closer([&] { halves.writer.reset(); });
  std::optional<std::size_t> got;
  // The close may come before or during a wait, so time-outs are accepted along the way; 100 tries
  // of at most 100 ms bound the test to about ten seconds.
  for (int i = 0; i < 100 && !got; ++i) {
    auto n = halves.reader->read(buf);
    if (n) got = *n;
    else EXPECT_EQ(n.error().kind, ErrorKind::TimedOut);
  }
  // Joined before the fatal assertion, because returning with a joinable thread would end the
  // whole program.
  closer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(Simulated, SmallReadsLoseNothing) {
  Sim whole;
  whole.write("$$\n$#\n$G\n");
  const std::string expected = whole.read_until("[GC:");
  Sim s;
  s.write("$$\n$#\n$G\n");
  std::string got;
  char three[3];
  for (int i = 0; i < 10000 && got.size() < expected.size(); ++i) {
    auto n = s.halves.reader->read(three);
    if (n) got.append(three, *n);
  }
  // The last three-byte read may run up to two bytes past the expected text, so only the common
  // length is compared.
  EXPECT_EQ(got.substr(0, expected.size()), expected);
}

TEST(Simulated, ABadTimeScaleStopsTime) {
  for (double scale : {-1.0, std::nan(""), 0.0}) {
    Sim s(scale);
    s.read_until(kBanner);
    s.write("G1 X10 F600\n");
    s.read_until("ok\r\n");
    // At scale 1 this would be ample for a one-second move, so an unchanged X proves that time
    // stands still.
    s.clock->advance(seconds{100});
    s.write("?");
    EXPECT_THAT(s.read_until(">\r\n"), ::testing::HasSubstr("MPos:-560.000,")) << scale;
  }
}

}  // namespace
}  // namespace simulator
