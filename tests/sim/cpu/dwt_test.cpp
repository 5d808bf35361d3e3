// The DWT cycle counter, read by the code it times (programs/dwt.S), counts the cycles the core
// charges, only while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set.
#include <gtest/gtest.h>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

TEST(Dwt, CycleCounterCountsTheCoresCyclesWhileEnabled) {
  TestBoard b("dwt");
  b.cpu->run_for(100 * kPsPerUs);
  ASSERT_EQ(b.cpu->pc(), b.sym("finished")) << b.cpu->state();
  EXPECT_EQ(b.word("result", 0), 0u) << "TRCENA clear: the counter stands still";
  EXPECT_EQ(b.word("result", 4), 5u)
      << "written 0, read after str 1, ldr 2 (not pipelined after a store), orr 1, str 1";
  EXPECT_EQ(b.word("result", 8), 6u) << "two reads: ldr 2 (after a store) and 4 nops apart";
  EXPECT_EQ(b.word("result", 12), 0u) << "CYCCNTENA cleared: the counter stands still";
}

TEST(Dwt, ControlRegisterReadsItsComparatorCountAndTheCounterIsOffAtReset) {
  TestBoard b("dwt");
  std::uint32_t ctrl = 0, demcr = 0;
  ASSERT_TRUE(b.bus.read(0xE0001000u, 4, 0, 0, ctrl));
  ASSERT_TRUE(b.bus.read(0xE000EDFCu, 4, 0, 0, demcr));
  EXPECT_EQ(ctrl, 4u << 28) << "NUMCOMP 4, CYCCNTENA 0";
  EXPECT_EQ(demcr & (1u << 24), 0u) << "TRCENA 0";
}

}  // namespace
}  // namespace gcsim::test
