// The board as a debug target, with the real gatecount image: breakpoints and watchpoints stop
// where and when they should, reads from the debugger change nothing, stops change no result,
// and going back reaches exactly the state the run had.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <string>
#include <vector>

#include "gatecount_design.hpp"
#include "sim/core/text.hpp"
#include "sim/gdb/board_target.hpp"

namespace gcsim::gdb {
namespace {

BoardConfig config_at(MilliHz f) {
  BoardConfig c;
  c.signal = SignalGenerator(Waveform::square(f));
  return c;
}

struct Fixture {
  explicit Fixture(MilliHz f = hz(1000), Picos end = kNever)
      : t(config_at(f), ElfImage::load(GATECOUNT_ELF, stm32f407::cpu_memory_map().loadable()), end) {}
  BoardTarget t;
  Board& b() { return t.board(); }
  std::uint32_t sym(const char* n) { return b().symbol(n); }
  std::uint32_t word(std::uint32_t a) {
    std::uint32_t v = 0;
    EXPECT_EQ(t.read_memory(a, reinterpret_cast<std::uint8_t*>(&v), 4), 4u) << std::hex << a;
    return v;
  }
  std::uint32_t pc() {
    std::uint64_t v = 0;
    t.read_register(kRegPc, v);
    return static_cast<std::uint32_t>(v);
  }
  std::string where() { return b().image().describe(pc()); }
  // The board's line once it has named an interrupt storm or a lock-up, else empty: a starved
  // thread mode reaches nothing a test waits for, so a wait ends there (in device time, at once)
  // instead of running the storm to a time limit.
  std::string ended() {
    if (b().cpu.locked_up()) return "the processor locked up at " + gcsim::seconds_text(b().now());
    if (const auto& st = b().cpu.storm(); st && st->ongoing)
      return "an interrupt storm at " + gcsim::seconds_text(b().now()) + ": " +
             b().stuck_reason().value_or(st->handler);
    return {};
  }
  StopInfo go(Resume how = Resume::Continue) {
    return t.resume(how, [this] { return !ended().empty(); });
  }
};

// Every register gdb sees and all of SRAM: what "the same state" means.
struct State {
  std::array<std::uint64_t, kNumRegisters> regs{};
  std::vector<std::uint8_t> sram;
  std::uint64_t instructions = 0;
  Picos time = 0;
};
State state_of(Fixture& f) {
  State s;
  for (unsigned r = 0; r < kNumRegisters; ++r) f.t.read_register(r, s.regs[r]);
  s.sram.resize(0x20000);
  f.t.read_memory(0x20000000, s.sram.data(), s.sram.size());
  s.instructions = f.b().cpu.instructions();
  s.time = f.b().now();
  return s;
}
void expect_same(const State& a, const State& b, const std::string& what) {
  EXPECT_EQ(a.instructions, b.instructions) << what;
  EXPECT_EQ(a.time, b.time) << what;
  for (unsigned r = 0; r < kNumRegisters; ++r)
    EXPECT_EQ(a.regs[r], b.regs[r]) << what << ": register " << register_info(r).name;
  for (std::size_t i = 0; i < a.sram.size(); ++i) {
    if (a.sram[i] != b.sram[i]) {
      ADD_FAILURE() << what << ": SRAM differs first at 0x" << std::hex << 0x20000000 + i;
      break;
    }
  }
}

// The gate pin goes high when the timers start, low 1.1 s later while the first gate is open,
// and high again when it closes, 2.1 s after the timers start.
void expect_at_first_gate_end(Board& b) {
  std::optional<Picos> started, opened, closed;
  for (const PinChange& c : b.pb1()) {
    if (c.level && !started)
      started = c.time;
    else if (!c.level && started && !opened)
      opened = c.time;
    else if (c.level && opened && !closed)
      closed = c.time;
  }
  ASSERT_TRUE(started && opened && closed) << "the first gate has not ended at " << to_seconds(b.now()) << " s";
  // (The pin is switched to the timer a few instructions before the timer starts.)
  EXPECT_NEAR(to_seconds(*opened - *started), 1.1, 1e-5) << "closed for the first 1.1 s";
  EXPECT_EQ(*closed - *opened, 1000 * kPsPerMs) << "a gate of 1 s";
  EXPECT_GE(b.now(), *closed);
  EXPECT_LT(b.now() - *closed, 10 * kPsPerUs) << "the stop comes with the interrupt at the gate end";
}

TEST(BoardTarget, HaltsAtTheResetVectorUntilTold) {
  Fixture f;
  EXPECT_EQ(f.b().now(), 0);
  EXPECT_EQ(f.where().rfind("Reset_Handler", 0), 0u) << f.where();
}

TEST(BoardTarget, ABreakpointInTheGateEndHandlerStopsAtTheFirstGateEnd) {
  for (MilliHz freq : {hz(1000), hz(12345)}) {
    Fixture f(freq);
    ASSERT_TRUE(f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler")));
    StopInfo s = f.go();
    ASSERT_EQ(s.why, StopInfo::Why::Breakpoint) << f.where();
    EXPECT_EQ(s.breakpoint, BreakKind::Hardware);
    EXPECT_EQ(f.pc(), f.sym("TIM3_IRQHandler") & ~1u);
    expect_at_first_gate_end(f.b());
    // On to the display loop: Tim2Safe holds the count of the gate.
    f.t.remove_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
    ASSERT_TRUE(f.t.insert_watchpoint(WatchKind::Write, f.sym("Tim2Flag"), 4));
    ASSERT_EQ(f.go().why, StopInfo::Why::Watchpoint);
    EXPECT_NEAR(static_cast<double>(f.word(f.sym("Tim2Safe"))), freq / 1000.0, 1.0);
  }
}

TEST(BoardTarget, AWatchOnTheFlagStopsInTheHandlerThenInTheDisplayLoop) {
  Fixture f;
  std::uint32_t flag = f.sym("Tim2Flag");
  ASSERT_TRUE(f.t.insert_watchpoint(WatchKind::Write, flag, 4));
  struct Expect {
    const char* in;
    std::uint32_t value;
  };
  std::uint32_t last = 0;
  for (Expect e : {Expect{"TIM3_IRQHandler", 1}, Expect{"main", 0}, Expect{"TIM3_IRQHandler", 1}}) {
    // As gdb does for `watch`: a write of the value already there (the start-up code clearing
    // .bss) stops the board, and gdb goes on.
    StopInfo s = f.go();
    while (s.why == StopInfo::Why::Watchpoint && f.word(flag) == last && f.ended().empty()) s = f.go();
    ASSERT_EQ(f.ended(), "") << "waiting for Tim2Flag to become " << e.value << " in " << e.in;
    last = f.word(flag);
    ASSERT_EQ(s.why, StopInfo::Why::Watchpoint) << f.where();
    EXPECT_EQ(s.watch, WatchKind::Write);
    EXPECT_EQ(s.address, flag);
    EXPECT_EQ(f.where().rfind(e.in, 0), 0u) << f.where();
    EXPECT_EQ(f.word(flag), e.value) << f.where();
  }
}

TEST(BoardTarget, AWatchOnAPeripheralRegisterStopsAfterTheAccess) {
  Fixture f;
  const std::uint32_t tim2_cnt = 0x40000024;  // read by the gate-end handler
  ASSERT_TRUE(f.t.insert_watchpoint(WatchKind::Read, tim2_cnt, 4));
  StopInfo s = f.go();
  ASSERT_EQ(s.why, StopInfo::Why::Watchpoint);
  EXPECT_EQ(s.watch, WatchKind::Read);
  EXPECT_EQ(s.address, tim2_cnt);
  EXPECT_EQ(f.where().rfind("TIM3_IRQHandler", 0), 0u) << f.where();
}

// Displayed values and their times, and the screens: what a run shows.
std::vector<std::pair<Picos, Reading>> shown(Board& b) {
  std::vector<std::pair<Picos, Reading>> v;
  for (const DisplayedValue& d : b.values()) v.push_back({d.time, d.value});
  return v;
}

TEST(BoardTarget, StopsStepsAndDebuggerReadsChangeNothingTheBoardShows) {
  const Picos end = from_seconds(5.5);
  Fixture plain(hz(1000), end);
  ASSERT_EQ(plain.go().why, StopInfo::Why::Exited) << "waiting for the end at 5.5 s: " << plain.ended();

  Fixture debugged(hz(1000), end);
  debugged.t.insert_breakpoint(BreakKind::Software, debugged.sym("TIM3_IRQHandler"));
  debugged.t.insert_watchpoint(WatchKind::Write, debugged.sym("Tim2Flag"), 4);
  int stops = 0;
  for (;;) {
    StopInfo s = debugged.go();
    if (s.why == StopInfo::Why::Exited) break;
    ASSERT_EQ(debugged.ended(), "") << "waiting for the end at 5.5 s after " << stops << " stops";
    ++stops;
    // What gdb does at a stop: read registers, the stack, the timers and SysTick.
    std::vector<std::uint8_t> junk(0x400);
    for (std::uint32_t a : {0x40000000u, 0x40000400u, 0xE000E000u, 0x40023800u})
      debugged.t.read_memory(a, junk.data(), junk.size());
    for (int i = 0; i < 5; ++i) debugged.go(Resume::Step);
  }
  EXPECT_GE(stops, 9) << "three gate ends, each a breakpoint and two flag changes";
  EXPECT_EQ(shown(debugged.b()), shown(plain.b()));
  ASSERT_EQ(debugged.b().screens().size(), plain.b().screens().size());
  for (std::size_t i = 0; i < plain.b().screens().size(); ++i) {
    EXPECT_EQ(debugged.b().screens()[i].time, plain.b().screens()[i].time) << "screen " << i;
    EXPECT_EQ(debugged.b().screens()[i].row2, plain.b().screens()[i].row2) << "screen " << i;
  }
  EXPECT_EQ(debugged.b().cpu.instructions(), plain.b().cpu.instructions());
}

TEST(BoardTarget, ReadingSysTickFromTheDebuggerLeavesCountFlagSet) {
  Fixture f;
  // SysTick running with a short reload, then halted long after it wrapped.
  const std::uint32_t load = 1000, enable = 1, countflag = 1u << 16;
  f.b().bus.write(0xE000E014, load, 4, f.b().now(), 0);
  f.b().bus.write(0xE000E010, enable | 4, 4, f.b().now(), 0);
  f.b().run_for(from_seconds(0.001));
  std::uint32_t first = f.word(0xE000E010), second = f.word(0xE000E010);
  EXPECT_TRUE(first & countflag);
  EXPECT_TRUE(second & countflag) << "a debugger read must not clear COUNTFLAG";
}

TEST(BoardTarget, StepsBackReturnExactlyToEarlierStates) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  f.t.remove_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  const int n = 12;
  std::vector<State> forward{state_of(f)};
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(f.go(Resume::Step).why, StopInfo::Why::Step);
    forward.push_back(state_of(f));
    EXPECT_GT(forward.back().instructions, forward[forward.size() - 2].instructions);
  }
  for (int i = n - 1; i >= 0; --i) {
    ASSERT_EQ(f.go(Resume::ReverseStep).why, StopInfo::Why::Step);
    expect_same(state_of(f), forward[static_cast<std::size_t>(i)], "after " + std::to_string(n - i) + " steps back");
  }
  // And forwards again from there: the same states as the first time.
  for (int i = 1; i <= 3; ++i) {
    f.go(Resume::Step);
    expect_same(state_of(f), forward[static_cast<std::size_t>(i)], "stepping forwards again");
  }
}

TEST(BoardTarget, ReverseContinueStopsAtTheLastHitBeforeNow) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Software, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  State first = state_of(f);
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  EXPECT_NEAR(to_seconds(f.b().now() - first.time), 1.1, 0.001);
  StopInfo s = f.go(Resume::ReverseContinue);
  ASSERT_EQ(s.why, StopInfo::Why::Breakpoint);
  EXPECT_EQ(s.breakpoint, BreakKind::Software);
  expect_same(state_of(f), first, "back at the first hit");
  EXPECT_EQ(f.go(Resume::ReverseContinue).why, StopInfo::Why::HistoryBegin);
  EXPECT_EQ(f.b().cpu.instructions(), 0u);
}

// A Ctrl-C while going back ends it at once and leaves the board where it was, as an
// interrupted run would: in a long replay from reset (the second gate end comes before the first
// checkpoint of running is due), and in one from a checkpoint in the middle of the run.
TEST(BoardTarget, AnInterruptWhileGoingBackLeavesTheBoardWhereItWas) {
  struct Way {
    double checkpoint_every;
    int polls_before_interrupt;
  };
  for (Way way : {Way{1e9, 3}, Way{0, 0}}) {
    for (Resume how : {Resume::ReverseStep, Resume::ReverseContinue}) {
      Fixture f;
      f.t.set_checkpoint_interval(way.checkpoint_every);
      f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
      ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
      ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
      State before = state_of(f);
      int polls = 0;
      StopInfo s = f.t.resume(how, [&] { return ++polls > way.polls_before_interrupt; });
      const std::string what = std::string(how == Resume::ReverseStep ? "reverse-step" : "reverse-continue") +
                               (way.checkpoint_every == 0 ? " from a checkpoint" : " from reset");
      EXPECT_EQ(s.why, StopInfo::Why::Interrupt) << what;
      expect_same(state_of(f), before, "after an interrupted " + what);
    }
  }
}

// gdb takes every breakpoint out at a stop, steps off the one it stopped at and puts them back
// before it continues: a never-true conditional breakpoint does this at every hit.
TEST(BoardTarget, GdbsStepOverCycleStopsAtEveryPassAndARemovedBreakpointStopsNothing) {
  Fixture f(hz(1000), from_seconds(3));
  f.b().run_until(from_seconds(0.5));
  const std::uint32_t loop = f.pc();  // in the display loop, which comes round every few instructions
  f.t.insert_breakpoint(BreakKind::Hardware, loop);
  std::uint64_t last = f.b().cpu.instructions();
  for (int i = 0; i < 300; ++i) {
    StopInfo s = f.go();
    ASSERT_EQ(s.why, StopInfo::Why::Breakpoint) << "pass " << i;
    ASSERT_EQ(f.pc(), loop) << "pass " << i;
    ASSERT_GT(f.b().cpu.instructions(), last) << "pass " << i;
    last = f.b().cpu.instructions();
    f.t.remove_breakpoint(BreakKind::Hardware, loop);
    ASSERT_EQ(f.go(Resume::Step).why, StopInfo::Why::Step) << "pass " << i;
    EXPECT_EQ(f.b().cpu.instructions(), last + 1) << "one instruction, pass " << i;
    f.t.insert_breakpoint(BreakKind::Hardware, loop);
  }
  f.t.remove_breakpoint(BreakKind::Hardware, loop);
  EXPECT_EQ(f.go().why, StopInfo::Why::Exited) << "stopped at " << f.where();
}

TEST(BoardTarget, ChangesMadeByTheDebuggerAreReplayedWhenGoingBack) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  std::uint32_t marker = 0x5A5A1234;
  ASSERT_TRUE(f.t.write_memory(0x2001F000, reinterpret_cast<std::uint8_t*>(&marker), 4));
  EXPECT_EQ(f.t.monitor("freq 2k").rfind("input from 2.", 0), 0u);
  f.go(Resume::Step);
  f.go(Resume::Step);
  State ahead = state_of(f);
  f.go(Resume::ReverseStep);
  f.go(Resume::Step);
  expect_same(state_of(f), ahead, "a step back and forwards again");
  EXPECT_EQ(f.word(0x2001F000), marker);
  f.t.remove_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  f.t.insert_watchpoint(WatchKind::Write, f.sym("Tim2Flag"), 4);
  f.go();  // the second gate end: counts the input before the change
  f.go();
  f.go();  // the third: 2 kHz
  EXPECT_NEAR(static_cast<double>(f.word(f.sym("Tim2Safe"))), 2000, 1);
}

TEST(BoardTarget, MonitorTimingChangesTheCycleCountsFromNowOnAndGoingBackKeepsThem) {
  Fixture typical, slowest;
  for (Fixture* f : {&typical, &slowest}) f->t.insert_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  EXPECT_EQ(slowest.t.monitor("timing slowest"),
            "timing slowest (the processor's cycle counts, from the next block on)\n");
  typical.go();
  slowest.go();
  EXPECT_GT(slowest.b().cpu.cycles(), typical.b().cpu.cycles()) << "the same work in more cycles";
  State at = state_of(slowest);
  slowest.go();
  slowest.go(Resume::ReverseContinue);
  expect_same(state_of(slowest), at, "back at the first gate end under the slowest timing");
  EXPECT_EQ(slowest.t.monitor("timing"), "timing slowest (the processor's cycle counts)\n");
}

TEST(BoardTarget, AWatchpointStopReplayedIsTheSameState) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  // Inserted while stopped, as gdb does: the flag set in the handler, then taken in main.
  f.t.insert_watchpoint(WatchKind::Write, f.sym("Tim2Flag"), 4);
  std::vector<State> stops;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(f.go().why, StopInfo::Why::Watchpoint);
    stops.push_back(state_of(f));
  }
  for (const State& s : stops) {
    f.t.go_back_to(s.instructions);
    expect_same(state_of(f), s, "the watchpoint stop at " + f.where());
  }
  // Going back from right after the flag was taken finds that access first (gdb then steps back
  // over it), and the one that set the flag before it.
  StopInfo back = f.go(Resume::ReverseContinue);
  ASSERT_EQ(back.why, StopInfo::Why::Watchpoint);
  expect_same(state_of(f), stops[1], "reverse-continue from the access");
  ASSERT_EQ(f.go(Resume::ReverseStep).why, StopInfo::Why::Step);
  ASSERT_EQ(f.go(Resume::ReverseContinue).why, StopInfo::Why::Watchpoint);
  expect_same(state_of(f), stops[0], "reverse-continue to the access that set the flag");
}

struct MonitorCase {
  const char* command;
  std::vector<std::string> says;
};

TEST(BoardTarget, MonitorCommands) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  f.go();
  for (const MonitorCase& c : std::vector<MonitorCase>{
           {"help",
            {"reset [halt|run]", "halt ", "resume ", "time", "lcd", "freq F", "signal SPEC", "reg NAME", "timing [T]",
             "maskisr [auto|off]", "limits [on|off]", "checkpoints [MIB]"}},
           {"reg", {"usage: monitor reg NAME", "peripherals: ", " TIM2 ", " TIM3 ", " RCC ", " GPIOD "}},
           {"freq", {"usage: monitor freq F", "now: square"}},
           {"signal", {"usage: monitor signal SPEC", "now: "}},
           {"reset sideways", {"usage: monitor reset [halt|run]"}},
           {"time now", {"usage: monitor time:"}},
           {"halt", {"the board is halted already"}},
           {"maskisr", {"maskisr auto"}},
           {"maskisr sometimes", {"usage: monitor maskisr"}},
           {"limits", {"limits on: 6 hardware breakpoints"}},
           {"time", {"device time 2.", "cycles", "instructions"}},
           {"lcd", {"│" + design::caption_row() + "│"}},
           {"reg TIM3", {"TIM3 at 0x40000400", "PSC", "ARR", "CCR4"}},
           {"reg tim2", {"TIM2 at 0x40000000", "CNT"}},
           // Decoded as the firmware configured the counter: gated by ITR2 (TIM3's TRGO), counting
           // ETR; TIM3's OC4 in PWM mode 1 with preload driving TRGO; the PLL at 336 MHz VCO.
           {"reg TIM2", {"SMS=5 TS=2", "ECE=1", "CEN=1"}},
           {"reg TIM3", {"MMS=7", "OC4PE=1 OC4M=6", "CC4E=1", "CC4IE=1"}},
           {"reg RCC", {"PLLM=8 PLLN=336", "SW=2 SWS=2", "HSERDY=1"}},
           {"reg GPIOD", {"P12=1 P13=1 P14=1 P15=1"}},
           {"reg FLASH", {"LATENCY=5"}},
           {"reg FROB", {"no peripheral named 'FROB'"}},
           {"freq 200M", {"freq: "}},
           {"freq 0", {"constant low"}},
           {"signal square:1k,duty=2", {"signal: "}},
           {"timing", {"timing typical"}},
           {"timing sluggish", {"'sluggish' is not typical, fastest or slowest"}},
           {"frobnicate", {"unknown monitor command 'frobnicate'"}},
       }) {
    std::string out = f.t.monitor(c.command);
    for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << c.command << ":\n" << out;
  }
  // gdb shows a reply as C text: a command with a NUL in it is answered whole, not echoed.
  EXPECT_EQ(f.t.monitor(std::string("frob\0nicate", 11)),
            "monitor: byte 5 of the command is a control character (0x00); monitor help lists the commands\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(f.t.monitor("reset halt").find("Reset_Handler"), std::string::npos);
    EXPECT_EQ(f.b().now(), 0);
    ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
    expect_at_first_gate_end(f.b());
  }
}

// Writes made at one halt replace the earlier ones they cover, so a script that writes a word
// many times keeps one change; peripheral writes and flash programming keep each one, since each
// has its effect. Going back still finds the last values.
TEST(BoardTarget, RepeatedWritesAtOneHaltAreKeptOnceForGoingBack) {
  Fixture f;
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  const std::size_t before = f.t.changes_kept();
  const std::uint32_t safe = f.sym("Tim2Safe");
  for (std::uint32_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(f.t.write_memory(safe, reinterpret_cast<const std::uint8_t*>(&i), 4));
    ASSERT_TRUE(f.t.write_register(3, i));
  }
  EXPECT_EQ(f.t.changes_kept(), before + 2);
  const std::uint32_t odr = 0x40021014, v = 0;  // GPIOE_ODR
  f.t.write_memory(odr, reinterpret_cast<const std::uint8_t*>(&v), 4);
  f.t.write_memory(odr, reinterpret_cast<const std::uint8_t*>(&v), 4);
  EXPECT_EQ(f.t.changes_kept(), before + 4) << "each peripheral write counts";
  State after = state_of(f);
  f.go(Resume::Step);
  f.go(Resume::ReverseStep);
  expect_same(state_of(f), after, "after a step and a step back");
  EXPECT_EQ(f.word(safe), 19999u);
}

// The input and the timing belong to the bench: a reset of the board keeps what was chosen.
TEST(BoardTarget, AResetKeepsTheInputAndTheTimingChosenByMonitorCommands) {
  Fixture f;
  f.t.monitor("timing fastest");
  f.t.monitor("freq 2345");
  EXPECT_NE(f.t.monitor("reset halt").find("Reset_Handler"), std::string::npos);
  EXPECT_NE(f.t.monitor("timing").find("timing fastest"), std::string::npos);
  f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
  ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);  // the first gate's count is in Tim2Safe
  EXPECT_NEAR(static_cast<double>(f.word(f.sym("Tim2Safe"))), 2345, 1) << "the input after the reset";
}

TEST(BoardTarget, ResumeRunsTheBoardWhileGdbWaitsAndHaltStopsIt) {
  Fixture f;
  EXPECT_NE(f.t.monitor("resume").find("the board runs"), std::string::npos);
  ASSERT_TRUE(f.t.running_in_background());
  for (int i = 0; i < 10; ++i) f.t.run_in_background();
  const Picos ran = f.b().now();
  EXPECT_GT(ran, 0);
  EXPECT_NE(f.t.monitor("halt").find("halted at PC"), std::string::npos);
  EXPECT_FALSE(f.t.running_in_background());
  f.t.run_in_background();
  EXPECT_EQ(f.b().now(), ran) << "halted";
  EXPECT_NE(f.t.monitor("reset run").find("running"), std::string::npos);
  EXPECT_TRUE(f.t.running_in_background());
  EXPECT_EQ(f.b().now(), 0);
}

struct LimitCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> watches;  // address, length: all but the last fit
};

// As on the chip, unless lifted: the FPB's 6 code comparators, the DWT's 4 aligned power-of-two ranges.
TEST(BoardTarget, HardwareBreakpointsAndWatchpointsAreLimitedAsOnTheChip) {
  Fixture f;
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_TRUE(f.t.insert_breakpoint(BreakKind::Hardware, 0x08000200 + 2 * i)) << "breakpoint " << i;
  EXPECT_FALSE(f.t.insert_breakpoint(BreakKind::Hardware, 0x08000300)) << "a seventh";
  EXPECT_TRUE(f.t.insert_breakpoint(BreakKind::Hardware, 0x08000200)) << "the same one again";
  EXPECT_TRUE(f.t.insert_breakpoint(BreakKind::Software, 0x20000100)) << "software ones are not counted";
  for (const LimitCase& c : std::vector<LimitCase>{
           {"a fifth", {{0x20000000, 4}, {0x20000010, 4}, {0x20000020, 1}, {0x20000040, 64}, {0x20000100, 4}}},
           {"three bytes", {{0x20000000, 3}}},
           {"unaligned", {{0x20000004, 8}}},
           {"too large", {{0x20000000, 0x10000}}},
       }) {
    Fixture w;
    for (std::size_t i = 0; i < c.watches.size(); ++i) {
      const bool fits = i + 1 < c.watches.size();
      EXPECT_EQ(w.t.insert_watchpoint(WatchKind::Write, c.watches[i].first, c.watches[i].second), fits)
          << c.name << ", watch " << i;
    }
    w.t.monitor("limits off");
    EXPECT_TRUE(w.t.insert_watchpoint(WatchKind::Write, c.watches.back().first, c.watches.back().second))
        << c.name << " with the limits off";
  }
  f.t.monitor("limits off");
  EXPECT_TRUE(f.t.insert_breakpoint(BreakKind::Hardware, 0x08000300)) << "the limits off";
  EXPECT_TRUE(f.t.insert_breakpoint(BreakKind::Hardware, 0x20000200)) << "outside the code region, limits off";
  f.t.monitor("limits on");
  EXPECT_FALSE(f.t.insert_breakpoint(BreakKind::Hardware, 0x08000400));
}

// Stepping through the instant the gate-end interrupt becomes pending: with interrupts masked for
// the steps (the default) the steps stay in the display loop and the handler runs at the next
// continue; with maskisr off a step goes into the handler.
TEST(BoardTarget, StepsStayOutOfAPendingHandlerUnlessMaskisrIsOff) {
  Picos gate_end = 0;
  {
    Fixture f;
    f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
    ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
    gate_end = f.b().now();
  }
  for (bool masked : {true, false}) {
    Fixture f;
    if (!masked) f.t.monitor("maskisr off");
    f.b().run_until(gate_end - 2 * kPsPerUs);
    bool entered = false;
    for (int i = 0; i < 2000 && !entered; ++i) {
      ASSERT_EQ(f.go(Resume::Step).why, StopInfo::Why::Step);
      std::uint64_t primask = 0;
      f.t.read_register(kRegPrimask, primask);
      EXPECT_EQ(primask, 0u) << "PRIMASK is put back after each step";
      entered = f.b().cpu.ipsr() != 0;
    }
    EXPECT_GE(f.b().now(), gate_end) << "the steps reached the gate end";
    EXPECT_EQ(entered, !masked) << (masked ? "a masked step entered the handler at " : "no step entered the handler ")
                                << f.where();
    if (masked) {
      f.t.insert_breakpoint(BreakKind::Hardware, f.sym("TIM3_IRQHandler"));
      ASSERT_EQ(f.go().why, StopInfo::Why::Breakpoint);
      EXPECT_LT(f.b().now() - gate_end, 100 * kPsPerUs) << "the handler runs at the continue";
    }
  }
}

// Going back from far into a run, from the checkpoint before the point: the same state as a
// target that keeps no checkpoint and replays from reset. Checkpoints are taken after every
// slice of the run here, so that every step back starts from one in the middle.
struct Twins {
  explicit Twins(Picos end) : with(hz(1000), end), without(hz(1000), end) {
    with.t.set_checkpoint_interval(0);
    without.t.set_checkpoint_interval(1e9);  // only the reset's
  }
  // Both targets the same way; the stop of the one with checkpoints.
  StopInfo go(Resume how = Resume::Continue) {
    StopInfo s = with.go(how), r = without.go(how);
    EXPECT_EQ(s.why, r.why);
    return s;
  }
  void expect_same(const std::string& what) {
    gdb::expect_same(state_of(with), state_of(without), what);
    EXPECT_EQ(with.b().screens().size(), without.b().screens().size()) << what;
    EXPECT_EQ(with.b().pb1().size(), without.b().pb1().size()) << what;
  }
  Fixture with, without;
};

TEST(BoardTargetCheckpoints, GoingBackFromACheckpointLandsWhereAReplayFromResetLands) {
  Twins tw(from_seconds(30));
  ASSERT_EQ(tw.go().why, StopInfo::Why::Exited);
  EXPECT_GT(tw.with.t.checkpoints(), 100u) << "one per slice of 50 ms of device time";
  EXPECT_EQ(tw.without.t.checkpoints(), 1u);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(tw.go(Resume::ReverseStep).why, StopInfo::Why::Step);
    tw.expect_same("after " + std::to_string(i) + " steps back from 30 s");
  }
  for (Fixture* f : {&tw.with, &tw.without}) f->t.insert_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  tw.expect_same("back at the last gate end");
  EXPECT_GT(to_seconds(tw.with.b().now()), 28.9);
  ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  tw.expect_same("back at the gate end before it");
  ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  tw.expect_same("forwards again to the next gate end");
}

// A change made after going back holds from there on: the checkpoints of the history without it
// are not used again, and those taken before it stay good.
TEST(BoardTargetCheckpoints, AChangeInThePastReplacesTheHistoryAfterIt) {
  Twins tw(from_seconds(20));
  for (Fixture* f : {&tw.with, &tw.without}) f->t.insert_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  const std::size_t before = tw.with.t.checkpoints();
  std::uint32_t marker = 0xC0FFEE11;
  for (Fixture* f : {&tw.with, &tw.without}) {
    ASSERT_TRUE(f->t.write_memory(0x2001F000, reinterpret_cast<std::uint8_t*>(&marker), 4));
    EXPECT_EQ(f->t.monitor("freq 3k").rfind("input from ", 0), 0u);
  }
  EXPECT_LT(tw.with.t.checkpoints(), before) << "the checkpoints after the change are dropped";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  tw.expect_same("three gate ends on with the new input");
  EXPECT_EQ(tw.with.word(0x2001F000), marker);
  ASSERT_EQ(tw.go(Resume::ReverseStep).why, StopInfo::Why::Step);
  tw.expect_same("a step back after the change");
  for (Fixture* f : {&tw.with, &tw.without}) f->t.remove_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  ASSERT_EQ(tw.go().why, StopInfo::Why::Exited);
  tw.expect_same("at the end of the run");
  EXPECT_EQ(tw.with.b().shown_value(), 3000);
}

// Going back across a change of the timing or the input takes the board to before it, from a
// checkpoint taken before the change; forwards again, the change is made again where it was.
TEST(BoardTargetCheckpoints, GoingBackAcrossAChangeUndoesItAndRunningOnRedoesIt) {
  Twins tw(from_seconds(20));
  for (Fixture* f : {&tw.with, &tw.without}) f->t.insert_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  for (Fixture* f : {&tw.with, &tw.without}) {
    EXPECT_EQ(f->t.monitor("timing slowest").rfind("timing slowest", 0), 0u);
    EXPECT_EQ(f->t.monitor("freq 2500").rfind("input from ", 0), 0u);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  tw.expect_same("four gate ends after the change");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  tw.expect_same("two gate ends before the change");
  EXPECT_EQ(tw.with.b().cpu.timing(), Timing::Typical);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tw.go().why, StopInfo::Why::Breakpoint);
  tw.expect_same("forwards again past the change");
  EXPECT_EQ(tw.with.b().cpu.timing(), Timing::Slowest);
  EXPECT_EQ(tw.with.b().shown_value(), 2500);
}

TEST(BoardTargetCheckpoints, TheBudgetThinsTheOlderOnesAndGoingBackStillLandsRight) {
  Twins tw(from_seconds(30));
  const std::size_t budget = std::size_t{2} << 20;
  tw.with.t.set_checkpoint_budget(budget);
  ASSERT_EQ(tw.go().why, StopInfo::Why::Exited);
  EXPECT_LE(tw.with.t.checkpoint_bytes(), budget + budget / 4);
  EXPECT_GE(tw.with.t.checkpoints(), 2u);
  ASSERT_EQ(tw.go(Resume::ReverseStep).why, StopInfo::Why::Step);
  tw.expect_same("a step back with a thinned history");
  for (Fixture* f : {&tw.with, &tw.without}) f->t.insert_breakpoint(BreakKind::Hardware, f->sym("TIM3_IRQHandler"));
  ASSERT_EQ(tw.go(Resume::ReverseContinue).why, StopInfo::Why::Breakpoint);
  tw.expect_same("reverse-continue with a thinned history");
}

TEST(BoardTargetCheckpoints, MonitorCheckpointsTellsAndSetsTheBudget) {
  Fixture f;
  EXPECT_EQ(f.t.monitor("checkpoints").rfind("checkpoints: 1 kept", 0), 0u) << f.t.monitor("checkpoints");
  EXPECT_NE(f.t.monitor("checkpoints 16").find("of a 16 MiB budget"), std::string::npos);
  for (const char* bad : {"checkpoints lots", "checkpoints -1", "checkpoints 12x"})
    EXPECT_EQ(f.t.monitor(bad).rfind("usage: monitor checkpoints [MIB]", 0), 0u) << bad;
}

}  // namespace
}  // namespace gcsim::gdb
