// Checkpoints of the processor: a board that saves, runs on (perhaps with its memory, registers,
// flash or interrupts changed meanwhile), restores and runs to T3 ends exactly where its twin,
// which ran straight to T3, ends: counts, device time, registers, memories, the system control
// space, the statistics and every bus access at its time and PC.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "sim/core/snapshot.hpp"

namespace gcsim::test {
namespace {

constexpr Picos kUs = kPsPerUs;

// Everything two runs must agree on, as lines, so that a difference reads as its first line.
std::vector<std::string> state_of(TestBoard& b) {
  std::vector<std::string> out;
  auto line = [&](const std::string& name, std::uint64_t v) { out.push_back(name + " " + std::to_string(v)); };
  Cpu& c = *b.cpu;
  line("instructions", c.instructions());
  line("cycles", c.cycles());
  line("now", c.now());
  static const std::pair<const char*, int> kRegs[] = {
      {"r0", UC_ARM_REG_R0},           {"r1", UC_ARM_REG_R1},
      {"r2", UC_ARM_REG_R2},           {"r3", UC_ARM_REG_R3},
      {"r4", UC_ARM_REG_R4},           {"r5", UC_ARM_REG_R5},
      {"r6", UC_ARM_REG_R6},           {"r7", UC_ARM_REG_R7},
      {"r8", UC_ARM_REG_R8},           {"r9", UC_ARM_REG_R9},
      {"r10", UC_ARM_REG_R10},         {"r11", UC_ARM_REG_R11},
      {"r12", UC_ARM_REG_R12},         {"sp", UC_ARM_REG_SP},
      {"lr", UC_ARM_REG_LR},           {"pc", UC_ARM_REG_PC},
      {"xpsr", UC_ARM_REG_XPSR},       {"msp", UC_ARM_REG_MSP},
      {"psp", UC_ARM_REG_PSP},         {"primask", UC_ARM_REG_PRIMASK},
      {"basepri", UC_ARM_REG_BASEPRI}, {"faultmask", UC_ARM_REG_FAULTMASK},
      {"control", UC_ARM_REG_CONTROL}, {"fpscr", UC_ARM_REG_FPSCR}};
  for (const auto& [name, id] : kRegs) line(name, c.reg(id));
  for (int i = 0; i < 32; ++i) line(std::string(1, 's').append(std::to_string(i)), c.reg(UC_ARM_REG_S0 + i));
  for (const MemoryRegion& r : {kChipMemory.sram, kChipMemory.ccm}) {
    std::vector<std::uint8_t> bytes(r.size);
    c.read_memory(r.base, bytes.data(), bytes.size());
    for (std::uint32_t off = 0; off < r.size; off += 0x400)
      line(std::string(r.name) + "+" + std::to_string(off),
           std::hash<std::string>{}(std::string(bytes.begin() + off, bytes.begin() + off + 0x400)));
  }
  {
    std::string flash(kChipMemory.flash.size, '\0');
    c.read_memory(kChipMemory.flash.base, flash.data(), flash.size());
    line("flash", std::hash<std::string>{}(flash));
  }
  for (unsigned e = 1; e < kNumExceptions; ++e)
    if (c.nvic().pending(e) || c.nvic().active(e)) line("exception " + std::to_string(e), c.nvic().active(e));
  line("cfsr", c.scb().cfsr());
  line("hfsr", c.scb().hfsr());
  line("systick", c.systick().value(c.now()));
  line("locked", c.locked_up());
  line("idle", c.idle());
  line("storm", c.storm() ? c.storm()->entries : 0);
  const CpuStats& s = c.stats();
  line("exceptions", s.exceptions);
  line("fast_forwards", s.fast_forwards);
  line("fast_forwarded", s.fast_forwarded);
  line("closed_forms", s.closed_forms);
  line("closed_form", s.closed_form);
  line("skipped", s.skipped_instructions);
  for (const BusAccess& a : b.accesses) {
    char t[96];
    std::snprintf(t, sizeof t, "access %llu pc %08X %c %08X = %08X", static_cast<unsigned long long>(a.time), a.pc,
                  a.write ? 'W' : 'R', a.address, a.value);
    out.push_back(t);
  }
  return out;
}

// "" when equal, else the first difference.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(none)", g = i < got.size() ? got[i] : "(none)";
    if (w != g) return "want " + w + ", got " + g;
  }
  return "";
}

// The parts of the test board outside the processor, saved and restored beside it as the board
// does with its own parts.
struct Harness {
  explicit Harness(TestBoard& b) : b(b) {}
  struct Saved {
    std::size_t accesses = 0;
    std::vector<std::uint32_t> test;
    std::vector<Picos> events;
    MilliHz hclk = 0;
    std::unique_ptr<snapshot::Saved> cpu;
  };
  Saved save() const {
    Saved s;
    s.accesses = b.accesses.size();
    for (std::uint32_t off : {0u, 4u, 8u}) s.test.push_back(b.test.raw(off));
    for (const Event* e : events) s.events.push_back(e->when());
    s.hclk = b.hclk.frequency();
    s.cpu = b.cpu->save();
    return s;
  }
  void restore(const Saved& s) {
    b.cpu->restore(*s.cpu);
    b.accesses.resize(s.accesses);
    for (std::size_t i = 0; i < 3; ++i) b.test.raw(static_cast<std::uint32_t>(4 * i)) = s.test[i];
    for (std::size_t i = 0; i < events.size(); ++i) snapshot::Keep<Event>::restore(*events[i], s.events[i]);
    b.hclk.restore_frequency(s.hclk);
  }
  TestBoard& b;
  std::vector<Event*> events;
};

// A program and what drives it.
struct Rig {
  Rig(const std::string& prog, CpuOptions opt, std::function<void(Rig&)> setup) : b(prog, opt), h(b) {
    if (setup) setup(*this);
  }
  // An event that pends `irq` every `period` from `first`.
  void periodic_irq(unsigned irq, Picos first, Picos period) {
    auto e = std::make_unique<Event>(b.sched, "pend", [this, irq, period](Picos t) {
      b.cpu->pend_irq(irq);
      events.back()->arm(t + period);
    });
    e->arm(first);
    b.cpu->nvic().set_irq_enabled(irq, true);
    h.events.push_back(e.get());
    events.push_back(std::move(e));
  }
  void ticker(Picos period) {
    tick = std::make_unique<Ticker>(b, period);
    b.cpu->nvic().set_irq_enabled(7, true);
    h.events.push_back(&tick->ev);
  }
  TestBoard b;
  Harness h;
  std::vector<std::unique_ptr<Event>> events;
  std::unique_ptr<Ticker> tick;
};

// Where the checkpoint is taken: at the end of a slice, or at a debugger's stop after T1.
// (Handler and InsideBlock: a breakpoint on the instruction 4 bytes into the symbol.)
enum class SaveAt { Time, Breakpoint, Limit, Watchpoint, Handler, InsideBlock };
// What happens between the checkpoint and the restore (besides running on to T2).
enum class Meanwhile { Run, Registers, Memory, RamCode, Flash, Interrupts, FlashSettings };

struct TwinCase {
  const char* name;
  const char* program;
  std::function<void(Rig&)> setup;
  Picos t1, t2, t3;
  SaveAt at = SaveAt::Time;
  Meanwhile meanwhile = Meanwhile::Run;
  const char* symbol = nullptr;  // breakpoint or watched word
  // What the core is in at the checkpoint, which the case is there for.
  std::function<bool(const Cpu&, bool fast_forward)> in_state = nullptr;
};

struct TwinParam {
  TwinCase c;
  Timing timing;
  bool fast_forward;
};
void PrintTo(const TwinParam& p, std::ostream* os) { *os << p.c.name; }

void meddle(Rig& r, Meanwhile m) {
  Cpu& c = *r.b.cpu;
  switch (m) {
    case Meanwhile::Run: break;
    case Meanwhile::Registers:
      for (int i = 0; i <= 12; ++i) c.set_reg(UC_ARM_REG_R0 + i, 0xDEAD0000u + static_cast<unsigned>(i));
      c.set_reg(UC_ARM_REG_S16, 0x40490FDBu);
      c.set_reg(UC_ARM_REG_BASEPRI, 0x20);
      break;
    case Meanwhile::Memory:
      for (std::uint32_t a = kChipMemory.sram.base; a < kChipMemory.sram.base + 0x2000; a += 4) {
        std::uint32_t v = a * 2654435761u;
        c.write_memory(a, &v, 4);
      }
      break;
    case Meanwhile::RamCode: r.b.set_word("swap", 1); break;
    case Meanwhile::Flash: {
      std::vector<std::uint8_t> alt(12);
      c.read_memory(r.b.sym("flash_alt") & ~1u, alt.data(), alt.size());
      ASSERT_TRUE(c.program_flash(r.b.sym("flash_work") & ~1u, alt.data(), alt.size()));
      break;
    }
    case Meanwhile::FlashSettings:  // FLASH_ACR written: no wait states, no prefetch, no caches
      c.set_flash_config(0, false, false, false);
      c.set_apb_prescalers(4, 2);
      break;
    case Meanwhile::Interrupts:
      c.pend_nmi();
      c.pend_irq(3);
      c.nvic().set_irq_enabled(3, true);
      break;
  }
}

// Runs to t1, then on to the debugger's stop the case asks for.
void run_to_checkpoint(Rig& r, const TwinCase& c) {
  Cpu& cpu = *r.b.cpu;
  cpu.run_until(c.t1);
  const std::uint32_t addr = c.symbol ? r.b.sym(c.symbol) & ~1u : 0;
  const std::uint32_t bkpt = c.at == SaveAt::Handler || c.at == SaveAt::InsideBlock ? addr + 4 : addr;
  switch (c.at) {
    case SaveAt::Time: return;
    case SaveAt::Breakpoint:
    case SaveAt::Handler:
    case SaveAt::InsideBlock: cpu.add_breakpoint(bkpt); break;
    case SaveAt::Limit: cpu.stop_at_instruction(cpu.instructions() + 37); break;
    case SaveAt::Watchpoint: cpu.add_watchpoint(addr, 4, false, true); break;
  }
  cpu.run_until(c.t2);
  ASSERT_NE(cpu.debug_stop().kind, Cpu::DebugStop::Kind::None) << "no debugger stop before T2";
  if (c.at == SaveAt::Handler) {
    ASSERT_NE(cpu.ipsr(), 0u) << "not in a handler";
  }
  cpu.remove_breakpoint(bkpt);
  cpu.remove_watchpoint(addr, 4, false, true);
  cpu.stop_at_instruction(Cpu::kNoLimit);
}

class Twin : public ::testing::TestWithParam<TwinParam> {};

TEST_P(Twin, RestoredRunEndsWhereTheStraightRunEnds) {
  const TwinParam& p = GetParam();
  const CpuOptions opt{p.fast_forward, false, p.timing};
  // The twins run in the slices the restored runs run in: the statistics of jumps over loops
  // count the jumps, which the end of a slice bounds.
  const Picos t2 = p.c.t2 + 50 * kUs;
  auto straight = [&](bool to_second) {
    Rig a(p.c.program, opt, p.c.setup);
    run_to_checkpoint(a, p.c);
    if (to_second) a.b.cpu->run_until(t2);
    a.b.cpu->run_until(p.c.t3);
    return state_of(a.b);
  };
  const std::vector<std::string> want_first = straight(false), want_second = straight(true);
  if (HasFatalFailure()) return;

  Rig b(p.c.program, opt, p.c.setup);
  run_to_checkpoint(b, p.c);
  if (p.c.in_state) {
    ASSERT_TRUE(p.c.in_state(*b.b.cpu, p.fast_forward)) << "checkpoint not in its state: " << b.b.cpu->state();
  }
  const Harness::Saved first = b.h.save();
  const Picos at = b.b.cpu->now();
  b.b.cpu->run_until(t2);
  const Harness::Saved second = b.h.save();
  meddle(b, p.c.meanwhile);
  b.b.cpu->run_until(p.c.t3 + 100 * kUs);

  // Back to the first checkpoint, to the newer one after it, and to the first again.
  b.h.restore(first);
  EXPECT_EQ(b.b.cpu->now(), at);
  EXPECT_EQ(b.b.cpu->debug_stop().kind, Cpu::DebugStop::Kind::None);
  b.b.cpu->run_until(p.c.t3);
  EXPECT_EQ(difference(want_first, state_of(b.b)), "") << "first restore";
  b.h.restore(second);
  b.b.cpu->run_until(p.c.t3);
  EXPECT_EQ(difference(want_second, state_of(b.b)), "") << "newer after older";
  meddle(b, p.c.meanwhile);
  b.b.cpu->run_until(p.c.t3 + 30 * kUs);
  b.h.restore(first);
  b.b.cpu->run_until(p.c.t3);
  EXPECT_EQ(difference(want_first, state_of(b.b)), "") << "first again";
}

// The checkpoint program runs with 5 wait states, prefetch and both caches of the flash
// accelerator, whose lines decide the cycles.
void work(Rig& r) { r.b.cpu->set_flash_config(5, true, true, true); }
// Asleep most of the time: flash without wait states, so that a pass is shorter than SysTick's period.
void checkpoint_mode(Rig& r, std::uint32_t mode) { r.b.set_word("mode", mode); }

const TwinCase kCases[] = {
    {"work_at_a_time", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs},
    {"work_registers_changed", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time,
     Meanwhile::Registers},
    {"work_memory_changed", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time, Meanwhile::Memory},
    {"work_ram_code_changed", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time,
     Meanwhile::RamCode},
    {"work_flash_programmed", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time,
     Meanwhile::Flash},
    {"work_flash_settings_changed", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time,
     Meanwhile::FlashSettings},
    {"work_interrupts_taken", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time,
     Meanwhile::Interrupts},
    {"work_at_a_breakpoint", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Breakpoint,
     Meanwhile::Flash, "flash_work"},
    // flash_work's second instruction: the rest of the block runs on from the checkpoint, in
    // the slot of the block cache that ram_work's takes meanwhile.
    {"work_stopped_inside_a_colliding_block", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs,
     SaveAt::InsideBlock, Meanwhile::Run, "flash_work"},
    {"work_at_an_instruction_limit", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Limit,
     Meanwhile::RamCode},
    {"work_at_a_watchpoint", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Watchpoint,
     Meanwhile::Registers, "results"},
    {"work_in_a_handler", "checkpoint", work, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Handler, Meanwhile::Memory,
     "SysTick_Handler"},
    {"work_asleep", "checkpoint", [](Rig& r) { checkpoint_mode(r, 1); }, 1'000 * kUs, 1'700 * kUs, 3'000 * kUs,
     SaveAt::Time, Meanwhile::Interrupts, nullptr,
     [](const Cpu& c, bool) {
       std::uint16_t before = 0;  // stopped right after a WFI: asleep
       return c.read_memory(c.pc() - 2, &before, 2) && before == 0xBF30;
     }},
    {"work_locked_up", "checkpoint",
     [](Rig& r) {
       // A stack outside RAM: the next SysTick entry cannot stack, nor can the HardFault after it.
       work(r);
       r.b.cpu->run_until(400 * kUs);
       r.b.cpu->set_reg(UC_ARM_REG_MSP, 0x10000000u);
     },
     1'000 * kUs, 1'700 * kUs, 3'000 * kUs, SaveAt::Time, Meanwhile::Run, nullptr,
     [](const Cpu& c, bool) { return c.locked_up(); }},
    {"loops_in_closed_form", "loops",
     [](Rig& r) {
       r.b.set_word("shape", 0);
       r.b.set_word("shape", 200'000, 4);
       r.b.cpu->reset();
     },
     3'000 * kUs, 4'000 * kUs, 9'000 * kUs, SaveAt::Time, Meanwhile::Memory, nullptr,
     [](const Cpu& c, bool ff) { return !ff || c.stats().closed_forms > 0; }},
    {"idle_polling", "idle", [](Rig& r) { r.ticker(1'370 * kUs + 17); }, 3'000 * kUs, 4'500 * kUs, 9'000 * kUs,
     SaveAt::Time, Meanwhile::Interrupts},
    {"calls_with_interrupts", "calls", [](Rig& r) { r.ticker(37 * kUs + 3); }, 100 * kUs, 200 * kUs, 600 * kUs,
     SaveAt::Limit, Meanwhile::Registers},
    {"prio_preemption", "prio",
     [](Rig& r) {
       r.periodic_irq(0, 3 * kUs, 41 * kUs);
       r.b.cpu->nvic().set_irq_enabled(1, true);
     },
     100 * kUs, 170 * kUs, 400 * kUs, SaveAt::Time, Meanwhile::Interrupts},
    {"counters_sleeping", "counters",
     [](Rig& r) {
       r.b.set_word("mode", 2);
       r.periodic_irq(2, 5 * kUs, 23 * kUs);
     },
     100 * kUs, 170 * kUs, 400 * kUs, SaveAt::Time, Meanwhile::Interrupts},
    {"dwt_counting", "dwt", nullptr, 2 * kUs, 5 * kUs, 40 * kUs},
    {"hclk_switched", "hclk",
     [](Rig& r) {
       // The first write to CTRL switches HCLK to 168 MHz, as the clock controller does for the PLL.
       TestBoard* b = &r.b;
       b->bus.add_observer([b](const BusAccess& a) {
         if (a.write && a.address == kTestWindow && b->hclk.frequency() != hz(168'000'000))
           b->hclk.set(hz(168'000'000), a.time);
       });
     },
     0, 5 * kUs, 20 * kUs},
    {"fault_taken", "fault",
     [](Rig& r) {
       r.b.set_word("target", 0x30000000u);
       r.b.set_word("op", 0);
     },
     5 * kUs, 8 * kUs, 30 * kUs, SaveAt::Time, Meanwhile::Registers, nullptr,
     [](const Cpu& c, bool) { return c.ipsr() == exc::kHardFault; }},
    {"counters_in_a_storm", "counters",
     [](Rig& r) {
       // IRQ 2's line stays high and its handler does not lower it: it is entered again and again.
       r.b.cpu->nvic().set_irq_enabled(2, true);
       r.b.cpu->irq_sink().set_irq_level(2, true, 0);
     },
     3'000 * kUs, 4'000 * kUs, 6'000 * kUs, SaveAt::Handler, Meanwhile::Memory, "IRQ2_Handler",
     [](const Cpu& c, bool) { return c.storm().has_value(); }},
};

std::vector<TwinParam> twin_params() {
  std::vector<TwinParam> out;
  for (const TwinCase& c : kCases)
    for (Timing t : {Timing::Typical, Timing::Fastest, Timing::Slowest})
      for (bool ff : {true, false}) {
        TwinParam p{c, t, ff};
        out.push_back(p);
      }
  return out;
}

std::string twin_name(const ::testing::TestParamInfo<TwinParam>& i) {
  return std::string(i.param.c.name) + "_" + timing_name(i.param.timing) + (i.param.fast_forward ? "_ff" : "_noff");
}

INSTANTIATE_TEST_SUITE_P(Table, Twin, ::testing::ValuesIn(twin_params()), twin_name);

// Every register a debugger can see comes back: core, FPU, the M-profile system registers and
// the IT bits of xPSR, which no stop of a run leaves set.
TEST(Checkpoint, RegistersComeBackWithFpuSystemAndItState) {
  TestBoard b("checkpoint");
  b.cpu->run_until(300 * kUs);
  Cpu& c = *b.cpu;
  c.set_reg(UC_ARM_REG_XPSR, (c.reg(UC_ARM_REG_XPSR) & ~0x0600FC00u) | 0x1C00u);
  c.set_reg(UC_ARM_REG_PRIMASK, 1);
  c.set_reg(UC_ARM_REG_BASEPRI, 0x40);
  c.set_reg(UC_ARM_REG_FAULTMASK, 1);
  c.set_reg(UC_ARM_REG_PSP, 0x20000800u);
  c.set_reg(UC_ARM_REG_FPSCR, 0x03C00000u);
  for (int i = 0; i < 32; ++i) c.set_reg(UC_ARM_REG_S0 + i, 0x3F800000u + static_cast<unsigned>(i));
  const std::vector<std::string> want = state_of(b);
  std::unique_ptr<snapshot::Saved> s = c.save();
  c.set_reg(UC_ARM_REG_XPSR, c.reg(UC_ARM_REG_XPSR) & ~0x0600FC00u);
  c.set_reg(UC_ARM_REG_PRIMASK, 0);
  c.set_reg(UC_ARM_REG_BASEPRI, 0);
  c.set_reg(UC_ARM_REG_FAULTMASK, 0);
  c.set_reg(UC_ARM_REG_CONTROL, 2);
  c.set_reg(UC_ARM_REG_PSP, 0);
  c.set_reg(UC_ARM_REG_FPSCR, 0);
  for (int i = 0; i < 32; ++i) c.set_reg(UC_ARM_REG_S0 + i, 0);
  c.restore(*s);
  EXPECT_EQ(difference(want, state_of(b)), "");
  EXPECT_EQ((c.reg(UC_ARM_REG_XPSR) >> 10) & 0x3Fu, 0x07u) << "IT bits";
}

// Checkpoints share what did not change: flash once, then only the pages of RAM that moved.
TEST(Checkpoint, UnchangedMemoryIsShared) {
  TestBoard b("checkpoint");
  b.cpu->run_until(300 * kUs);
  std::unique_ptr<snapshot::Saved> first = b.cpu->save();
  std::unique_ptr<snapshot::Saved> same = b.cpu->save();
  b.cpu->run_until(600 * kUs);
  std::unique_ptr<snapshot::Saved> later = b.cpu->save();
  EXPECT_GT(first->bytes(), kChipMemory.flash.size) << "the first holds flash";
  EXPECT_LT(same->bytes(), 16u * 1024) << "nothing changed";
  EXPECT_LT(later->bytes(), 32u * 1024) << "a few pages of RAM changed";
  // A restore puts back what the shared pages hold.
  std::uint32_t ticks = b.word("ticks");
  b.cpu->restore(*first);
  EXPECT_LT(b.word("ticks"), ticks);
  b.cpu->restore(*later);
  EXPECT_EQ(b.word("ticks"), ticks);
}

}  // namespace
}  // namespace gcsim::test

namespace gcsim::test {
namespace {

// The checks the core makes of an instruction (the alignment of LDRD) belong to the code at its
// address: flash programmed after a checkpoint brings its own, and a restore brings back the old.
TEST(Checkpoint, ChecksFollowTheCodeBackAndForth) {
  TestBoard b("recheck");
  Cpu& c = *b.cpu;
  c.run_until(50 * kPsPerUs);
  ASSERT_EQ(c.scb().cfsr(), 0u) << c.state();
  std::unique_ptr<snapshot::Saved> s = c.save();
  std::uint8_t ldrd[4];
  c.read_memory(b.sym("access_ldrd") & ~1u, ldrd, 4);
  ASSERT_TRUE(c.program_flash(b.sym("access") & ~1u, ldrd, 4));
  c.run_until(100 * kPsPerUs);
  EXPECT_NE(c.scb().cfsr() & (1u << 24), 0u) << "LDRD at an unaligned address: " << c.state();
  c.restore(*s);
  const std::uint32_t passes = b.word("passes");
  c.run_until(150 * kPsPerUs);
  EXPECT_EQ(c.scb().cfsr(), 0u) << "the LDR's own check: " << c.state();
  EXPECT_GT(b.word("passes"), passes);
}

// A checkpoint taken with CCR.UNALIGN_TRP set brings the trap back over code analysed without it.
TEST(Checkpoint, RestoredTrapBitsApplyToCodeAnalysedWithoutThem) {
  TestBoard b("recheck");
  Cpu& c = *b.cpu;
  constexpr std::uint32_t kCcr = 0xE000ED14u, kUnalignTrp = 1u << 3;
  std::uint32_t ccr = 0;
  ASSERT_TRUE(b.bus.read(kCcr, 4, c.now(), 0, ccr));
  ASSERT_TRUE(b.bus.write(kCcr, ccr | kUnalignTrp, 4, c.now(), 0));
  std::unique_ptr<snapshot::Saved> s = c.save();
  ASSERT_TRUE(b.bus.write(kCcr, ccr, 4, c.now(), 0));
  // Two runs: the first ends by analysing the code again for the new trap bits, the second does.
  c.run_until(25 * kPsPerUs);
  c.run_until(50 * kPsPerUs);
  ASSERT_EQ(c.scb().cfsr(), 0u) << "an unaligned LDR without the trap: " << c.state();
  c.restore(*s);
  c.run_until(50 * kPsPerUs);
  EXPECT_NE(c.scb().cfsr() & (1u << 24), 0u) << "the LDR with the trap: " << c.state();
}

}  // namespace
}  // namespace gcsim::test
