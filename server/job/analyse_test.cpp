#include "server/job/analyse.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "cnc-controller/program.hpp"
#include "cnc-controller/sender.hpp"
#include "server/logging/forked_child.hpp"
#include "server/native/service/served_job.hpp"

namespace job_analyse_test {

namespace program = cnc_controller::program;

// A program source whose bytes can never be read: a load that reads it fails.
class Unreadable final : public program::ProgramSource {
 public:
  explicit Unreadable(std::optional<std::uint64_t> counted) : counted_(counted) {}
  support::Result<std::unique_ptr<program::ByteStream>> open() const override {
    struct Failing final : program::ByteStream {
      std::expected<std::size_t, program::ReadFailure> read(char*, std::size_t) override {
        return std::unexpected(program::ReadFailure{support::Error("read failed"), false});
      }
    };
    return std::make_unique<Failing>();
  }
  std::uint64_t size() const override { return 0; }
  std::optional<std::uint64_t> counted_lines() const override { return counted_; }

 private:
  std::optional<std::uint64_t> counted_;
};

class AnalyseTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("analyse");
    store_ = programs::ProgramStore::open(data_);
  }
  std::filesystem::path data_;
  std::shared_ptr<programs::ProgramStore> store_;
};

// The analysis counts the lines the sender's own load would count, so that
// the load of an upload can take the count instead of reading the program.
TEST_F(AnalyseTest, CountsTheLinesTheSenderWouldLoad) {
  const std::string long_line(70'000, 'X');
  const std::string cases[] = {
      "G0 X1\nG0 X2",
      "G0 X1\r\n\r\n  \nG0 X2\r\n",
      "G0 X1\rG0 X2\r",
      // Only blank lines (the store takes no empty program).
      "\n\n\r\n",
      "G0 X1 (\xB0)\n",
      // Unicode white space, and bytes that are not UTF-8 read as Latin-1
      // white space (a lone no-break space, a lone next-line).
      "G0 X1\n\xC2\xA0\nG0 X2\n\xE2\x80\x83 \xE3\x80\x80\r\n\xA0\n\x85\r",
      "G0 X1\n\t\v\f\nM30",
      // A carriage return and its line feed in different reads.
      std::string(65'535, 'G') + "\r\nG0 X3\n",
      long_line + "\n" + long_line,
  };
  for (const auto& content : cases) {
    auto pin = store_->store_text(content);
    ASSERT_TRUE(pin) << content.substr(0, 40);
    programs::StoredProgram stored(*pin);
    auto analysed = job::work::analyse(stored, {});
    ASSERT_TRUE(analysed) << analysed.error().chain();
    cnc_controller::sender::Sender sender;
    ASSERT_FALSE(sender.load("p", native::service::held(*pin)));
    EXPECT_EQ(analysed->sender_lines, sender.total) << content.substr(0, 40);
    // Loaded with the count, the sender ends up the same.
    cnc_controller::sender::Sender counted;
    ASSERT_FALSE(counted.load("p", native::service::held(*pin, analysed->sender_lines)));
    EXPECT_EQ(counted.total, sender.total);
    EXPECT_EQ(counted.take_line().value_or("?"), sender.take_line().value_or("?"));
  }
}

// A large program's estimate is made in pieces on other threads while the
// analysis reads on; everything analysed is what one pass gives, the
// estimate to the bit. A refused program is estimated up to its refused line.
TEST_F(AnalyseTest, InPiecesGivesWhatOnePassGives) {
  std::string raster = "G21 G90 G1 F6000\n";
  for (int i = 0; i < 3000; ++i)
    raster += fmt::format("X{:.3f} Y{:.3f}\n", (i % 300) * 0.05, 0.01 * (i / 300) + 0.002 * ((i * 7) % 5));
  std::string mixed;
  for (int i = 0; i < 400; ++i)
    mixed += fmt::format("G1 X{} Y{} F{}\r\n(pass {})\nG2 X{} Y0 R7\nM3 S100\nG4 P0.1\n\nG91 X0.5\nG90\n", i % 13,
                         i % 7, 300 + i, i, i % 11);
  const std::string refused = raster + "G1 X200000\n" + raster;
  const std::string comments = std::string(5000, '\n') + "(nothing)\n" + std::string(3000, '\r');
  job_library::estimate::Limits fast;
  fast.max_rate = {8000, 8000, 3000};
  fast.acceleration = {400, 300, 100};
  for (const std::string* content : std::initializer_list<const std::string*>{&raster, &mixed, &refused, &comments}) {
    auto pin = store_->store_text(*content);
    ASSERT_TRUE(pin);
    programs::StoredProgram stored(*pin);
    for (const auto& limits : {job_library::estimate::Limits{}, fast}) {
      auto one = job::work::analyse(stored, limits, {.piece_bytes = 1u << 30, .helpers = 1});
      ASSERT_TRUE(one) << one.error().chain();
      for (std::uint64_t piece_bytes : {100u, 4000u, 30000u}) {
        bool made_in_pieces = false;
        auto pieces = job::work::analyse(stored, limits,
                                         {.piece_bytes = piece_bytes, .helpers = 3, .made_in_pieces = &made_in_pieces});
        ASSERT_TRUE(pieces) << pieces.error().chain();
        // Not given up for the one pass, which would hide a fault of the pieces.
        EXPECT_EQ(made_in_pieces, content->size() / 2 >= piece_bytes) << piece_bytes;
        EXPECT_EQ(pieces->analysis, one->analysis);
        EXPECT_EQ(pieces->lines, one->lines);
        EXPECT_EQ(pieces->sender_lines, one->sender_lines);
        EXPECT_EQ(pieces->refusal.has_value(), one->refusal.has_value());
        const auto& a = pieces->estimate;
        const auto& b = one->estimate;
        EXPECT_EQ(a.lines, b.lines);
        EXPECT_EQ(a.spacing, b.spacing);
        EXPECT_EQ(a.totals, b.totals) << piece_bytes;
        EXPECT_EQ(a.marks, b.marks) << piece_bytes;
      }
    }
  }
}

// Each piece of a large estimate starts from a guess of the machine's state
// there, made from the lines just before it, and is run again when the guess
// was wrong. Programs whose state the lines before a piece do not tell (or
// tell only late) give the same analysis and the same estimate, to the bit,
// as one pass; some of them have pieces run again, others none.
TEST_F(AnalyseTest, GuessedStartsOfPiecesGiveWhatOnePassGives) {
  struct Case {
    const char* name;
    std::string program;
    // Whether some piece runs again, whatever the size of the pieces and
    // however far the chain has come when a guess is made; none when that
    // depends on them.
    std::optional<bool> run_again;
    // The same for a piece's static analysis being read again.
    std::optional<bool> read_again = std::nullopt;
  };
  std::vector<Case> cases;
  auto lines = [](int n, auto&& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line(i);
    return out;
  };
  // Absolute moves that set every axis: a guess is right after one line.
  cases.push_back({"absolute", "G21 G90 G1 F800\n" + lines(3000, [](int i) {
                     return fmt::format("X{:.3f} Y{:.3f} Z{:.3f}\n", (i % 97) * 0.5, (i % 89) * 0.25, -(i % 5) * 0.1);
                   }),
                   false, false});
  // Relative moves throughout: the position is never told again (and the
  // analysis, which never knew it, is guessed right).
  cases.push_back({"relative", "G91 G1 F600\n" + lines(3000, [](int i) {
                     return fmt::format("X{:.3f} Y{:.3f}\n", (i % 7) * 0.5 + 0.25, (i % 3) * 0.25 - 0.5);
                   }),
                   true, false});
  // Origins moved by G92 now and then, between absolute moves on two axes
  // (the third one's height is only set at the top).
  cases.push_back({"g92", "G90 G1 Z-1 F900\n" + lines(3000, [](int i) {
                     std::string out = fmt::format("X{} Y{}\n", i % 40, (i * 3) % 50);
                     if (i % 173 == 0) out += fmt::format("G92 X{} Y{}\n", i % 11, i % 13);
                     return out;
                   }),
                   std::nullopt});
  // Inches and millimetres in turn, with the feed given in each unit once.
  cases.push_back({"units", lines(3000, [](int i) {
                     std::string out;
                     if (i % 211 == 0) out += i % 422 == 0 ? "G20 G1 F20\n" : "G21 G1 F500\n";
                     return out + fmt::format("X{:.2f} Y{:.2f}\n", (i % 30) * 0.1, (i % 17) * 0.2);
                   }),
                   std::nullopt});
  // Work offsets changed by G10 between moves in that frame.
  cases.push_back({"g10", "G54 G1 F700\n" + lines(3000, [](int i) {
                     std::string out;
                     if (i % 257 == 0) out += fmt::format("G10 L2 P1 X{} Y{}\nG10 L20 P1 Z{}\n", i % 9, i % 7, i % 3);
                     return out + fmt::format("X{} Y{}\n", i % 25, i % 35);
                   }),
                   std::nullopt});
  // Arcs by centre and by radius, each plane, in relative distances.
  cases.push_back({"arcs", "G91 G1 F400\n" + lines(2000, [](int i) {
                     switch (i % 4) {
                       case 0: return fmt::format("G2 X{} Y0 I{:.1f} J0\n", 2 + i % 3, 1 + (i % 3) * 0.5);
                       case 1: return fmt::format("G3 X-1 Y1 R{}\n", 1 + i % 2);
                       case 2: return std::string(i % 8 == 2 ? "G18 G2 X1 Z1 R1\nG17\n" : "G19 G3 Y1 Z-1 R2\nG17\n");
                       default: return std::string("G1 X0.5\n");
                     }
                   }),
                   true});
  // Lines the controller refuses (an arc without its centre, a word twice),
  // which change nothing, between absolute moves.
  cases.push_back({"refused lines", "G90 G1 F650\n" + lines(3000, [](int i) {
                     std::string out = fmt::format("X{} Y{} Z0\n", i % 31, i % 23);
                     if (i % 19 == 0) out += i % 38 == 0 ? "G2 X3 Y3\n" : "G1 X1 X2\n";
                     return out;
                   }),
                   false});
  // Another work frame every few lines, each at its own offset.
  cases.push_back({"frames", lines(6, [](int p) { return fmt::format("G10 L2 P{} X{} Y{} Z{}\n", p + 1, p * 10, p * 5, -p); }) +
                                 "G1 F300\n" + lines(3000, [](int i) {
                                   std::string out;
                                   if (i % 9 == 0) out += fmt::format("G{}\n", 54 + (i / 9) % 6);
                                   return out + fmt::format("X{} Y{}\n", i % 13, i % 17);
                                 }),
                   std::nullopt});
  // Relative first, then absolute: the guesses become right part way.
  cases.push_back({"late", "G91 G1 F500\n" + lines(1500, [](int i) { return fmt::format("X{} Y-1\n", i % 3); }) +
                               "G90\n" + lines(1500, [](int i) { return fmt::format("X{} Y{} Z1\n", i % 30, i % 20); }),
                   true});
  // Tools changed now and then, between absolute moves: the machine's state
  // is guessed right, the analysis' (the tool, the list of changes) not
  // always.
  cases.push_back({"tools", "G90 G1 F700\n" + lines(3000, [](int i) {
                     std::string out = fmt::format("X{} Y{} Z0\n", i % 29, i % 31);
                     if (i % 67 == 0) out += fmt::format("T{} M6\n", i % 5 + 1);
                     return out;
                   }),
                   false, true});
  job_library::estimate::Limits fast;
  fast.max_rate = {8000, 8000, 3000};
  fast.acceleration = {400, 300, 100};
  for (const Case& c : cases) {
    auto pin = store_->store_text(c.program);
    ASSERT_TRUE(pin);
    programs::StoredProgram stored(*pin);
    for (const auto& limits : {job_library::estimate::Limits{}, fast}) {
      auto one = job::work::analyse(stored, limits, {.piece_bytes = 1u << 30, .helpers = 1, .parsers = 1});
      ASSERT_TRUE(one) << one.error().chain();
      EXPECT_FALSE(one->refusal) << c.name;
      for (std::uint64_t piece_bytes : {150u, 2000u, 9000u}) {
        for (unsigned parsers : {1u, 3u}) {
          std::size_t again = 0;
          std::size_t read_again = 0;
          bool made_in_pieces = false;
          auto pieces = job::work::analyse(stored, limits,
                                           {.piece_bytes = piece_bytes,
                                            .helpers = 3,
                                            .parsers = parsers,
                                            .stretch_bytes = 1000,
                                            .pieces_run_again = &again,
                                            .analyses_read_again = &read_again,
                                            .made_in_pieces = &made_in_pieces});
          ASSERT_TRUE(pieces) << pieces.error().chain();
          const std::string what = fmt::format("{}, pieces of {} bytes, {} parsers", c.name, piece_bytes, parsers);
          EXPECT_TRUE(made_in_pieces) << what;
          EXPECT_EQ(pieces->analysis, one->analysis) << what;
          EXPECT_EQ(pieces->lines, one->lines) << what;
          EXPECT_EQ(pieces->estimate.lines, one->estimate.lines) << what;
          EXPECT_EQ(pieces->estimate.spacing, one->estimate.spacing) << what;
          EXPECT_EQ(pieces->estimate.totals, one->estimate.totals) << what;
          EXPECT_EQ(pieces->estimate.marks, one->estimate.marks) << what;
          if (c.run_again) {
            EXPECT_EQ(again > 0, *c.run_again) << what;
          }
          if (c.read_again) {
            EXPECT_EQ(read_again > 0, *c.read_again) << what;
          }
        }
      }
    }
  }
}

// A random program of the lines a sender meets: moves in every mode, arcs,
// units, offsets, comments, expressions, blank and long lines, every line
// ending, bytes that are not UTF-8 and, now and then, a value out of range.
std::string random_program(std::mt19937& random, std::size_t lines) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto number = [&] { return fmt::format("{:.3f}", (static_cast<double>(pick(200'000)) - 100'000) / 1000); };
  const char* endings[] = {"\n", "\r\n", "\r", "\n", "\n"};
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line;
    switch (pick(24)) {
      case 0: line = "G20"; break;
      case 1: line = "G21"; break;
      case 2: line = pick(2) ? "G90" : "g91"; break;
      case 3: line = "G92 X" + number() + " Y" + number(); break;
      case 4: line = fmt::format("G5{}", 4 + pick(6)); break;
      case 5: line = pick(2) ? "G28" : "G53 G0 Z-1"; break;
      case 6: line = fmt::format("M{} S{}", pick(2) ? 3 : 4, pick(20000)); break;
      case 7: line = fmt::format("T{} M6", pick(9)); break;
      case 8: line = "(" + std::string(pick(30), 'c') + ")"; break;
      case 9: line = "; note " + number(); break;
      case 10: line = ""; break;
      case 11: line = " \t "; break;
      case 12: line = "G1 X[" + number() + "+1]"; break;
      case 13: line = "%"; break;
      case 14: line = "G4 P" + std::to_string(pick(3)); break;
      case 15: line = fmt::format("G{} X{} Y{} I{} J{}", 2 + pick(2), number(), number(), pick(9), pick(9)); break;
      case 16: line = fmt::format("G2 X{} R{}", number(), 1 + pick(20)); break;
      case 17: line = "G1 X" + number() + " (\xB0\xE9)" + " Y" + number(); break;
      case 18: line = "G38.2 Z-" + std::to_string(pick(10)) + " F50"; break;
      case 19: line = std::string(pick(3000) + 70'000 * (pick(40) == 0), 'X'); break;
      case 20: line = pick(60) == 0 ? "G1 X200000" : "M5"; break;
      default:
        line = fmt::format("G{} X{} Y{} Z{} F{}", pick(2), number(), number(), number(), 100 + pick(5000));
    }
    out += line + endings[pick(5)];
  }
  if (pick(2)) out += "G0 X1";  // a last line without an ending
  return out;
}

// Lines parsed ahead on other threads, in stretches of any size, give the
// analysis exactly what the analysis that parses each line itself gives,
// whether the estimate is made in pieces or in one pass.
TEST_F(AnalyseTest, LinesParsedAheadGiveWhatOnePassGives) {
  std::vector<std::string> programs;
  std::string raster = "G21 G90 G1 F6000\n";
  for (int i = 0; i < 6000; ++i)
    raster += fmt::format("X{:.3f} Y{:.3f}\n", (i % 300) * 0.05, 0.01 * (i / 300) + 0.002 * ((i * 7) % 5));
  programs.push_back(raster);
  programs.push_back("G0 X1\r\nG0 X2\r\n\r\n\rG0 X3");
  programs.push_back("\n\n\r\n\r\r\n");
  programs.push_back(std::string(70'000, 'G') + "\r\nG0 X3\n" + std::string(200, '\r'));
  std::mt19937 random(20261217);
  for (int i = 0; i < 12; ++i) programs.push_back(random_program(random, 200 + random() % 3000));
  job_library::estimate::Limits fast;
  fast.max_rate = {8000, 8000, 3000};
  fast.acceleration = {400, 300, 100};
  std::size_t refused = 0;
  for (const auto& content : programs) {
    auto pin = store_->store_text(content);
    ASSERT_TRUE(pin);
    programs::StoredProgram stored(*pin);
    for (const auto& limits : {job_library::estimate::Limits{}, fast}) {
      auto one = job::work::analyse(stored, limits, {.piece_bytes = 1u << 30, .helpers = 1, .parsers = 1});
      ASSERT_TRUE(one) << one.error().chain();
      refused += one->refusal.has_value();
      struct Way {
        std::uint64_t stretch;
        unsigned parsers;
        std::uint64_t piece_bytes;
      };
      for (const Way& way : {Way{3, 2, 1u << 30}, Way{37, 3, 1u << 30}, Way{500, 2, 3000}, Way{4096, 4, 700},
                             Way{65536, 3, 1u << 30}}) {
        bool made_in_pieces = false;
        auto ahead = job::work::analyse(stored, limits,
                                        {.piece_bytes = way.piece_bytes,
                                         .helpers = 3,
                                         .parsers = way.parsers,
                                         .stretch_bytes = way.stretch,
                                         .made_in_pieces = &made_in_pieces});
        ASSERT_TRUE(ahead) << ahead.error().chain();
        const std::string what = fmt::format("{} bytes, stretches of {}", content.size(), way.stretch);
        EXPECT_EQ(made_in_pieces, content.size() / 2 >= way.piece_bytes) << what;
        EXPECT_EQ(ahead->analysis, one->analysis) << what;
        EXPECT_EQ(ahead->lines, one->lines) << what;
        EXPECT_EQ(ahead->sender_lines, one->sender_lines) << what;
        ASSERT_EQ(ahead->refusal.has_value(), one->refusal.has_value()) << what;
        if (one->refusal) {
          EXPECT_EQ(ahead->refusal->message(), one->refusal->message()) << what;
        }
        EXPECT_EQ(ahead->estimate.lines, one->estimate.lines) << what;
        EXPECT_EQ(ahead->estimate.spacing, one->estimate.spacing) << what;
        EXPECT_EQ(ahead->estimate.totals, one->estimate.totals) << what;
        EXPECT_EQ(ahead->estimate.marks, one->estimate.marks) << what;
      }
    }
  }
  // The random programs hold refused ones and whole ones.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, 2 * programs.size());
}

TEST(SenderLoad, TakesAKnownCountWithoutReadingTheProgram) {
  cnc_controller::sender::Sender counted;
  ASSERT_FALSE(counted.load("p", std::make_shared<Unreadable>(7)));
  EXPECT_EQ(counted.total, 7u);
  EXPECT_TRUE(counted.loaded());
  // Without a count the load reads the program, and fails with it.
  cnc_controller::sender::Sender reading;
  auto failed = reading.load("p", std::make_shared<Unreadable>(std::nullopt));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "read failed");
  EXPECT_FALSE(reading.loaded());
}

}  // namespace job_analyse_test
