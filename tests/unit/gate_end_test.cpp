// TIM3_IRQHandler: the gate-end protocol against test-owned timer registers.
#include <gtest/gtest.h>

#include "board.h"

namespace {

struct GateEnd {
  std::uint32_t count;  // TIM2->CNT at the gate end
  int flag_before;      // Tim2Flag when the interrupt comes
};

void PrintTo(const GateEnd& g, std::ostream* os) { *os << "count " << g.count << ", Tim2Flag " << g.flag_before; }

class GateEndHandler : public ::testing::TestWithParam<GateEnd> {};

TEST_P(GateEndHandler, ClearsCc4TakesTheCountThenRestartsTheCounter) {
  const GateEnd g = GetParam();
  board::reset();
  host_TIM3.SR.poke(0x0000001Fu);  // UIF and CC1IF-CC4IF pending
  host_TIM2.SR.poke(0x00000041u);
  host_TIM2.CNT.poke(g.count);
  host_GPIOE.ODR.poke(0x0000A5A5u & ~0x100u);
  Tim2Flag = g.flag_before;
  Tim2Safe = 12345;

  struct Seen {
    std::string access;
    int safe, flag;
  };
  std::vector<Seen> seen;
  gchost::trace().on_access = [&](const gchost::Event& e) { seen.push_back({board::describe(e), Tim2Safe, Tim2Flag}); };
  TIM3_IRQHandler();
  gchost::trace().on_access = nullptr;

  char cnt[16];
  std::snprintf(cnt, sizeof cnt, "0x%08X", g.count);
  const std::vector<std::string> want = {
      "read  GPIOE->ODR = 0x0000A4A5",         "write GPIOE->ODR = 0x0000A5A5",  // PE8 marker up
      "write TIM3->SR = 0xFFFFFFEF",                                             // CC4IF only, no read
      std::string("read  TIM2->CNT = ") + cnt, "write TIM2->CNT = 0x00000000",
      "read  GPIOE->ODR = 0x0000A5A5",         "write GPIOE->ODR = 0x0000A4A5",  // marker down
  };
  std::string log;
  for (const Seen& s : seen) log += "  " + s.access + "\n";
  ASSERT_EQ(seen.size(), want.size()) << log;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].access, want[i]) << log;

  // The count is copied before the counter is zeroed, and the flag set before that too.
  EXPECT_EQ(seen[3].safe, 12345) << "Tim2Safe changed before TIM2->CNT was read";
  EXPECT_EQ(seen[3].flag, g.flag_before) << "Tim2Flag changed before TIM2->CNT was read";
  EXPECT_EQ(seen[4].safe, static_cast<int>(g.count)) << "count not stored when CNT was zeroed";
  EXPECT_EQ(seen[4].flag, 1) << "flag not set when CNT was zeroed";

  EXPECT_EQ(Tim2Safe, static_cast<int>(g.count));
  EXPECT_EQ(Tim2Flag, 1);
  EXPECT_EQ(host_TIM2.CNT.peek(), 0u);
  EXPECT_EQ(host_TIM2.SR.peek(), 0x41u) << "TIM2's flags are not the handler's";
}

INSTANTIATE_TEST_SUITE_P(Counts, GateEndHandler,
                         ::testing::Values(GateEnd{0, 0}, GateEnd{1000, 0}, GateEnd{1000, 1}, GateEnd{21000000, 0},
                                           GateEnd{21000000, 1}, GateEnd{0xFFFFFFFFu, 0}, GateEnd{0x80000000u, 1}));

}  // namespace
