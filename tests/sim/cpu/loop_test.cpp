// Counting loops in closed form: each loop shape (as the compiler emits it at each optimisation
// level) ends in the same state, at the same cycle and instruction count, with its passes advanced
// without executing them as with every pass executed; an interrupt that arrives mid-loop at a known
// time sees the counter the thread is stepping as it would; a look-alike is executed pass by pass.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

struct Snapshot {
  std::array<std::uint32_t, 17> regs{};
  std::uint64_t instructions = 0, cycles = 0;
  std::vector<std::uint32_t> memory;  // the stack, `ticks` and `seen`
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(TestBoard& b) {
  Snapshot s;
  for (int i = 0; i <= 12; ++i) s.regs[static_cast<std::size_t>(i)] = b.cpu->reg(UC_ARM_REG_R0 + i);
  s.regs[13] = b.cpu->reg(UC_ARM_REG_SP);
  s.regs[14] = b.cpu->reg(UC_ARM_REG_LR);
  s.regs[15] = b.cpu->pc();
  s.regs[16] = b.cpu->reg(UC_ARM_REG_XPSR);
  s.instructions = b.cpu->instructions();
  s.cycles = b.cpu->cycles();
  for (std::uint32_t a = 0x20000F00; a < 0x20001000; a += 4) s.memory.push_back(b.cpu->read_word(a));
  s.memory.push_back(b.word("ticks"));
  s.memory.push_back(b.word("seen"));
  return s;
}

std::string show(const Snapshot& s) {
  char t[200];
  std::snprintf(t, sizeof t, "insn %llu cycles %llu pc 0x%08X r0 0x%X r2 0x%X r3 0x%X xpsr 0x%08X ticks %u seen %u",
                static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cycles), s.regs[15],
                s.regs[0], s.regs[2], s.regs[3], s.regs[16], s.memory[s.memory.size() - 2], s.memory.back());
  return t;
}

// One run of a loop shape: IRQ 0 is raised at `irq_at`; the state is taken at each of `stops`.
struct LoopRun {
  LoopRun(unsigned shape, std::uint32_t count, bool fast_forward, Timing timing, Picos irq_at)
      : b("loops", CpuOptions{fast_forward, false, timing}),
        irq(b.sched, "irq", [this](Picos) { b.cpu->pend_irq(0); }) {
    b.set_word("shape", shape);
    b.set_word("shape", count, 4);
    b.cpu->reset();
    if (irq_at != kNever) irq.arm(irq_at);
  }
  std::vector<Snapshot> run(const std::vector<Picos>& stops) {
    std::vector<Snapshot> out;
    for (Picos t : stops) {
      b.cpu->run_until(t);
      out.push_back(snapshot_of(b));
    }
    return out;
  }
  TestBoard b;
  Event irq;
};

struct Shape {
  const char* name;
  unsigned index;  // in the program's `shapes`
  std::uint32_t count;
  bool counting;        // advanced in closed form
  bool global_counter;  // steps `ticks`, which IRQ 0 reads
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class LoopShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(LoopShapes, EndAsWhenEveryPassExecutes) {
  const Shape& s = GetParam();
  // Stops before, inside and after the loop; IRQ 0 in the middle of it.
  const std::vector<Picos> stops{20 * kPsPerUs, 600 * kPsPerUs, 2 * kPsPerMs, 30 * kPsPerMs};
  for (Timing timing : {Timing::Typical, Timing::Fastest, Timing::Slowest}) {
    LoopRun executed(s.index, s.count, false, timing, 1 * kPsPerMs + 123'456);
    LoopRun advanced(s.index, s.count, true, timing, 1 * kPsPerMs + 123'456);
    const std::vector<Snapshot> want = executed.run(stops), got = advanced.run(stops);
    for (std::size_t i = 0; i < stops.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "timing " << static_cast<int>(timing) << ", stop " << i << "\n  executing: "
                                 << show(want[i]) << "\n  advanced:  " << show(got[i]);
    EXPECT_EQ(got.back().regs[15], advanced.b.sym("done")) << show(got.back());
    EXPECT_EQ(advanced.b.cpu->stats().exceptions, 1u) << "IRQ 0 ran once";
    if (s.global_counter) {
      const std::uint32_t seen = got.back().memory.back();
      EXPECT_TRUE(seen > 0 && seen < s.count) << "the handler read the counter mid-loop: " << seen;
    }
    const CpuStats& st = advanced.b.cpu->stats();
    if (s.counting) {
      EXPECT_GT(st.closed_forms, 0u) << "never advanced in closed form";
      EXPECT_GT(st.skipped_instructions, st.instructions / 2) << st.skipped_instructions << " of " << st.instructions;
    } else {
      EXPECT_EQ(st.closed_forms, 0u) << "a look-alike was advanced in closed form";
    }
    EXPECT_EQ(executed.b.cpu->stats().closed_forms, 0u) << "--no-fast-forward advanced a loop";
    EXPECT_EQ(advanced.b.diag.count(Severity::Fault), 0u) << advanced.b.diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoopShapes,
                         ::testing::Values(Shape{"O0DelayDown", 0, 20000, true, false}, Shape{"O0DelayUp", 1, 20000, true, false},
                                           Shape{"O0CountGlobal", 2, 20000, true, true}, Shape{"O1DelayDown", 3, 20000, true, false},
                                           Shape{"O2DelayDown", 4, 20000, true, false}, Shape{"O1DelayUp", 5, 20000, true, false},
                                           Shape{"O1SpinRegister", 6, 40000, true, false},
                                           Shape{"O2SpinRegister", 7, 40000, true, false},
                                           Shape{"O2CountGlobal", 8, 20000, true, true}, Shape{"OsDelayUp", 9, 20000, true, false},
                                           Shape{"OsSpinRegister", 10, 40000, true, false},
                                           Shape{"OsCountGlobal", 11, 20000, true, true},
                                           Shape{"StoreToAMovingAddress", 12, 1000, false, false},
                                           Shape{"ReadsAPeripheral", 13, 20000, false, false},
                                           Shape{"CallsOut", 14, 20000, false, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// A debugger inside a loop that has been advanced in closed form: a breakpoint or a watchpoint
// stops at the same pass and cycle, and a step is one instruction, as when every pass executes.
enum class Hold { Breakpoint, Watchpoint, Step, FarLimit };
struct DebugCase {
  const char* name;
  Hold hold;
};
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }
class DebugInsideALoop : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugInsideALoop, StopsWhereEveryPassExecuted) {
  const DebugCase& c = GetParam();
  auto stops = [&](bool fast_forward) {
    LoopRun r(3, 200000, fast_forward, Timing::Typical, kNever);  // o1_delay_down
    r.b.cpu->run_until(2 * kPsPerMs);  // well inside the loop, passes advanced so far
    const std::uint32_t slot = r.b.cpu->reg(UC_ARM_REG_SP) + 4;
    if (c.hold == Hold::Breakpoint) r.b.cpu->add_breakpoint(r.b.sym("o1_delay_down_store"));
    if (c.hold == Hold::Watchpoint) r.b.cpu->add_watchpoint(slot, 4, false, true);
    std::vector<Snapshot> out{snapshot_of(r.b)};
    for (int i = 0; i < 5; ++i) {
      if (c.hold == Hold::Step) r.b.cpu->stop_at_instruction(r.b.cpu->instructions() + 1);
      if (c.hold == Hold::FarLimit) r.b.cpu->stop_at_instruction(r.b.cpu->instructions() + 123457);
      if (c.hold == Hold::Breakpoint) r.b.cpu->resume_from_breakpoint();
      r.b.cpu->run_until(200 * kPsPerMs);
      EXPECT_NE(r.b.cpu->debug_stop().kind, Cpu::DebugStop::Kind::None) << "stop " << i << " did not come";
      out.push_back(snapshot_of(r.b));
    }
    return out;
  };
  const std::vector<Snapshot> want = stops(false), got = stops(true);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "stop " << i << "\n  executing: " << show(want[i]) << "\n  advanced:  " << show(got[i]);
  if (c.hold == Hold::Step)
    for (std::size_t i = 1; i < got.size(); ++i)
      EXPECT_EQ(got[i].instructions, got[i - 1].instructions + 1) << "a step is one instruction";
}

INSTANTIATE_TEST_SUITE_P(Table, DebugInsideALoop,
                         ::testing::Values(DebugCase{"Breakpoint", Hold::Breakpoint},
                                           DebugCase{"WatchpointOnTheCounter", Hold::Watchpoint},
                                           DebugCase{"Stepi", Hold::Step}, DebugCase{"FarLimit", Hold::FarLimit}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ClosedForm, AdvancesTheLoopBeforeTheDebuggerArrives) {
  LoopRun r(3, 200000, true, Timing::Typical, kNever);
  r.b.cpu->run_until(2 * kPsPerMs);
  EXPECT_GT(r.b.cpu->stats().closed_forms, 0u) << "the loop of the debugger cases is advanced in closed form";
}

}  // namespace
}  // namespace gcsim::test
