// The processor's debugger support on `calls` with interrupts and events all over the run:
// instruction limits reach the same state however the run to them is divided, breakpoints stop
// before their instruction without patching the image, watchpoints stop right after the access,
// and none of it changes what the program computes or when it touches the bus.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <tuple>
#include <vector>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

// The program of pc_hook_test with IRQ 7 every 3.7 us and an event every 1.3 us.
struct Work {
  Work() : ticker(b, 3'700'000 + 37), nudge(b.sched, "nudge", [this](Picos t) { nudge.arm(t + 1'300'000 + 13); }) {
    nudge.arm(1'300'000 + 13);
    b.cpu->nvic().set_irq_enabled(7, true);
  }
  // Runs on until the debugger stops it (or 1 ms of device time has passed).
  Cpu::DebugStop run() {
    b.cpu->run_until(1 * kPsPerMs);
    return b.cpu->debug_stop();
  }
  TestBoard b{"calls"};
  Ticker ticker;
  Event nudge;
};

using Regs = std::array<std::uint32_t, 18>;
struct State {
  Regs regs{};
  std::uint64_t instructions = 0, cycles = 0;
  std::vector<std::uint32_t> stack;
  bool operator==(const State&) const = default;
};

State state_of(Cpu& cpu) {
  State s;
  for (int i = 0; i <= 12; ++i) s.regs[static_cast<std::size_t>(i)] = cpu.reg(UC_ARM_REG_R0 + i);
  s.regs[13] = cpu.reg(UC_ARM_REG_SP);
  s.regs[14] = cpu.reg(UC_ARM_REG_LR);
  s.regs[15] = cpu.pc();
  s.regs[16] = cpu.reg(UC_ARM_REG_XPSR);
  s.regs[17] = cpu.ipsr();
  s.instructions = cpu.instructions();
  s.cycles = cpu.cycles();
  for (std::uint32_t a = 0x20000F00; a < 0x20001000; a += 4) s.stack.push_back(cpu.read_word(a));
  return s;
}

std::string show(const State& s) {
  char b[160];
  std::snprintf(b, sizeof b, "insn %llu cycles %llu pc 0x%08X sp 0x%08X ipsr %u r5 0x%08X",
                static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cycles), s.regs[15],
                s.regs[13], s.regs[17], s.regs[5]);
  return b;
}

using Access = std::tuple<Picos, std::uint32_t, std::uint32_t, bool>;
std::vector<Access> accesses(const TestBoard& b) {
  std::vector<Access> v;
  for (const BusAccess& a : b.accesses) v.emplace_back(a.time, a.address, a.value, a.write);
  return v;
}

TEST(CpuDebug, AnInstructionLimitReachesTheSameStateHoweverTheRunIsDivided) {
  // One instruction at a time over the first 3000 instructions (through many interrupts)...
  Work stepped;
  std::vector<State> each{state_of(*stepped.b.cpu)};
  for (std::uint64_t n = 1; n <= 3000; ++n) {
    stepped.b.cpu->stop_at_instruction(n);
    ASSERT_EQ(stepped.run().kind, Cpu::DebugStop::Kind::Limit) << "at " << n;
    each.push_back(state_of(*stepped.b.cpu));
  }
  // ... and straight to a few of those counts on fresh boards.
  for (std::uint64_t n : {1ull, 2ull, 17ull, 403ull, 1499ull, 2999ull, 3000ull}) {
    Work direct;
    direct.b.cpu->stop_at_instruction(n);
    ASSERT_EQ(direct.run().kind, Cpu::DebugStop::Kind::Limit);
    EXPECT_EQ(state_of(*direct.b.cpu), each[n])
        << "at " << n << ": " << show(state_of(*direct.b.cpu)) << " vs " << show(each[n]);
  }
  // The stepped run goes on to the same result, the same accesses at the same times.
  stepped.b.cpu->stop_at_instruction(Cpu::kNoLimit);
  EXPECT_EQ(stepped.run().kind, Cpu::DebugStop::Kind::None);
  Work plain;
  plain.run();
  EXPECT_EQ(stepped.b.word("result"), plain.b.word("result"));
  EXPECT_EQ(stepped.b.cpu->pc(), stepped.b.sym("finished"));
  EXPECT_EQ(accesses(stepped.b), accesses(plain.b));
  EXPECT_EQ(stepped.b.cpu->instructions(), plain.b.cpu->instructions());
}

TEST(CpuDebug, ABreakpointStopsBeforeItsInstructionEveryTimeWithoutPatchingTheImage) {
  Work w;
  const std::uint32_t mix = w.b.sym("mix") & ~1u;
  const std::uint32_t code = w.b.cpu->read_word(mix);
  w.b.cpu->add_breakpoint(mix);
  EXPECT_EQ(w.b.cpu->read_word(mix), code) << "the image is never patched";
  int hits = 0;
  for (;;) {
    Cpu::DebugStop s = w.run();
    if (s.kind != Cpu::DebugStop::Kind::Breakpoint) break;
    ++hits;
    EXPECT_EQ(s.address, mix);
    EXPECT_EQ(w.b.cpu->pc(), mix);
    w.b.cpu->resume_from_breakpoint();
  }
  EXPECT_EQ(hits, 24) << "once a pass";
  EXPECT_EQ(w.b.cpu->pc(), w.b.sym("finished"));
  Work plain;
  plain.run();
  EXPECT_EQ(w.b.word("result"), plain.b.word("result"));
  EXPECT_EQ(accesses(w.b), accesses(plain.b));
}

struct WatchCase {
  const char* name;
  std::string symbol;    // watched address: a symbol, or empty for the test register
  std::uint32_t offset;  // from the symbol or the test window
  bool read, write;
  std::uint16_t accessed;  // the 16-bit instruction right before the stop
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class CpuWatch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(CpuWatch, StopsRightAfterTheAccessingInstruction) {
  const WatchCase& c = GetParam();
  Work w;
  const std::uint32_t addr = (c.symbol.empty() ? kTestWindow : w.b.sym(c.symbol)) + c.offset;
  w.b.cpu->add_watchpoint(addr, 4, c.read, c.write);
  Cpu::DebugStop s = w.run();
  ASSERT_EQ(s.kind, Cpu::DebugStop::Kind::Watchpoint) << show(state_of(*w.b.cpu));
  EXPECT_EQ(s.address, addr);
  EXPECT_EQ(s.write, c.write);
  std::uint16_t before = 0;
  w.b.cpu->read_memory(w.b.cpu->pc() - 2, &before, 2);
  EXPECT_EQ(before, c.accessed) << "stopped at " << w.b.cpu->describe(w.b.cpu->pc());
  // Continued to the end, the run is the same as without the watchpoint.
  for (int guard = 0; guard < 200 && w.run().kind == Cpu::DebugStop::Kind::Watchpoint; ++guard) {
  }
  w.b.cpu->remove_watchpoint(addr, 4, c.read, c.write);
  w.run();
  Work plain;
  plain.run();
  EXPECT_EQ(w.b.word("result"), plain.b.word("result"));
  EXPECT_EQ(accesses(w.b), accesses(plain.b));
}

// Thumb encodings: STR r5, [r4, #8] = 0x60A5; LDR r0, [r4, #8] = 0x68A0; STR r5, [r0] = 0x6005.
INSTANTIATE_TEST_SUITE_P(Accesses, CpuWatch,
                         ::testing::Values(WatchCase{"PeripheralWrite", "", 8, false, true, 0x60A5},
                                           WatchCase{"PeripheralRead", "", 8, true, false, 0x68A0},
                                           WatchCase{"SramWrite", "result", 0, false, true, 0x6005}),
                         [](const ::testing::TestParamInfo<WatchCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gcsim::test
