/*
 * Exercises opening, reading, writing and line control of serial ports without hardware. The
 * SerialPair tests start socat for a fresh pair of pseudo-terminals, open one or both ends, split
 * them and compare what arrives with what was sent. Opening failures are checked with a missing
 * path and a plain file. The timing and order of DTR and RTS changes are checked apart from any
 * device, through a LineControl that writes its calls down as text.
 */
#include "cnc-controller/transport/serial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cnc-controller/transport/child_process_for_tests.hpp"

namespace cnc_controller::transport::serial {
namespace {

using test_support::ChildProcess;
using test_support::eventually;

// Two pseudo-terminals joined by socat: what is written to one end is read
// from the other, as over a null-modem cable.
class SerialPair : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::temp_folder("serial-pair");
    a_ = (dir_ / "a").string();
    b_ = (dir_ / "b").string();
    // Raw mode without echo keeps the terminal layer from changing bytes or sending them back, so
    // a difference seen by a test comes from the port code.
    socat_ = ChildProcess({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
    ASSERT_TRUE(socat_.started());
    // A started process has not necessarily made its links yet; opening an end before both exist
    // would fail at random.
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(a_) && std::filesystem::exists(b_);
    }));
  }
  // Runs even when SetUp failed part-way. The process is stopped first because its links live in
  // the folder being removed.
  void TearDown() override {
    socat_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Returns empty halves when the open fails, since ASSERT macros cannot be used in a function
  // that returns a value; callers check the pointers before use. The port object dies on return,
  // so the halves have to work without it.
  static Halves open_split(const SerialOptions& o) {
    auto port = Serial::open(o);
    EXPECT_TRUE(port) << port.error().message;
    if (!port) return {};
    auto halves = (*port)->split();
    EXPECT_TRUE(halves);
    return std::move(*halves);
  }

  // Reads until `count` bytes arrived, `chunk` bytes per read at most, retrying
  // time-outs; gives up after 100 time-outs in a row.
  static std::string read_exactly(Reader& r, std::size_t count, std::size_t chunk = 4096) {
    std::string got;
    int idle = 0;
    std::vector<char> buf(chunk);
    while (got.size() < count && idle < 100) {
      // Never asks for more than is still due, so bytes after `count` stay in the port for the
      // next call. With 12 bytes due and a chunk of 4096, the first read asks for 12.
      auto n = r.read(std::span<char>(buf.data(), std::min(chunk, count - got.size())));
      if (!n) {
        // An error that is not retryable fails the test but still counts as an idle round, so the
        // loop stays bounded.
        EXPECT_TRUE(n.error().retryable()) << n.error().message;
        ++idle;
        continue;
      }
      // The stream ended: the short text is returned and the caller's comparison shows what is
      // missing.
      if (*n == 0) break;
      idle = 0;
      got.append(buf.data(), *n);
    }
    return got;
  }

  std::filesystem::path dir_;
  std::string a_, b_;
  ChildProcess socat_;
};

// The rate is read back from the open port, which shows that 250000 was really set and not rounded
// to a more common one.
TEST_F(SerialPair, BytesCrossBothWaysAtAnOddBaudRate) {
  auto host = Serial::open({.path = a_, .baud_rate = 250000});
  ASSERT_TRUE(host) << host.error().message;
  auto rate = (*host)->baud_rate();
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate, 250000u);
  auto h = (*host)->split();
  ASSERT_TRUE(h);
  Halves m = open_split({.path = b_, .baud_rate = 115200});
  ASSERT_TRUE(m.reader && m.writer);

  const std::string line = "G1 X10 F600\n";
  ASSERT_TRUE(h->writer->write_all(line));
  ASSERT_TRUE(h->writer->flush());
  EXPECT_EQ(read_exactly(*m.reader, line.size()), line);

  // Every byte value passes unchanged: no CR/LF mapping, no flow-control bytes
  // eaten, realtime bytes above 0x7F kept.
  std::string all;
  // The counter is an int because a char cannot reach 256, and the loop would not end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  ASSERT_TRUE(m.writer->write_all(all));
  // A chunk of 1 turns this into 256 single-byte reads, so the bytes of one write must also
  // survive being fetched piece by piece.
  EXPECT_EQ(read_exactly(*h->reader, all.size(), 1), all);
}

TEST_F(SerialPair, ABaudRateOfZeroIsPassedOn) {
  // Pseudo-terminals (the paths a terminal program or the simulator's tool
  // gives) take rate 0; bytes still pass.
  auto port = Serial::open({.path = a_, .baud_rate = 0});
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_EQ(*(*port)->baud_rate(), 0u);
  auto h = (*port)->split();
  Halves m = open_split({.path = b_});
  ASSERT_TRUE(h->writer->write_all("?"));
  EXPECT_EQ(read_exactly(*m.reader, 1), "?");
}

TEST_F(SerialPair, AQuietPortTimesOutInsteadOfEnding) {
  Halves h = open_split({.path = a_});
  ASSERT_TRUE(h.reader);
  char buf[16];
  // Nothing is written to the other end, so only the port's own time-out can finish this read. A
  // result of 0 would look like the end of the stream.
  auto n = h.reader->read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::TimedOut);
}

TEST_F(SerialPair, ALineThatCannotBeSetClosesThePortWithItsError) {
  // A pseudo-terminal has no modem lines: setting DTR fails.
  auto port = Serial::open({.path = a_, .dtr = true});
  ASSERT_FALSE(port);
  EXPECT_THAT(port.error().message, ::testing::HasSubstr("DTR"));
  EXPECT_THAT(port.error().message, ::testing::HasSubstr(a_));
  // The failed open left the device free for the next one.
  EXPECT_TRUE(Serial::open({.path = a_}));
}

// The two cases fail at different stages: the missing path cannot be opened at all, while the
// plain file exists but does not accept terminal settings. Both messages must start with the path.
TEST(SerialOpen, FailuresNameThePath) {
  auto dir = test_support::temp_folder("serial-open");
  const std::string plain = (dir / "plain").string();
  std::ofstream(plain) << "x";
  struct Case {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {(dir / "missing").string(), ErrorKind::NotFound},
      {plain, ErrorKind::Other},  // not a terminal
  };
  for (const auto& c : cases) {
    auto port = Serial::open({.path = c.path});
    ASSERT_FALSE(port) << c.path;
    EXPECT_EQ(port.error().kind, c.kind) << c.path << ": " << port.error().message;
    EXPECT_THAT(port.error().message, ::testing::StartsWith(c.path));
  }
  std::filesystem::remove_all(dir);
}

// Records what the open sequence does with the lines.
class RecordingLines : public LineControl {
 public:
  explicit RecordingLines(bool fail_dtr = false) : fail_dtr_(fail_dtr) {}
  IoResult<void> set_dtr(bool level) override {
    // Recorded before the failure is returned, so a failing call shows up in `steps` too.
    steps.push_back(level ? "dtr on" : "dtr off");
    if (fail_dtr_) return io_fail(ErrorKind::Other, "cannot set DTR");
    return {};
  }
  IoResult<void> set_rts(bool level) override {
    steps.push_back(level ? "rts on" : "rts off");
    return {};
  }
  // Notes the wait instead of sleeping, which lets the tests check durations without spending
  // them.
  void pause(std::chrono::milliseconds d) override { steps.push_back("wait " + std::to_string(d.count())); }
  std::vector<std::string> steps;

 private:
  bool fail_dtr_;
};

// With both levels given, DTR changes before RTS and one pair of waits encloses both. With
// neither, the lines are left alone and no time is lost.
TEST(LineLevels, WaitsAroundTheLineChangesOnlyWhenALevelIsGiven) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<bool> dtr, rts;
    V steps;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {true, std::nullopt, {"wait 100", "dtr on", "wait 100"}},
      {std::nullopt, false, {"wait 100", "rts off", "wait 100"}},
      {false, true, {"wait 100", "dtr off", "rts on", "wait 100"}},
  };
  for (const auto& c : cases) {
    RecordingLines lines;
    EXPECT_TRUE(apply_line_levels(lines, c.dtr, c.rts));
    EXPECT_EQ(lines.steps, c.steps);
  }
  // A DTR failure ends the sequence at once: RTS is not touched, the closing wait is dropped and
  // the error comes back unchanged.
  RecordingLines failing(true);
  auto r = apply_line_levels(failing, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot set DTR");
  EXPECT_EQ(failing.steps, (V{"wait 100", "dtr on"}));
}

}  // namespace
}  // namespace cnc_controller::transport::serial
