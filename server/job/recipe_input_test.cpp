/*
 * Tests production against a real program store in a fresh folder. The fixture stores and analyses
 * a two-line program and builds an input with an empty recipe, to which tests add a grid operation
 * when they need a product unlike the source. What `write` leaves on disk is compared with what
 * `stream` gives to sinks in memory, and a sink that fails on demand shows how errors come out.
 */
#include "server/job/recipe_input.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "server/job/analyse.hpp"
#include "server/logging/forked_child.hpp"

namespace job {
namespace {

namespace fs = std::filesystem;

class Collect final : public job_library::produce::Sink {
 public:
  std::string bytes;
  int fail_on = 0;  // the write that fails, counted from 1; 0: none
  int writes = 0;
  support::Result<> write_all(std::string_view b) override {
    // The count rises before the comparison, so 1 fails the very first write and 0 never matches.
    // Only that one write fails; its bytes are dropped and later writes succeed.
    if (++writes == fail_on) return support::fail("disk full");
    bytes.append(b);
    return {};
  }
  support::Result<> flush() override { return {}; }
};

// Two columns and one row with both cells kept.
job_library::schema::Operation grid() {
  return {"grid", 1, "",
          json::Value{{"columns", 2}, {"rows", 1}, {"gap", 5}, {"pitch", {{"x", 10}, {"y", 10}}},
                      {"kept", {{1, 1}, {2, 1}}}, {"order", "rows"},
                      {"link", {{"machineZ", -1}, {"spindleDwellSeconds", 0}}}}};
}

class RecipeInputTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("recipe");
    store_ = programs::ProgramStore::open(data_);
    auto pin = store_->store_text("G0 X1 Y1\nG1 X2 Y2 F100\n");
    EXPECT_TRUE(pin);
    programs::StoredProgram program(*pin);
    auto analysed = work::analyse(program, {});
    ASSERT_TRUE(analysed) << analysed.error().chain();
    EXPECT_EQ(analysed->lines, 2u);
    input_.emplace(RecipeInput{analysed->analysis, {}, program, std::make_shared<JobStore>(data_)});
  }
  // Sorted because a directory is listed in no fixed order, and the tests compare whole lists.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(store_->dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path data_;
  std::shared_ptr<programs::ProgramStore> store_;
  std::optional<RecipeInput> input_;
};

TEST_F(RecipeInputTest, WithoutOperationsTheSourceIsTheProduct) {
  const auto& hash = input_->program.pin()->hash();
  auto same = input_->write(*store_, hash);
  ASSERT_TRUE(same);
  // Compares the pointers, not the hashes: the very same pin must come back.
  EXPECT_EQ(same->get(), input_->program.pin().get());
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto refused = input_->write(*store_, upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "checksumMismatch");
}

TEST_F(RecipeInputTest, AProductIsStoredWithItsRunsOnlyWhenItsChecksumMatches) {
  input_->recipe.operations.push_back(grid());
  const auto before = names();
  auto wrong = input_->write(*store_, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "checksumMismatch");
  EXPECT_EQ(wrong.error().message(), "The program prepared is not the one you saw. Nothing was sent.");
  // A refused product must leave neither its own file nor a runs file behind.
  EXPECT_EQ(names(), before);

  Collect product, runs;
  auto made = input_->stream(product, &runs);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(runs.bytes.starts_with(R"({"version":1,"runs":[)" "\n["));
  EXPECT_TRUE(runs.bytes.ends_with("]\n]}\n"));
  // With operations the store does the comparing, and it accepts upper case, while the stored hash
  // keeps the form `stream` reported.
  std::string upper = made->checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto stored = input_->write(*store_, upper);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ((*stored)->hash(), made->checksum);
  // Holds only if producing the same recipe twice gives the same bytes, since `write` makes its
  // own production.
  EXPECT_EQ(testing_child::read_file(store_->path(made->checksum)), product.bytes);
  EXPECT_EQ(testing_child::read_file(store_->runs_path(made->checksum)), runs.bytes);
}

TEST_F(RecipeInputTest, AFailingRunsWriterStillProducesTheWholeProduct) {
  input_->recipe.operations.push_back(grid());
  Collect whole, product, runs;
  ASSERT_TRUE(input_->stream(whole, nullptr));
  // Write 1 is the header, so write 2 is the first run, and the failure falls in the middle of
  // production.
  runs.fail_on = 2;
  auto made = input_->stream(product, &runs);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "The program cannot be read: disk full.");
  EXPECT_EQ(product.bytes, whole.bytes);
}

}  // namespace
}  // namespace job
