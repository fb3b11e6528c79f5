/*
 * Checks the byte accounting of character-counting flow control: when a line is admitted, the
 * order in which lines are freed, and how a reported buffer size moves the budget.
 */
#include "cnc-controller/flow.hpp"

#include <gtest/gtest.h>

namespace cnc_controller::flow {
namespace {

TEST(CharacterCounting, AdmitsOnlyStrictlyBelowTheBudget) {
  struct Case {
    std::size_t in_flight;
    std::size_t line;
    bool admitted;
  };
  const Case cases[] = {
      {100, 20, false},  // 120 is not below 120
      {100, 19, true},
      {0, 119, true},
      {0, 120, false},
      {0, 200, false},
  };
  for (const Case& c : cases) {
    CharacterCounting flow;
    // Puts the starting load in flight as one line; the budget is the default 120.
    if (c.in_flight) flow.sent(c.in_flight);
    EXPECT_EQ(flow.can_send(c.line), c.admitted) << c.in_flight << " + " << c.line;
  }
}

TEST(CharacterCounting, AcknowledgesOldestFirstAndClearKeepsTheBudget) {
  CharacterCounting flow;
  // With no line in flight there is nothing to free, and the count must stay at 0 instead of
  // wrapping.
  EXPECT_EQ(flow.acknowledged(), 0u);
  EXPECT_EQ(flow.in_flight(), 0u);
  flow.sent(10);
  flow.sent(25);
  flow.sent(7);
  EXPECT_EQ(flow.in_flight(), 42u);
  EXPECT_EQ(flow.acknowledged(), 10u);
  EXPECT_EQ(flow.in_flight(), 32u);
  EXPECT_EQ(flow.acknowledged(), 25u);
  flow.rx_free_reported(1024);  // 7 still in flight: ignored
  EXPECT_EQ(flow.budget(), 120u);
  flow.clear();
  EXPECT_EQ(flow.in_flight(), 0u);
  EXPECT_EQ(flow.acknowledged(), 0u);
  // Now nothing is in flight, so the report counts: 1024 less the reserve of 8 is 1016.
  flow.rx_free_reported(1024);
  flow.clear();
  EXPECT_EQ(flow.budget(), 1016u);
}

TEST(CharacterCounting, ReportedBufferOnlyRaisesTheBudget) {
  struct Case {
    std::size_t reported;
    std::size_t budget;
  };
  // 128 leaves exactly 120, which is no raise; 5 is below the reserve and counts as 0 usable
  // bytes.
  const Case cases[] = {{1024, 1016}, {128, 120}, {5, 120}, {0, 120}, {200, 192}};
  for (const Case& c : cases) {
    CharacterCounting flow;
    flow.rx_free_reported(c.reported);
    EXPECT_EQ(flow.budget(), c.budget) << c.reported;
  }
  CharacterCounting flow;
  flow.rx_free_reported(1024);
  flow.rx_free_reported(128);
  EXPECT_EQ(flow.budget(), 1016u);
}

}  // namespace
}  // namespace cnc_controller::flow
