// delay(): a counted busy-wait whose counter is read, decremented and stored on every pass.
#include <gtest/gtest.h>

#include "board.h"

namespace {

struct DelayCase {
  long count;
  long passes;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << "delay(" << c.count << ")"; }

class DelayPasses : public ::testing::TestWithParam<DelayCase> {
 protected:
  void SetUp() override { board::reset(); }
};

TEST_P(DelayPasses, TestsTheCounterOncePerPassPlusOnce) {
  const DelayCase c = GetParam();
  delay(c.count);
  const auto& ev = gchost::trace().events;
  ASSERT_EQ(ev.size(), 1u) << "delay(" << c.count << ") should record one wait and touch no register";
  EXPECT_EQ(ev[0].requested, c.count);
  // n passes test the counter n + 1 times; the last test finds it at 0 or below.
  EXPECT_EQ(ev[0].tests, c.passes + 1) << "delay(" << c.count << ") made " << ev[0].tests - 1 << " passes";
  EXPECT_TRUE(ev[0].decrements) << "every pass must store the value it read minus one";
}

INSTANTIATE_TEST_SUITE_P(Counts, DelayPasses,
                         ::testing::Values(DelayCase{-100000, 0}, DelayCase{-1, 0}, DelayCase{0, 0}, DelayCase{1, 1},
                                           DelayCase{30, 30}, DelayCase{100, 100}, DelayCase{0x550, 0x550},
                                           DelayCase{0x28000, 0x28000}));

}  // namespace
