#include "server/job/analyse.hpp"

#include <gtest/gtest.h>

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
