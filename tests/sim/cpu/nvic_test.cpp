// NVIC and SCB registers as software sees them, and the priority rules behind pre-emption.
#include <gtest/gtest.h>

#include "sim/cpu/nvic.hpp"
#include "sim/cpu/scb.hpp"

namespace gcsim::test {
namespace {

// Byte offsets within the NVIC register bank. Enable and pending registers hold 32 interrupts per
// word, so +4 reaches IRQs 32 to 63; priorities take one byte per interrupt.
constexpr std::uint32_t kIser0 = 0x000, kIcer0 = 0x080, kIspr0 = 0x100, kIcpr0 = 0x180, kIpr0 = 0x300;

// Drives both register banks directly, with no core behind them. The Scb refers to the Nvic and
// asks for the running exception through a callback, so a test plays the core by assigning ipsr.
// nvic and ipsr are declared before scb because its initialiser uses them.
struct NvicBench : ::testing::Test {
  Nvic nvic;
  unsigned ipsr = 0;
  Scb scb{nvic, [this] { return ipsr; }};
  std::uint32_t nv(std::uint32_t off, unsigned size = 4) { return nvic.bank().read(off, size, 0); }
  void nv_w(std::uint32_t off, std::uint32_t v, unsigned size = 4) { nvic.bank().write(off, v, size, 0); }
  std::uint32_t sc(std::uint32_t off) { return scb.bank().read(off, 4, 0); }
  void sc_w(std::uint32_t off, std::uint32_t v) { scb.bank().write(off, v, 4, 0); }
};

TEST_F(NvicBench, SetAndClearRegistersWriteOnesOnly) {
  nv_w(kIser0 + 0, 1u << 29);
  nv_w(kIser0 + 4, 1u << 1);  // IRQ 33
  EXPECT_EQ(nv(kIser0), 1u << 29);
  EXPECT_EQ(nv(kIcer0), 1u << 29) << "ICER reads the enables too";
  EXPECT_TRUE(nvic.irq_enabled(33));
  nv_w(kIser0, 0);  // zeros change nothing
  EXPECT_TRUE(nvic.irq_enabled(29));
  nv_w(kIcer0, 1u << 29);
  EXPECT_FALSE(nvic.irq_enabled(29));
  nv_w(kIspr0 + 8, 0xFFFFFFFFu);  // IRQs 64..95: only 64..81 exist
  // 64 to 81 is 18 interrupts, hence 18 ones; the remaining bits read as zero.
  EXPECT_EQ(nv(kIspr0 + 8), 0x3FFFFu);
  // Bit 17 of the third word is IRQ 64 + 17 = 81, the last one.
  nv_w(kIcpr0 + 8, 1u << 17);
  EXPECT_FALSE(nvic.pending(exc::kIrq0 + 81));
}

TEST_F(NvicBench, PriorityBytesKeepTheImplementedTopFourBits) {
  // IRQ 29 is the second byte of the word at offset 28. 0x5A loses its low four bits and becomes
  // 0x50, which reads as 0x5000 in that word.
  nv_w(kIpr0 + 29, 0x5A, 1);  // byte access to IRQ 29's priority
  EXPECT_EQ(nvic.priority(exc::kIrq0 + 29), 0x50);
  EXPECT_EQ(nv(kIpr0 + 28), 0x00005000u) << "the other byte lanes keep their values";
  nv_w(kIpr0 + 28, 0xFFFFFFFFu);
  EXPECT_EQ(nv(kIpr0 + 28), 0xF0F0F0F0u);
  // This word covers IRQs 80 to 83, of which only the lower two bytes exist.
  nv_w(kIpr0 + 80, 0xFFFFFFFFu);
  EXPECT_EQ(nv(kIpr0 + 80), 0x0000F0F0u) << "IRQs past 81 have no priority byte";
}

// The upper half must be written as 0x05FA and reads back as its complement, 0xFA05. The group
// setting sits in bits 10:8, so 0x700 selects 7.
TEST_F(NvicBench, AircrNeedsTheKeyAndReadsItInverted) {
  constexpr std::uint32_t kAircr = scb::kAircr;
  EXPECT_EQ(sc(kAircr), 0xFA050000u);
  sc_w(kAircr, 0x00000700u);  // no key: ignored
  EXPECT_EQ(nvic.prigroup(), 0u);
  sc_w(kAircr, 0x12340500u);  // wrong key: ignored
  EXPECT_EQ(nvic.prigroup(), 0u);
  sc_w(kAircr, 0x05FA0700u);
  EXPECT_EQ(nvic.prigroup(), 7u);
  EXPECT_EQ(sc(kAircr), 0xFA050700u);
}

struct GroupCase {
  unsigned prigroup;
  std::uint8_t running, pending;  // priority bytes
  bool preempts;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
  *os << "PRIGROUP " << c.prigroup << ", running 0x" << std::hex << unsigned(c.running) << ", pending 0x"
      << unsigned(c.pending);
}

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class PriorityGrouping : public NvicBench, public ::testing::WithParamInterface<GroupCase> {};

// IRQ 0 is made active and IRQ 1 pending, so the execution priority comes from the running byte
// alone.
TEST_P(PriorityGrouping, PreemptsOnlyWithStrictlyHigherGroupPriority) {
  const GroupCase& c = GetParam();
  nvic.set_prigroup(c.prigroup);
  nvic.set_priority_byte(exc::kIrq0 + 0, c.running);
  nvic.set_priority_byte(exc::kIrq0 + 1, c.pending);
  nvic.set_irq_enabled(0, true);
  nvic.set_irq_enabled(1, true);
  nvic.activate(exc::kIrq0 + 0);
  nvic.set_pending(exc::kIrq0 + 1);
  int ep = nvic.execution_priority(false, false, 0);
  EXPECT_EQ(nvic.preempting(ep) == exc::kIrq0 + 1, c.preempts)
      << "PRIGROUP " << c.prigroup << " running 0x" << std::hex << int(c.running) << " pending 0x" << int(c.pending)
      << " execution priority " << std::dec << ep;
}

// PRIGROUP n compares only the bits above bit n. With 5, 0x60 and 0x40 both reduce to 0x40 and do
// not pre-empt; with 4 they stay 0x60 and 0x40 and do. With 7 no bits are left, so even 0x00
// cannot interrupt 0x40.
INSTANTIATE_TEST_SUITE_P(Table, PriorityGrouping,
                         ::testing::Values(GroupCase{0, 0x40, 0x20, true}, GroupCase{0, 0x40, 0x40, false},
                                           GroupCase{0, 0x20, 0x40, false}, GroupCase{7, 0x40, 0x00, false},
                                           GroupCase{5, 0x40, 0x20, true}, GroupCase{5, 0x60, 0x40, false},
                                           GroupCase{4, 0x60, 0x40, true}));

// The steps build on one another: whatever was made pending or active stays so for the later
// checks. A result of 0 means that nothing may pre-empt.
TEST_F(NvicBench, MasksAndFixedPriorities) {
  nvic.set_irq_enabled(3, true);
  nvic.set_pending(exc::kIrq0 + 3);
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(false, false, 0)), exc::kIrq0 + 3);
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(true, false, 0)), 0u) << "PRIMASK masks IRQs";
  nvic.set_priority_byte(exc::kIrq0 + 3, 0x80);
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(false, false, 0x80)), 0u) << "BASEPRI 0x80 masks priority 0x80";
  // BASEPRI masks its own value and numerically higher ones, so 0x90 lets 0x80 through.
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(false, false, 0x90)), exc::kIrq0 + 3);
  nvic.set_pending(exc::kNmi);
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(true, true, 0)), exc::kNmi) << "NMI ignores PRIMASK/FAULTMASK";
  nvic.activate(exc::kHardFault);
  // The NMI is still pending from above and outranks even an active HardFault.
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(false, false, 0)), exc::kNmi);
  nvic.activate(exc::kNmi);
  nvic.set_pending(exc::kIrq0 + 3);
  EXPECT_EQ(nvic.preempting(nvic.execution_priority(false, false, 0)), 0u);
}

// Activation takes the pending state away, and the line is sampled again on return. A handler that
// leaves its source asserted is therefore entered again.
TEST_F(NvicBench, LevelLineRepensAtReturnWhileHigh) {
  nvic.set_irq_enabled(3, true);
  nvic.set_irq_level(3, true, 0);
  EXPECT_TRUE(nvic.pending(exc::kIrq0 + 3));
  nvic.activate(exc::kIrq0 + 3);
  EXPECT_FALSE(nvic.pending(exc::kIrq0 + 3));
  nvic.deactivate(exc::kIrq0 + 3);
  EXPECT_TRUE(nvic.pending(exc::kIrq0 + 3)) << "line still high at return";
  nvic.activate(exc::kIrq0 + 3);
  // The line drops while the handler is active, so the return finds nothing to pend.
  nvic.set_irq_level(3, false, 0);
  nvic.deactivate(exc::kIrq0 + 3);
  EXPECT_FALSE(nvic.pending(exc::kIrq0 + 3));
  nvic.set_irq_level(3, true, 0);
  nv_w(kIcpr0, 1u << 3);
  EXPECT_TRUE(nvic.pending(exc::kIrq0 + 3)) << "clearing the pending bit of an asserted level line re-pends it";
}

TEST_F(NvicBench, IcsrShowsActiveAndPendingAndSetsSystemExceptions) {
  constexpr std::uint32_t kIcsr = scb::kIcsr;
  nvic.set_irq_enabled(29, true);
  nvic.set_pending(exc::kIrq0 + 29);
  // VECTACTIVE follows the callback; no exception was activated in the Nvic here.
  ipsr = exc::kIrq0 + 5;
  std::uint32_t v = sc(kIcsr);
  EXPECT_EQ(v & 0x1FFu, exc::kIrq0 + 5) << "VECTACTIVE";
  EXPECT_EQ((v >> 12) & 0x1FFu, exc::kIrq0 + 29) << "VECTPENDING";
  EXPECT_NE(v & (1u << 22), 0u) << "ISRPENDING";
  sc_w(kIcsr, (1u << 28) | (1u << 26) | (1u << 31));
  EXPECT_TRUE(nvic.pending(exc::kPendSv));
  EXPECT_TRUE(nvic.pending(exc::kSysTick));
  EXPECT_TRUE(nvic.pending(exc::kNmi));
  // PendSV and SysTick each have a separate clear bit, one below their set bit.
  sc_w(kIcsr, (1u << 27) | (1u << 25));
  EXPECT_FALSE(nvic.pending(exc::kPendSv));
  EXPECT_FALSE(nvic.pending(exc::kSysTick));
  EXPECT_EQ(sc(scb::kCpuid), 0x410FC241u);
  EXPECT_EQ(sc(scb::kCcr), 0x200u);
  EXPECT_EQ(sc(scb::kVtor), 0u);
  sc_w(scb::kShpr3, 0xFFFFFFFFu);
  EXPECT_EQ(nvic.priority(exc::kSysTick), 0xF0);
  EXPECT_EQ(nvic.priority(exc::kPendSv), 0xF0);
  // The second byte has no exception behind it and stays zero; the others keep their top four
  // bits.
  EXPECT_EQ(sc(scb::kShpr3), 0xF0F000F0u);
}

}  // namespace
}  // namespace gcsim::test
