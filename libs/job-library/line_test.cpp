/*
 * Checks the warning builders through the JSON of their rows: the order of the fields, which of
 * two equal keys wins, and the sentence made from a tally, filled or empty.
 */
#include "job-library/line.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

using namespace job_library;

std::string text(const schema::Warning& w) {
  std::string out;
  json::Writer writer(out);
  w.serialize(writer);
  return out;
}

TEST(WarningRows, ExtrasAreOrderedAndTheLaterKeyStays) {
  line::Extras extras;
  extras.emplace_back("text", json::Value("t"));
  extras.emplace_back("count", json::Value(2u));
  extras.emplace_back("line", json::Value(4u));
  extras.emplace_back("count", json::Value(3u));
  const auto w = line::warning("arcsSplit", "rotate", std::move(extras), "M.");
  // The extras come out sorted by key between operation and message, not in the order they were
  // added.
  EXPECT_EQ(text(w), R"({"kind":"arcsSplit","operation":"rotate","count":3,"line":4,"text":"t","message":"M."})");
}

TEST(WarningRows, MachineCoordinates) {
  line::Tally tally;
  tally.add(4, "G53 G0 Z-5");
  tally.add(9, "G53 G0 Z-1");
  const auto w = line::machine_coordinates_warning("grid", tally, "shifted");
  EXPECT_EQ(json::to_compact(w.serialize()),
            R"({"count":2,"kind":"machineCoordinates","line":4,"message":"Line 4 (G53 G0 Z-5) is in )"
            R"(machine coordinates: it is not shifted. Check it does not pass over another piece.",)"
            R"("operation":"grid","text":"G53 G0 Z-5"})");
  // An empty tally must still give a row.
  const auto empty = line::machine_coordinates_warning("rotate", line::Tally{}, "turned");
  EXPECT_EQ(empty.extra["line"], 0u);
  EXPECT_EQ(empty.extra["text"], "");
}

}  // namespace
