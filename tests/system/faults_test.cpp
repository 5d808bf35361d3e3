// Faults seen from outside: an NMI does not stop measuring; a HardFault or a stray interrupt stops
// it with the display frozen and the board naming the handler; no crystal, nothing on the display.
#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

// 1 kHz, then 2 kHz from the middle of the third gate window on.
SignalGenerator changing_input(Picos start) {
  return SignalGenerator(
      {{0, Waveform::square(hz(1000))}, {start + gate_open(2) + kWindow / 2, Waveform::square(hz(2000))}});
}

std::size_t gate_pin_changes_after(const Board& b, Picos t) {
  std::size_t n = 0;
  for (const PinChange& c : b.pb1()) n += c.time > t;
  return n;
}

TEST(Faults, InjectedNmiLeavesMeasuringRunning) {
  Picos start = reference_start();
  auto b = firmware_board(changing_input(start));
  unsigned nmis = 0;
  b->cpu.on_exception([&](const ExceptionEvent& e) { nmis += e.entry && e.exception == 2; });
  b->run_until(start + gate_open(1) + kWindow / 2);
  b->cpu.pend_nmi();
  b->run_until(start + gate_end(1) + 2 * kMs);  // during the field update after a gate end
  b->cpu.pend_nmi();
  b->run_until(start + gate_end(3) + kShown);
  EXPECT_EQ(nmis, 2u);
  EXPECT_EQ(count_row(*b), value_row(2000)) << screen(*b);
  EXPECT_FALSE(b->cpu.halted_in().has_value());
  EXPECT_EQ(b->diag.count(Severity::Fault), 0u);
}

struct Stop {
  const char* name;
  unsigned irq;
  const char* handler;
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class StopsMeasuring : public ::testing::TestWithParam<Stop> {};

TEST_P(StopsMeasuring, WithTheDisplayFrozenAndTheHandlerNamed) {
  const Stop& s = GetParam();
  Picos start = reference_start();
  auto b = firmware_board(changing_input(start));
  const Picos pended = start + gate_open(1) + kWindow / 2;
  b->run_until(pended);
  ASSERT_EQ(count_row(*b), value_row(1000)) << screen(*b);
  std::size_t transfers = b->lcd.transfers().size();
  b->cpu.nvic().set_irq_enabled(s.irq, true);
  b->cpu.pend_irq(s.irq);
  b->run_until(start + gate_end(4));

  EXPECT_EQ(count_row(*b), value_row(1000)) << "the display keeps its last contents" << screen(*b);
  EXPECT_EQ(b->lcd.transfers().size(), transfers) << "nothing more reaches the display";
  ASSERT_TRUE(b->cpu.halted_in().has_value());
  EXPECT_NE(b->cpu.halted_in()->find(s.handler), std::string::npos) << *b->cpu.halted_in();
  auto why = b->stuck_reason();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find(s.handler), std::string::npos) << *why;
  EXPECT_GE(gate_pin_changes_after(*b, pended), 5u) << "the timers go on in hardware";
}

INSTANTIATE_TEST_SUITE_P(Faults, StopsMeasuring,
                         ::testing::Values(Stop{"StrayInterrupt", 6, "Default_Handler"},
                                           // Interrupt 79 does not exist on this device: its
                                           // vector is 0, and a vector without the Thumb bit
                                           // faults on entry, escalated to HardFault.
                                           Stop{"VectorWithoutHandler", 79, "HardFault_Handler"}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

TEST(Faults, BoardWithoutCrystalShowsNothingAndReportsTheWaitOnHserdy) {
  BoardConfig cfg;
  cfg.crystal = false;
  auto b = firmware_board(square(1000), cfg);
  b->run_until(4 * kSecond);
  EXPECT_TRUE(b->lcd.transfers().empty());
  EXPECT_EQ(b->lcd.row1(), std::string(16, ' ')) << screen(*b);
  EXPECT_EQ(b->lcd.row2(), std::string(16, ' ')) << screen(*b);
  EXPECT_EQ(timers_start(*b), kNever);
  auto why = b->stuck_reason();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("RCC.CR"), std::string::npos) << *why;
  EXPECT_NE(why->find("HSERDY"), std::string::npos) << *why;
  EXPECT_GE(b->diag.count("hse-no-crystal"), 1u);
}

}  // namespace
}  // namespace gcsim::test
