// The core running small Thumb programs: reset, exception entry and return, pre-emption, faults,
// the cycle model and exact time, and idle fast-forward.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

// 10^12 ps / 16,000,000 Hz is exactly 62,500, so cycle counts at 16 MHz convert to time without
// rounding and the tests below can compare times for equality.
constexpr Picos kCycle16 = 62'500;  // ps per cycle at 16 MHz
constexpr std::uint32_t kIser0 = stm32f407::kNvic.address(nvic::kIser), kIpr0 = stm32f407::kNvic.address(nvic::kIpr),
                        kAircr = stm32f407::kScb.address(scb::kAircr);

// Drives the bus from the test at the core's present time, so no instruction runs for it. A failed
// ASSERT leaves only this helper; the calling test carries on.
void bus_write(TestBoard& b, std::uint32_t addr, std::uint32_t v, unsigned size = 4) {
  ASSERT_TRUE(b.bus.write(addr, v, size, b.cpu->now(), 0)) << "nothing at " << std::hex << addr;
}
// Checks with EXPECT because ASSERT needs a function returning void. The value starts at 0, so a
// failed read still returns something defined.
std::uint32_t bus_read(TestBoard& b, std::uint32_t addr) {
  std::uint32_t v = 0;
  EXPECT_TRUE(b.bus.read(addr, 4, b.cpu->now(), 0, v));
  return v;
}

// The first three checks run before any instruction, so they see only what reset loaded. The 10 us
// that follow are 160 cycles at 16 MHz, enough for the image to put its marker in R7 and reach its
// endless loop.
TEST(CpuTest, ResetTakesStackPointerAndEntryFromTheVectorTable) {
  TestBoard b("frame");
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_MSP), 0x20001000u);
  EXPECT_EQ(b.cpu->pc(), b.sym("Reset_Handler"));
  EXPECT_EQ(b.cpu->ipsr(), 0u);
  b.cpu->run_for(10 * kPsPerUs);
  EXPECT_EQ(b.cpu->pc(), b.sym("spin")) << b.cpu->state();
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_R7), 0xA7u);
}

// One starting stack pointer and the frame it must lead to: 32 bytes are taken off, then the
// result is rounded down to a multiple of 8. 0x20001000 gives 0x20000FE0 directly; 0x20001004
// gives 0x20000FE4, which rounds down to the same address and sets the realignment bit.
struct FrameCase {
  std::uint32_t sp;
  std::uint32_t frame;  // where the 8 words must be
  bool realigned;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << "SP " << std::hex << c.sp << (c.realigned ? " (realigned)" : "");
}

class ExceptionFrame : public ::testing::TestWithParam<FrameCase> {};

// Lets the image load known values into its registers and spin, interrupts it once with IRQ 5,
// then checks three views of that interrupt: what the handler stored at seen_sp, the frame left in
// memory, and the registers after return.
TEST_P(ExceptionFrame, EntryStacksEightWordsAndReturnRestoresEverything) {
  const FrameCase& c = GetParam();
  TestBoard b("frame");
  // Replaces the value reset loaded, before the first instruction, so the whole program runs on
  // the stack under test.
  b.cpu->set_reg(UC_ARM_REG_MSP, c.sp);
  b.cpu->run_for(10 * kPsPerUs);
  ASSERT_EQ(b.cpu->pc(), b.sym("spin"));
  std::uint32_t xpsr_before = b.cpu->reg(UC_ARM_REG_XPSR);
  b.cpu->nvic().set_irq_enabled(5, true);
  b.cpu->pend_irq(5);
  std::vector<ExceptionEvent> events;
  // Hooking after pend_irq loses nothing: pending only marks the interrupt, and entry happens
  // inside the next run_for. Both the entry and the return must therefore show up in events.
  b.cpu->on_exception([&](const ExceptionEvent& e) { events.push_back(e); });
  b.cpu->run_for(10 * kPsPerUs);

  // The handler's record is four words: SP at +0, EXC_RETURN at +4, IPSR at +8 and an entry count
  // at +12. The count is asserted first because the other three mean nothing unless the handler
  // ran exactly once.
  ASSERT_EQ(b.word("seen_sp", 12), 1u) << "handler entries\n" << b.diagnostics();
  EXPECT_EQ(b.word("seen_sp", 0), c.frame) << "SP in the handler";
  EXPECT_EQ(b.word("seen_sp", 4), 0xFFFFFFF9u) << "EXC_RETURN: thread mode, main stack, no FP frame";
  EXPECT_EQ(b.word("seen_sp", 8), 16u + 5u) << "IPSR";
  // Frame order is R0 to R3, R12, LR, PC, xPSR. Entry 5 only fills the slot of LR, which the loop
  // skips, and xPSR at +28 is checked bit by bit below.
  const std::uint32_t expect[7] = {0xA0, 0xA1, 0xA2, 0xA3, 0xAC, b.cpu->read_word(c.frame + 20), b.sym("spin")};
  for (int i = 0; i < 7; ++i) {
    if (i == 5) continue;  // LR of the thread code: whatever reset left
    EXPECT_EQ(b.cpu->read_word(c.frame + 4 * i), expect[i]) << "frame word " << i;
  }
  std::uint32_t xpsr = b.cpu->read_word(c.frame + 28);
  EXPECT_EQ(xpsr & 0xF0000000u, 0xA0000000u) << "stacked flags";
  EXPECT_NE(xpsr & (1u << 24), 0u) << "stacked Thumb bit";
  // Return uses this bit to undo the padding: 0x20000FE0 + 32 is 0x20001000, and with the bit set
  // 4 more are added, giving back 0x20001004. Without it the interrupted code would resume with a
  // shifted stack.
  EXPECT_EQ((xpsr >> 9) & 1u, c.realigned ? 1u : 0u) << "stack realignment bit";

  // Back in thread mode at the interrupted instruction with every register as it was.
  EXPECT_EQ(b.cpu->ipsr(), 0u) << b.cpu->state();
  EXPECT_EQ(b.cpu->pc(), b.sym("spin"));
  // The frame is read from memory after the return has popped it; this works because the spinning
  // thread code has not overwritten the words below its stack pointer.
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_SP), c.sp);
  const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12};
  const std::uint32_t vals[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xAC};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.cpu->reg(regs[i]), vals[i]) << "register " << i;
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_R11), 0xABu);
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_XPSR) & 0xF0000000u, xpsr_before & 0xF0000000u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].entry);
  // Exception numbers count the 16 system slots first, so IRQ 5 is 16 + 5 = 21. The same numbering
  // applies to nvic().active() and nvic().pending(), whereas set_irq_enabled() and pend_irq() take
  // the bare IRQ number.
  EXPECT_EQ(events[0].exception, 21u);
  EXPECT_EQ(events[0].pc, b.sym("spin"));
  EXPECT_FALSE(events[1].entry);
  EXPECT_EQ(events[1].pc, b.sym("spin"));
  EXPECT_FALSE(b.cpu->nvic().active(21));
}

INSTANTIATE_TEST_SUITE_P(Alignment, ExceptionFrame,
                         ::testing::Values(FrameCase{0x20001000u, 0x20000FE0u, false},
                                           FrameCase{0x20001004u, 0x20000FE0u, true}));

// In the expected log a capital marks the start of a handler and the small letter the end of IRQ
// 0's. "ABa" means B ran nested inside A; "AaB" means it waited until A had finished.
struct PreemptCase {
  unsigned prigroup;
  std::uint8_t prio0, prio1;
  const char* log;
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
  *os << "PRIGROUP " << c.prigroup << ", priorities " << unsigned(c.prio0) << "/" << unsigned(c.prio1);
}

class Preemption : public ::testing::TestWithParam<PreemptCase> {};

// Only IRQ 0 is pended from here; IRQ 1 is raised by the image itself, so B in the log shows where
// it got in. PRIGROUP decides how many upper priority bits count for pre-emption. With 5, bits 7:6
// count: 0x40 against 0x20 is group 1 against 0, so B pre-empts, while 0x60 and 0x40 are both
// group 1, so B waits. With 7 no bits count and nothing pre-empts.
TEST_P(Preemption, HandlerOrderFollowsGroupPriority) {
  const PreemptCase& c = GetParam();
  TestBoard b("prio");
  // AIRCR takes a write only with the key 0x05FA in its upper half; PRIGROUP sits in bits 10:8.
  bus_write(b, kAircr, 0x05FA0000u | (c.prigroup << 8));
  // Each interrupt has one priority byte, hence the one-byte writes: a full word would also set
  // the priorities of its neighbours.
  bus_write(b, kIpr0 + 0, c.prio0, 1);
  bus_write(b, kIpr0 + 1, c.prio1, 1);
  bus_write(b, kIser0, 0x3);
  b.cpu->run_for(5 * kPsPerUs);
  b.cpu->pend_irq(0);
  b.cpu->run_for(20 * kPsPerUs);
  std::uint32_t n = b.word("log_len");
  std::string log;
  // The letters follow the 32-bit count, so letter i, counted from 1, is at log_len + 3 + i and
  // the first one at +4. The limit of 16 keeps a corrupt count from causing a long read.
  for (std::uint32_t i = 1; i <= n && i < 16; ++i) {
    char ch = 0;
    b.cpu->read_memory(b.sym("log_len") + 3 + i, &ch, 1);
    log += ch;
  }
  EXPECT_EQ(log, c.log) << "PRIGROUP " << c.prigroup << ", IRQ0 0x" << std::hex << int(c.prio0) << ", IRQ1 0x"
                        << int(c.prio1) << "\n"
                        << b.diagnostics();
  EXPECT_EQ(b.cpu->ipsr(), 0u) << b.cpu->state();
}

INSTANTIATE_TEST_SUITE_P(Table, Preemption,
                         ::testing::Values(PreemptCase{0, 0x40, 0x20, "ABa"}, PreemptCase{7, 0x40, 0x20, "AaB"},
                                           PreemptCase{5, 0x40, 0x20, "ABa"}, PreemptCase{5, 0x60, 0x40, "AaB"},
                                           PreemptCase{0, 0x40, 0x40, "AaB"}, PreemptCase{0, 0x20, 0x40, "AaB"}));

// The hook fires at the first instruction of each handler run and lowers the line in the third.
// The line is still high at the first two returns, which pends the interrupt again, and low at the
// third, which ends the series at 3.
TEST(CpuTest, LevelLinePendsAgainWhileHighAtReturn) {
  TestBoard b("counters");
  b.cpu->nvic().set_irq_enabled(3, true);
  int entries = 0;
  b.cpu->on_pc(b.sym("IRQ3_Handler"), [&] {
    if (++entries == 3) b.cpu->irq_sink().set_irq_level(3, false, b.cpu->now());
  });
  b.cpu->irq_sink().set_irq_level(3, true, 0);
  b.cpu->run_for(50 * kPsPerUs);
  EXPECT_EQ(b.word("counts", 8), 3u) << "the line was lowered during the third handler run";
  EXPECT_EQ(entries, 3);
  // A pulse that is over before the core looks still pends the interrupt once.
  b.cpu->irq_sink().set_irq_level(3, true, b.cpu->now());
  b.cpu->irq_sink().set_irq_level(3, false, b.cpu->now());
  b.cpu->run_for(50 * kPsPerUs);
  EXPECT_EQ(b.word("counts", 8), 4u);
}

// PRIMASK blocks exceptions of configurable priority, but NMI has a fixed priority above it. With
// both pended together, the NMI counter at +0 must rise while the IRQ 2 counter at +4 stays 0.
TEST(CpuTest, NmiIsTakenWithInterruptsMaskedAndIrqWaits) {
  TestBoard b("counters");
  // The image picks its waiting style from this word at start-up, so it has to be written before
  // the first run_for.
  b.set_word("mode", 1);  // cpsid i before waiting
  b.cpu->run_for(5 * kPsPerUs);
  b.cpu->nvic().set_irq_enabled(2, true);
  b.cpu->pend_irq(2);
  b.cpu->pend_nmi();
  b.cpu->run_for(20 * kPsPerUs);
  EXPECT_EQ(b.word("counts", 0), 1u) << "NMI entries";
  EXPECT_EQ(b.word("counts", 4), 0u) << "IRQ 2 must wait for PRIMASK";
  EXPECT_TRUE(b.cpu->nvic().pending(16 + 2));
  EXPECT_EQ(b.cpu->pc(), b.sym("spin")) << b.cpu->state();
}

TEST(CpuTest, WfiSleepsUntilAnInterruptEvenWithoutFastForward) {
  // The first option is fast-forward and the second lenient mode. With both off, any time skipped
  // here comes from WFI itself and not from the detection of polling loops.
  TestBoard b("counters", CpuOptions{false, false});
  b.set_word("mode", 2);
  b.cpu->nvic().set_irq_enabled(2, true);
  Picos entry = 0;
  b.cpu->on_exception([&](const ExceptionEvent& e) {
    // Keeps only the first entry; 0 stands for none seen yet, which is sound because the event
    // fires at 3 ms.
    if (e.entry && entry == 0) entry = e.time;
  });
  Event wake(b.sched, "wake", [&](Picos t) {
    b.cpu->pend_irq(2);
    (void)t;
  });
  wake.arm(3 * kPsPerMs);
  b.cpu->run_for(5 * kPsPerMs);
  EXPECT_EQ(b.word("counts", 4), 1u) << b.diagnostics();
  EXPECT_EQ(entry, 3 * kPsPerMs) << "taken at the event, not later";
  // Of the 5 ms run only start-up and one short handler need executing, so well over 4 ms must be
  // skipped. The instruction limit below confirms it from the other side.
  EXPECT_GT(b.cpu->stats().fast_forwarded, 4 * kPsPerMs) << "sleeping costs no emulation";
  EXPECT_LT(b.cpu->stats().instructions, 100u);
}

TEST(CpuTest, SysTickExceptionEveryMillisecond) {
  TestBoard b("counters");
  b.cpu->run_for(2 * kPsPerUs);
  // The counter runs from LOAD down to 0, so a period is LOAD + 1 cycles: 16,000 x 62.5 ns = 1 ms.
  // VAL is cleared before CTRL starts the timer, so that the first period is a full one.
  bus_write(b, stm32f407::kSysTick.address(SysTick::LOAD), 15999);  // LOAD: 1 ms at 16 MHz
  bus_write(b, stm32f407::kSysTick.address(SysTick::VAL), 0);
  bus_write(b, stm32f407::kSysTick.address(SysTick::CTRL), SysTick::kClksource | SysTick::kTickint | SysTick::kEnable);
  // The extra half millisecond puts the end of the run midway between ticks 10 and 11, so the few
  // cycles of entry latency cannot change the count.
  b.cpu->run_for(10 * kPsPerMs + 500 * kPsPerUs);
  EXPECT_EQ(b.word("counts", 12), 10u) << b.diagnostics();
  EXPECT_EQ(bus_read(b, stm32f407::kSysTick.address(SysTick::LOAD)), 15999u);
}

struct FaultCase {
  const char* name;
  std::uint32_t target;
  bool write;
  const char* where;  // symbol of the faulting instruction
  const char* block;  // what the report says is there
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BusFault : public ::testing::TestWithParam<FaultCase> {};

// The image makes one access chosen by target and op. The bus fault becomes a HardFault, whose
// handler loops, and the test checks the report text, the fault registers and the stacked frame
// against the same address and instruction.
TEST_P(BusFault, EscalatesToHardFaultAndIsReportedOnce) {
  const FaultCase& c = GetParam();
  TestBoard b("fault", {}, 0x100);  // TEST window is 0x100 bytes: the rest of its page is a hole
  b.set_word("target", c.target);
  b.set_word("op", c.write ? 1 : 0);
  b.cpu->run_for(20 * kPsPerUs);
  ASSERT_EQ(b.diag.count("bus-fault"), 1u) << b.diagnostics();
  const Diagnostic& d = b.diag.items().front();
  EXPECT_EQ(d.severity, Severity::Fault);
  char addr[16];
  std::snprintf(addr, sizeof addr, "0x%08X", c.target);
  EXPECT_NE(d.message.find(addr), std::string::npos) << d.message;
  EXPECT_NE(d.message.find(std::string(" (") + c.block + ")"), std::string::npos) << d.message;
  char pc[48];
  // The text stops after "+0x" on purpose: the absolute PC is pinned down by its symbol, and the
  // offset into Reset_Handler is left open.
  std::snprintf(pc, sizeof pc, "at PC 0x%08X (Reset_Handler+0x", b.sym(c.where));
  EXPECT_NE(d.message.find(pc), std::string::npos) << d.message;
  EXPECT_NE(d.message.find("HardFault"), std::string::npos) << d.message;

  EXPECT_EQ(b.cpu->ipsr(), 3u) << b.cpu->state();
  EXPECT_EQ(b.cpu->scb().cfsr() & 0x8200u, 0x8200u) << "BFARVALID | PRECISERR";
  EXPECT_EQ(b.cpu->scb().bfar(), c.target);
  EXPECT_NE(b.cpu->scb().hfsr() & (1u << 30), 0u) << "HFSR.FORCED";
  // The stacked PC is the seventh word, at +24. This relies on the handler pushing nothing, so
  // that MSP still points at the frame.
  std::uint32_t sp = b.cpu->reg(UC_ARM_REG_MSP);
  EXPECT_EQ(b.cpu->read_word(sp + 24), b.sym(c.where)) << "stacked PC is the faulting instruction";
  ASSERT_TRUE(b.cpu->halted_in().has_value()) << b.diagnostics();
  EXPECT_EQ(*b.cpu->halted_in(), "HardFault_Handler");
  // Runs on in the looping handler to show that neither report repeats: the two faults counted are
  // the bus fault and the stuck handler, once each.
  b.cpu->run_for(5 * kPsPerMs);
  EXPECT_EQ(b.diag.count("stuck-in-handler"), 1u) << b.diagnostics();
  EXPECT_EQ(b.diag.count(Severity::Fault), 2u) << b.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusFault,
    ::testing::Values(FaultCase{"ReadUnmapped", 0x30000000u, false, "fault_read", "nothing is mapped there"},
                      FaultCase{"WriteUnmapped", 0x30000000u, true, "fault_write", "nothing is mapped there"},
                      FaultCase{"ReadUnmodelledBlock", 0x50000000u, false, "fault_read", "USB OTG FS, not modelled"},
                      FaultCase{"WriteUnmodelledBlock", 0x40013800u, true, "fault_write", "SYSCFG, not modelled"},
                      FaultCase{"ReadHoleInMappedPage", kTestWindow + 0x200, false, "fault_read", "TIM2, not modelled"},
                      FaultCase{"WriteHoleInMappedPage", kTestWindow + 0x200, true, "fault_write",
                                "TIM2, not modelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// --lenient: whatever an image touches where nothing is, it reads 0, its writes are ignored, and
// each address is named once; Unicorn's limit on memory sections is never reached.
struct LenientCase {
  // The image reads count addresses from base on, stride bytes apart. As they all differ, count is
  // also the number of warnings expected.
  const char* name;
  std::uint32_t base, stride, count;
};
void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }
class Lenient : public ::testing::TestWithParam<LenientCase> {};

TEST_P(Lenient, UnmappedAccessesReadZeroAndWarnOncePerAddress) {
  const LenientCase& c = GetParam();
  TestBoard b("lenient_sweep", CpuOptions{true, true});
  // The image's parameters are three words: base at +0, stride at +4 and count at +8. They are
  // written before reset() so that the restarted program picks them up.
  b.set_word("base", c.base);
  b.set_word("base", c.stride, 4);
  b.set_word("base", c.count, 8);
  b.cpu->reset();
  b.cpu->run_for(10 * kPsPerMs);
  EXPECT_EQ(b.cpu->pc(), b.sym("done")) << b.cpu->state() << "\n" << b.diagnostics();
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_R3), 0u) << "every read gave 0";
  EXPECT_EQ(b.diag.count(Severity::Fault), 0u) << b.diagnostics();
  EXPECT_EQ(b.diag.count("unmapped-access"), c.count) << b.diagnostics();
}

// The cases stress different things: one access alone, 1280 separate pages-worth of addresses
// spread over 1.25 MiB, 4096 neighbouring words in 16 KiB, and a run of 256 words from 0x0FFFFC00
// that ends exactly at 0x10000000.
INSTANTIATE_TEST_SUITE_P(
    Table, Lenient,
    ::testing::Values(LenientCase{"OneAddressOfAnUnmodelledBlock", 0x50000010u, 4, 1},
                      LenientCase{"OneWordPerKibOverTheFsmcWindow", 0x60000000u, 0x400, 1280},
                      LenientCase{"EveryWordOfAHole", 0x30000000u, 4, 4096},
                      LenientCase{"ThePageAboveFlashUpToCcm", 0x0FFFFC00u, 4, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters: the first sweep, 64 reads 64 KiB apart, makes the core treat the region as a
// hole, and only then is a register bank mapped inside it. The second sweep must reach the bank
// and not the zeros served before.
TEST(CpuTest, AWindowMappedInsideALenientHoleAnswersThere) {
  TestBoard b("lenient_sweep", CpuOptions{true, true});
  b.set_word("base", 0x60000000u);
  b.set_word("base", 0x10000u, 4);
  b.set_word("base", 64, 8);  // 4 MiB of the hole mapped
  b.cpu->reset();
  b.cpu->run_for(1 * kPsPerMs);
  ASSERT_EQ(b.cpu->pc(), b.sym("done")) << b.cpu->state() << "\n" << b.diagnostics();
  RegisterBank late("LATE");
  late.define({.name = "ID", .offset = 0x0, .reset = 0x1234u, .writable = 0});
  b.bus.map(0x60100000u, 0x400, late);
  b.set_word("base", 0x60100000u);
  // With one read the stride left over from the first sweep has no effect, and R3 ends up holding
  // just the value of the ID register.
  b.set_word("base", 1, 8);
  b.cpu->reset();
  b.cpu->run_for(1 * kPsPerMs);
  EXPECT_EQ(b.cpu->pc(), b.sym("done")) << b.cpu->state() << "\n" << b.diagnostics();
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_R3), 0x1234u) << "the window mapped inside the hole answers";
  EXPECT_EQ(b.diag.count(Severity::Fault), 0u) << b.diagnostics();
}

// The image gives IRQ 12 no handler of its own, so its vector leads to the shared default loop.
// The symbol alone would not tell which interrupt arrived, hence the number in the name. The
// second run checks that the report is not repeated.
TEST(CpuTest, LoopInDefaultHandlerIsNamedWithItsInterrupt) {
  TestBoard b("frame");
  b.cpu->run_for(5 * kPsPerUs);
  b.cpu->nvic().set_irq_enabled(12, true);
  b.cpu->pend_irq(12);
  b.cpu->run_for(1 * kPsPerMs);
  ASSERT_TRUE(b.cpu->halted_in().has_value()) << b.cpu->state();
  EXPECT_EQ(*b.cpu->halted_in(), "Default_Handler (IRQ 12)");
  b.cpu->run_for(1 * kPsPerMs);
  EXPECT_EQ(b.diag.count("stuck-in-handler"), 1u) << b.diagnostics();
}

struct CycleCase {
  Timing timing;
  unsigned latency;
  bool prefetch;
  unsigned extra;        // set_extra_fetch_cycles
  std::uint64_t cycles;  // from `start` to `done`, counted by hand
};

void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << timing_name(c.timing) << ", " << c.latency << " wait states" << (c.prefetch ? ", prefetch" : "") << ", "
      << c.extra << " extra";
}

class CycleModel : public ::testing::TestWithParam<CycleCase> {};

// `start` (0x0800019E) is a nop at the end of flash line 0x08000190; `loop` (subs/bne) and `done`
// lie in line 0x080001A0, which the fetch enters once, sequentially, inside the first block.
TEST_P(CycleModel, CountedLoopTakesExactlyTheHandCountedCycles) {
  // All timing settings are made before the first instruction. Hooks at start and done then sample
  // the counters, so start-up code before `start` drops out of the difference.
  const CycleCase& c = GetParam();
  TestBoard b("cycles");
  b.cpu->set_timing(c.timing);
  b.cpu->set_flash_config(c.latency, c.prefetch, false);
  b.cpu->set_extra_fetch_cycles(c.extra);
  std::uint64_t at_start = 0, at_done = 0;
  Picos t_start = 0, t_done = 0;
  b.cpu->on_pc(b.sym("start"), [&] {
    at_start = b.cpu->cycles();
    t_start = b.cpu->now();
  });
  b.cpu->on_pc(b.sym("done"), [&] {
    at_done = b.cpu->cycles();
    t_done = b.cpu->now();
  });
  // Twice the expected count plus slack lets a model that is too slow still reach `done`, so that
  // it fails on the cycle comparison with a useful number and not on a missing sample.
  b.cpu->run_for(2 * (c.cycles + 100) * kCycle16);
  ASSERT_NE(at_done, 0u) << b.cpu->state();
  EXPECT_EQ(at_done - at_start, c.cycles);
  EXPECT_EQ(t_done - t_start, c.cycles * kCycle16);
}

// nop 1, 1000 x (subs 1 + bne 1), 999 taken branches + P, plus the stalls and extra fetch costs.
INSTANTIATE_TEST_SUITE_P(
    Table, CycleModel,
    ::testing::Values(
        CycleCase{Timing::Typical, 0, false, 0, 3000},   // 1 + 2000 + 999 (P 1)
        CycleCase{Timing::Typical, 5, false, 0, 3005},   // + 5: line 0x1A0 entered once; the branch stays in it
        CycleCase{Timing::Typical, 5, true, 0, 3000},    // the prefetch read line 0x1A0 during the 9 cycles of 0x190
        CycleCase{Timing::Typical, 0, false, 7, 17007},  // 3000 + 2001 instructions x 7
        CycleCase{Timing::Typical, 5, false, 7, 17012},  // 17007 + 5
        CycleCase{Timing::Typical, 5, true, 7, 17007},   // prefetch hides the line entry again
        CycleCase{Timing::Typical, 0, false, 3000, 6006000},  // 3000 + 2001 x 3000
        CycleCase{Timing::Fastest, 5, false, 0, 3000},        // no stall at all, P 1
        CycleCase{Timing::Slowest, 0, false, 0, 4998},        // 1 + 2000 + 999 x 3 (P 3)
        // 4998 + 5 (line 0x1A0 from the first block) + 999 x 5 (each pass re-reads it) + 5 (`done`'s block)
        CycleCase{Timing::Slowest, 5, true, 0, 10003}));

// Flash gets both 5 wait states and 100 extra cycles per fetch, so a single charge wrongly applied
// to the SRAM loop would show at once against 2999.
TEST(CpuTest, ExtraFetchCyclesLeaveCodeInSramAlone) {
  TestBoard b("cycles");
  b.cpu->set_flash_config(5, false, false);
  b.cpu->set_extra_fetch_cycles(100);
  // subs r0, #1 / bne (back 1) / b . at the start of the second KiB of SRAM.
  const std::uint32_t at = 0x20000800u;
  // The branch offset in 0xD1FD is -3 halfwords, counted from the branch address plus 4: at + 2 +
  // 4 - 6 = at, the subs. 0xE7FE is -2 halfwords, which makes it branch to itself.
  const std::uint16_t code[] = {0x3801, 0xD1FD, 0xE7FE};
  ASSERT_TRUE(b.cpu->write_memory(at, code, sizeof code));
  b.cpu->set_reg(UC_ARM_REG_R0, 1000);
  // Bit 0 set selects Thumb state; it is not part of the address, and so the hooks below use the
  // even one.
  b.cpu->set_reg(UC_ARM_REG_PC, at | 1u);
  std::uint64_t first = 0, done = 0;
  bool seen = false;
  // This hook fires on all 1000 passes, so only the first sample is kept. The hook on the final
  // self-branch keeps its first sample for the same reason.
  b.cpu->on_pc(at, [&] {
    if (!seen) first = b.cpu->cycles();
    seen = true;
  });
  b.cpu->on_pc(at + 4, [&] {
    if (done == 0) done = b.cpu->cycles();
  });
  b.cpu->run_for(1 * kPsPerMs);
  ASSERT_NE(done, 0u) << b.cpu->state();
  EXPECT_EQ(done - first, 2999u) << "1000 passes of subs and bne at 1 cycle each, 999 taken (P 1), no wait state";
}

TEST(CpuTest, PeripheralAccessSeesTheTimeAndPcOfItsOwnInstruction) {
  TestBoard b("cycles");
  b.cpu->set_flash_config(5, false, false);
  b.cpu->run_for(1 * kPsPerMs);
  std::vector<BusAccess> mine;
  for (const BusAccess& a : b.accesses)
    if (a.address >> 12 == kTestWindow >> 12) mine.push_back(a);
  ASSERT_EQ(mine.size(), 3u) << b.trace();
  const std::uint32_t pulse = b.sym("pulse");
  // The instructions here are two bytes each with a nop between accesses, so the three accesses
  // lie 4 bytes apart. A PC known only per block would give the same value for all three.
  EXPECT_EQ(mine[0].pc, pulse) << b.trace();
  EXPECT_EQ(mine[1].pc, pulse + 4) << b.trace();
  EXPECT_EQ(mine[2].pc, pulse + 8) << b.trace();
  // Reset_Handler (line 0x180) enters its line (5), mov.w 1, mov.w 1, enters line 0x190 (5), movs 1,
  // movs 1: 14 cycles to `pulse`; then str 1, nop 1, and the ldr waits 1 for the write buffer to
  // drain into the APB (3 cycles at HCLK/1): 3 more; then ldr 2 (after a nop: not pipelined) and 2
  // for its data from the APB, nop 1: 5 more.
  EXPECT_EQ(mine[0].time, 14 * kCycle16) << b.trace();
  EXPECT_EQ(mine[1].time - mine[0].time, 3 * kCycle16) << b.trace();
  EXPECT_EQ(mine[2].time - mine[0].time, 8 * kCycle16) << b.trace();
}

// One cycle at 168 MHz is 5952.38 ps, not a whole number. Rounding each cycle down would give 101
// x 5952 = 601,152 ps, 39 ps short, so the result holds only if the fraction is carried along.
TEST(CpuTest, TimeStaysExactAcrossAnHclkChange) {
  TestBoard b("hclk");
  Picos t_switch = 0;
  // A write to the window's CTRL switches HCLK to 168 MHz at the time of the write, as the clock
  // controller does when SW selects the PLL.
  TestBoard* board = &b;
  b.bus.add_observer([&, board](const BusAccess& a) {
    // Only the first write switches the clock, and it does so at the access's own time, so the
    // cycle of the write itself already runs at the new rate.
    if (a.write && a.address == kTestWindow && t_switch == 0) {
      t_switch = a.time;
      board->hclk.set(hz(168'000'000), a.time);
    }
  });
  Picos t_done = 0;
  b.cpu->on_pc(b.sym("done"), [&] {
    if (t_done == 0) t_done = b.cpu->now();
  });
  b.cpu->run_for(100 * kPsPerUs);
  ASSERT_NE(t_done, 0u);
  EXPECT_EQ(t_switch, 2 * kCycle16) << "two instructions at 16 MHz before the write";
  // The write and 100 nops at 168 MHz: 101 cycles = 601190.48 ps, first whole picosecond 601191.
  EXPECT_EQ(t_done - t_switch, 601'191u);
}

// What two runs of the idle image are compared by: entries pairs exception number and time, seen
// and isr are the image's own counters, jumps counts fast-forwards and loop_calls counts the
// optional hook.
struct IdleRun {
  std::vector<std::pair<unsigned, Picos>> entries;
  std::vector<Picos> handler_hits;
  std::uint32_t seen = 0, isr = 0;
  std::uint64_t instructions = 0, cycles = 0, jumps = 0;
  std::size_t loop_calls = 0;
};

// `loop_hook`: a PC callback inside the polling loop, which keeps the loop from being jumped over.
IdleRun run_idle(bool fast_forward, const char* loop_hook = nullptr) {
  TestBoard b("idle", CpuOptions{fast_forward, false});
  // 1370 us is exactly 21,920 cycles, so the added 17 ps moves tick n to 17 x n ps past a cycle
  // boundary. Interrupts thus arrive between cycles, where a careless jump would be off by one.
  Ticker ticker(b, 1'370 * kPsPerUs + 17);
  b.cpu->nvic().set_irq_enabled(7, true);
  IdleRun r;
  b.cpu->on_exception([&](const ExceptionEvent& e) {
    if (e.entry) r.entries.emplace_back(e.exception, e.time);
  });
  b.cpu->on_pc(b.sym("IRQ7_Handler"), [&] { r.handler_hits.push_back(b.cpu->now()); });
  if (loop_hook) b.cpu->on_pc(b.sym(loop_hook), [&] { ++r.loop_calls; });
  b.cpu->run_for(30 * kPsPerMs);
  r.seen = b.word("flag", 4);
  r.isr = b.word("flag", 8);
  r.instructions = b.cpu->stats().instructions;
  r.cycles = b.cpu->cycles();
  r.jumps = b.cpu->stats().fast_forwards;
  return r;
}

// Runs the same 30 ms with and without jumping. 30 / 1.37 is 21.9, so 21 ticks fit. Instruction
// and cycle counts must match too, which means skipped passes are counted as if executed; the jump
// counts prove that the two runs really took different routes.
TEST(CpuTest, FastForwardGivesTheSameResultsAsRunningEveryIteration) {
  IdleRun on = run_idle(true), off = run_idle(false);
  ASSERT_EQ(off.entries.size(), 21u) << "30 ms at one tick per 1.37 ms";
  EXPECT_EQ(on.entries, off.entries) << "times of interrupt entry";
  EXPECT_EQ(on.handler_hits, off.handler_hits);
  EXPECT_EQ(on.seen, off.seen);
  EXPECT_EQ(on.isr, 21u);
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_GT(on.jumps, 0u);
  EXPECT_EQ(off.jumps, 0u);
}

// A hook must see each pass, so the loop can no longer be jumped over. Trying two places in the
// loop shows that neither one shifts any time or count.
TEST(CpuTest, CallbackInsideAFastForwardedLoopKeepsTheTimingExact) {
  IdleRun jumped = run_idle(true);
  for (const char* at : {"poll", "poll_check"}) {
    IdleRun hooked = run_idle(true, at);
    EXPECT_EQ(hooked.entries, jumped.entries) << "callback at " << at;
    EXPECT_EQ(hooked.handler_hits, jumped.handler_hits) << "callback at " << at;
    EXPECT_EQ(hooked.seen, jumped.seen) << "callback at " << at;
    EXPECT_EQ(hooked.instructions, jumped.instructions) << "callback at " << at;
    EXPECT_EQ(hooked.cycles, jumped.cycles) << "callback at " << at;
    // A pass is ldr 2, cmp 1, beq 1 + P 1: 5 cycles, 96 000 in 30 ms at 16 MHz less the handler runs.
    EXPECT_GT(hooked.loop_calls, 90'000u) << "callback at " << at << " runs on every pass";
  }
}

// With no event armed nothing can change the polled register, so the core may jump straight to the
// end of the 10 s. It must report which address it waits on, and raise no diagnostic for waiting.
TEST(CpuTest, IdlePollWithNothingArmedJumpsToTheEndAndNamesTheRegister) {
  TestBoard b("idle");
  b.set_word("poll_io", 1);
  b.cpu->run_for(10 * kPsPerSecond);
  EXPECT_GE(b.cpu->now(), 10 * kPsPerSecond);
  EXPECT_TRUE(b.cpu->idle()) << b.cpu->state();
  ASSERT_TRUE(b.cpu->idle_poll_address().has_value());
  EXPECT_EQ(b.bus.describe(*b.cpu->idle_poll_address()), "TEST.DATA");
  EXPECT_GT(b.cpu->stats().fast_forwarded, 9 * kPsPerSecond);
  EXPECT_TRUE(b.diag.items().empty()) << b.diagnostics();
  // The register changes (as an event would change it): the loop leaves at once.
  b.test.raw(0x8) = 1;
  // The value was put straight into the register, with no event to announce it, so this run has to
  // read the register afresh and not go on from its earlier idle verdict.
  b.cpu->run_for(10 * kPsPerUs);
  EXPECT_EQ(b.cpu->pc(), b.sym("io_done")) << b.cpu->state();
}

// The interrupt is taken before `done` executes, so the stacked return address is `done` itself
// and the core arrives there a second time on return. The callback must stay quiet then, or it
// would pend the interrupt again without end.
TEST(CpuTest, PcCallbackInjectsAnInterruptBeforeThatInstruction) {
  TestBoard b("cycles");
  b.cpu->nvic().set_irq_enabled(9, true);
  std::uint32_t stacked = 0;
  int hits = 0;
  b.cpu->on_pc(b.sym("done"), [&] {
    ++hits;
    b.cpu->pend_irq(9);
  });
  b.cpu->on_exception([&](const ExceptionEvent& e) {
    if (e.entry) stacked = e.pc;
  });
  b.cpu->run_for(2 * kPsPerMs);
  EXPECT_EQ(stacked, b.sym("done")) << "return address of the injected interrupt";
  EXPECT_EQ(hits, 1) << "the callback runs once for one execution of the instruction";
}

}  // namespace
}  // namespace gcsim::test
