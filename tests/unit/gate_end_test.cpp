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

TEST_P(GateEndHandler, ClearsCc4TakesTheCountAndRestartsTheCounterInsideThePe8Pulse) {
  const GateEnd g = GetParam();
  board::reset();
  host_TIM3.SR.poke(0x0000001Fu);  // UIF and CC1IF-CC4IF pending
  host_TIM2.SR.poke(0x00000041u);
  host_TIM2.CNT.poke(g.count);
  host_GPIOE.ODR.poke(0x0000A5A5u & ~0x100u);
  Tim2Flag = g.flag_before;
  Tim2Safe = 12345;

  TIM3_IRQHandler();

  // What the hardware sees: CC4IF cleared by one write of 0 to it alone (a read-modify-write of
  // SR would also clear a flag raised between the read and the write), CNT read before it is
  // zeroed, and PE8 high from the first access to the last.
  const auto& ev = gchost::trace().events;
  std::string log;
  for (const auto& e : ev) log += "  " + board::describe(e) + "\n";
  std::vector<std::string> sr, cnt;
  for (const auto& e : ev) {
    if (e.reg == &host_TIM3.SR) sr.push_back(board::describe(e));
    if (e.reg == &host_TIM2.CNT) cnt.push_back(board::describe(e));
    if (e.reg != &host_TIM3.SR && e.reg != &host_TIM2.CNT && e.reg != &host_GPIOE.ODR)
      ADD_FAILURE() << "unexpected access: " << board::describe(e);
  }
  EXPECT_EQ(sr, (std::vector<std::string>{"write TIM3->SR = 0xFFFFFFEF"})) << log;
  char read_cnt[40];
  std::snprintf(read_cnt, sizeof read_cnt, "read  TIM2->CNT = 0x%08X", g.count);
  EXPECT_EQ(cnt, (std::vector<std::string>{read_cnt, "write TIM2->CNT = 0x00000000"})) << log;
  ASSERT_GE(ev.size(), 4u) << log;
  EXPECT_EQ(board::describe(ev[1]), "write GPIOE->ODR = 0x0000A5A5") << "PE8 up first:\n" << log;
  EXPECT_EQ(board::describe(ev.back()), "write GPIOE->ODR = 0x0000A4A5") << "PE8 down last:\n" << log;

  EXPECT_EQ(Tim2Safe, static_cast<int>(g.count));
  EXPECT_EQ(Tim2Flag, 1);
  EXPECT_EQ(host_TIM2.CNT.peek(), 0u);
  EXPECT_EQ(host_TIM2.SR.peek(), 0x41u) << "TIM2's flags are not the handler's";
}

INSTANTIATE_TEST_SUITE_P(Counts, GateEndHandler,
                         ::testing::Values(GateEnd{0, 0}, GateEnd{1000, 0}, GateEnd{1000, 1}, GateEnd{21000000, 0},
                                           GateEnd{21000000, 1}, GateEnd{0xFFFFFFFFu, 0}, GateEnd{0x80000000u, 1}));

}  // namespace
