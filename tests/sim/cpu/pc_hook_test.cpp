// PC callbacks must not change what the core does: the same results, accesses and times with a
// callback at any address, in a loop, at a handler's first instruction or at every address, while
// interrupts and scheduled events make the core stop and resume all over the program.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

constexpr Picos kCycle16 = 62'500;  // ps per cycle at 16 MHz
constexpr unsigned kIrq7 = 16 + 7;
constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 10;

// What `calls` computes: each pass adds DATA (the value written on the previous pass) and mixes.
std::uint32_t expected_result() {
  std::uint32_t r5 = 1, data = 0;
  for (int pass = 0; pass < 24; ++pass) {
    r5 += data;
    r5 ^= r5 << 5;
    r5 ^= r5 >> 7;
    if (static_cast<std::int32_t>(r5) < 0)
      r5 = 0u - r5;
    else
      r5 += 3;
    data = r5;
  }
  return r5;
}

using Access = std::tuple<Picos, std::uint32_t, std::uint32_t, std::uint32_t, bool>;  // time, pc, address, value, write
using Exc = std::tuple<unsigned, bool, Picos, std::uint32_t>;                         // exception, entry, time, pc

std::string show(const Access& a) {
  std::ostringstream o;
  o << std::get<0>(a) << "ps pc=0x" << std::hex << std::get<1>(a) << (std::get<4>(a) ? " W 0x" : " R 0x")
    << std::get<2>(a) << " = 0x" << std::get<3>(a);
  return o.str();
}
std::string show(const Exc& e) {
  std::ostringstream o;
  o << (std::get<1>(e) ? "entry " : "return ") << std::get<0>(e) << " at " << std::get<2>(e) << "ps pc=0x" << std::hex
    << std::get<3>(e);
  return o.str();
}

// The first place two logs part, or "" when they are the same.
template <typename T>
std::string first_difference(const std::vector<T>& want, const std::vector<T>& got) {
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    if (i < want.size() && i < got.size() && want[i] == got[i]) continue;
    std::ostringstream o;
    o << "item " << i << ": expected " << (i < want.size() ? show(want[i]) : "nothing") << ", got "
      << (i < got.size() ? show(got[i]) : "nothing");
    return o.str();
  }
  return "";
}

struct Hit {
  Picos time;
  std::uint64_t cycles, instructions;
};

struct WorkRun {
  std::uint32_t result = 0, irqs = 0;
  bool finished = false;
  std::vector<Access> accesses;
  std::vector<Exc> exceptions;
  std::uint64_t cycles = 0, instructions = 0;
  std::map<std::uint32_t, std::vector<Hit>> hits;
  std::string diagnostics, state;
};

enum class Hooks { None, Symbols, EveryHalfword };

// Runs `calls` with IRQ 7 every 3.7 us and an event every 1.3 us (each makes the core stop at a
// block boundary and resume), with PC callbacks as asked.
WorkRun run_work(Hooks hooks, const std::vector<std::string>& symbols = {}, CpuOptions opt = {}) {
  TestBoard b("calls", opt);
  Ticker ticker(b, 3'700'000 + 37);
  Event nudge(b.sched, "nudge", [&](Picos t) { nudge.arm(t + 1'300'000 + 13); });
  nudge.arm(1'300'000 + 13);
  b.cpu->nvic().set_irq_enabled(7, true);
  WorkRun r;
  std::vector<std::uint32_t> addrs;
  if (hooks == Hooks::Symbols)
    for (const std::string& s : symbols) addrs.push_back(b.sym(s));
  if (hooks == Hooks::EveryHalfword)
    for (std::uint32_t a = b.sym("Reset_Handler"); a < b.sym("code_end"); a += 2) addrs.push_back(a);
  for (std::uint32_t a : addrs)
    b.cpu->on_pc(a, [&r, &b, a] {
      r.hits[a].push_back(Hit{b.cpu->now(), b.cpu->cycles(), b.cpu->stats().instructions});
    });
  b.cpu->on_exception([&](const ExceptionEvent& e) { r.exceptions.emplace_back(e.exception, e.entry, e.time, e.pc); });
  b.cpu->run_for(1 * kPsPerMs);
  r.result = b.word("result");
  r.irqs = b.word("irqs");
  r.finished = b.cpu->pc() == b.sym("finished");
  for (const BusAccess& a : b.accesses) r.accesses.emplace_back(a.time, a.pc, a.address, a.value, a.write);
  r.cycles = b.cpu->cycles();
  r.instructions = b.cpu->stats().instructions;
  r.diagnostics = b.diagnostics();
  r.state = b.cpu->state();
  return r;
}

std::size_t irq7_entries(const WorkRun& r) {
  std::size_t n = 0;
  for (const Exc& e : r.exceptions) n += std::get<0>(e) == kIrq7 && std::get<1>(e);
  return n;
}

TEST(PcHook, ProgramWithoutCallbacksComputesTheExpectedResult) {
  WorkRun r = run_work(Hooks::None);
  ASSERT_TRUE(r.finished) << r.state << "\n" << r.diagnostics;
  EXPECT_EQ(r.result, expected_result());
  EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics;
  EXPECT_GT(r.irqs, 20u) << "interrupts must fall all over the work";
  EXPECT_EQ(r.irqs, irq7_entries(r));
}

struct HookCase {
  const char* name;
  Hooks hooks;
  std::vector<std::string> symbols;
  // Expected number of calls at a symbol; -1: once per IRQ 7 entry.
  std::vector<std::pair<std::string, int>> counts;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class SameRun : public ::testing::TestWithParam<HookCase> {};

TEST_P(SameRun, CallbacksLeaveResultsAccessesAndTimesUnchanged) {
  const HookCase& c = GetParam();
  static const WorkRun base = run_work(Hooks::None);
  WorkRun r = run_work(c.hooks, c.symbols);
  ASSERT_TRUE(r.finished) << r.state << "\n" << r.diagnostics;
  EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics;
  EXPECT_EQ(r.result, base.result);
  EXPECT_EQ(r.irqs, base.irqs);
  EXPECT_EQ(first_difference(base.accesses, r.accesses), "") << "peripheral accesses";
  EXPECT_EQ(first_difference(base.exceptions, r.exceptions), "") << "exception entries and returns";
  EXPECT_EQ(r.cycles, base.cycles);
  EXPECT_EQ(r.instructions, base.instructions);

  TestBoard names("calls");
  for (const auto& [sym, n] : c.counts) {
    std::size_t want = n < 0 ? irq7_entries(base) : static_cast<std::size_t>(n);
    auto it = r.hits.find(names.sym(sym));
    EXPECT_EQ(it == r.hits.end() ? 0u : it->second.size(), want) << "calls at " << sym;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameRun,
    ::testing::Values(HookCase{"NeverReached", Hooks::Symbols, {"unused"}, {{"unused", 0}}},
                      HookCase{"InStackCountedLoop", Hooks::Symbols, {"delay_loop"}, {{"delay_loop", 24 * 30}}},
                      HookCase{"HandlerEntry", Hooks::Symbols, {"IRQ7_Handler"}, {{"IRQ7_Handler", -1}}},
                      HookCase{
                          "EveryHalfword",
                          Hooks::EveryHalfword,
                          {},
                          {{"outer", 24}, {"delay", 24}, {"delay_loop", 24 * 30}, {"mix", 24}, {"IRQ7_Handler", -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcHook, HandlerCallbackRunsAtTheFirstInstructionAfterEachEntry) {
  WorkRun r = run_work(Hooks::Symbols, {"IRQ7_Handler"});
  TestBoard names("calls");
  const std::vector<Hit>& hits = r.hits[names.sym("IRQ7_Handler")];
  std::vector<Picos> entries;
  for (const Exc& e : r.exceptions)
    if (std::get<0>(e) == kIrq7 && std::get<1>(e)) entries.push_back(std::get<2>(e));
  ASSERT_EQ(hits.size(), entries.size());
  ASSERT_FALSE(entries.empty());
  for (std::size_t i = 0; i < hits.size(); ++i)
    EXPECT_EQ(hits[i].time, entries[i] + kEntryCycles * kCycle16) << "handler run " << i;
}

TEST(PcHook, CyclesAndInstructionsAreExactInsideEveryCallback) {
  WorkRun r = run_work(Hooks::EveryHalfword);
  ASSERT_TRUE(r.finished) << r.state;
  // Merge the calls of all addresses into one trace, in time order.
  std::vector<std::pair<std::uint32_t, Hit>> trace;
  for (const auto& [addr, hits] : r.hits)
    for (const Hit& h : hits) trace.emplace_back(addr, h);
  // An IT that folds takes no cycle: the instruction count orders its call and the next.
  std::sort(trace.begin(), trace.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.cycles, a.second.instructions) < std::tie(b.second.cycles, b.second.instructions);
  });
  ASSERT_GT(trace.size(), 24u * 30u * 5u);
  TestBoard names("calls");
  const std::uint32_t loop = names.sym("delay_loop");
  std::size_t passes = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const Hit& h = trace[i].second;
    ASSERT_EQ(h.time, h.cycles * kCycle16) << "call " << i << " at 0x" << std::hex << trace[i].first;
    if (i == 0) continue;
    const Hit& p = trace[i - 1].second;
    std::uint64_t di = h.instructions - p.instructions;
    // The IT block in `mix` has one instruction that does not call back.
    ASSERT_TRUE(di == 1 || di == 2) << "call " << i << " at 0x" << std::hex << trace[i].first << std::dec << ": " << di
                                    << " instructions since the previous call";
  }
  // A pass of delay_loop, from its first instruction to the same again with no exception between:
  // ldr 2 + subs 1 + cmp 1 + str 1 + bgt.w 1 + P 1 = 7 cycles, 5 instructions; the first of the 30
  // passes of a call too, its ldr after a store (which nothing pipelines behind).
  const std::vector<Hit>& at_loop = r.hits[loop];
  for (std::size_t i = 1; i < at_loop.size(); ++i) {
    const std::uint64_t want = 7;
    bool interrupted = false;
    for (const Exc& e : r.exceptions)
      interrupted |= std::get<2>(e) >= at_loop[i - 1].time && std::get<2>(e) < at_loop[i].time;
    if (interrupted || at_loop[i].instructions - at_loop[i - 1].instructions != 5) continue;
    ++passes;
    ASSERT_EQ(at_loop[i].cycles - at_loop[i - 1].cycles, want) << "pass " << i << " of delay_loop";
  }
  EXPECT_GT(passes, 24u * 20u);
  // The same times at the symbols as a run with callbacks there alone.
  std::vector<std::string> symbols = {"outer", "delay", "delay_loop", "mix", "IRQ7_Handler"};
  WorkRun sparse = run_work(Hooks::Symbols, symbols);
  for (const std::string& s : symbols) {
    const std::vector<Hit>& want = sparse.hits[names.sym(s)];
    const std::vector<Hit>& got = r.hits[names.sym(s)];
    ASSERT_EQ(got.size(), want.size()) << s;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(got[i].cycles == want[i].cycles && got[i].instructions == want[i].instructions)
          << s << " call " << i << ": " << got[i].cycles << " cycles, " << got[i].instructions
          << " instructions; alone " << want[i].cycles << ", " << want[i].instructions;
  }
}

TEST(PcHook, ExceptionCallbacksSeeTheCyclesWhereEntryAndReturnStart) {
  TestBoard b("counters");
  b.cpu->nvic().set_irq_enabled(2, true);
  b.cpu->run_for(5 * kPsPerUs);
  struct Seen {
    Picos time, now;
    std::uint64_t cycles, instructions;
  };
  std::vector<Seen> exc, handler, spin;
  auto seen = [&](Picos t) { return Seen{t, b.cpu->now(), b.cpu->cycles(), b.cpu->stats().instructions}; };
  b.cpu->on_exception([&](const ExceptionEvent& e) { exc.push_back(seen(e.time)); });
  b.cpu->on_pc(b.sym("IRQ2_Handler"), [&] { handler.push_back(seen(0)); });
  b.cpu->on_pc(b.sym("spin"), [&] {
    if (exc.size() == 2 && spin.empty()) spin.push_back(seen(0));
  });
  b.cpu->pend_irq(2);
  b.cpu->run_for(5 * kPsPerUs);
  ASSERT_EQ(exc.size(), 2u) << b.diagnostics();
  ASSERT_EQ(handler.size(), 1u);
  ASSERT_EQ(spin.size(), 1u);
  for (const Seen& s : exc) {
    EXPECT_EQ(s.now, s.time) << "now() inside the callback";
    EXPECT_EQ(s.cycles * kCycle16, s.time) << "cycles() inside the callback";
  }
  // Entry: 12 cycles, no instruction. The handler, 5 instructions: ldr r0, [pc] 2; ldr r1, [r0, #4]
  // 2 (its address is the load before: no pipelining); adds 1; str r1, [r0, #4] 1; bx lr 1 + P 2:
  // 9 cycles. Return: 10 cycles from the bx lr on, whose 1 + P the handler's 9 hold: 7 more.
  EXPECT_EQ(handler[0].cycles, exc[0].cycles + kEntryCycles);
  EXPECT_EQ(handler[0].instructions, exc[0].instructions);
  EXPECT_EQ(exc[1].cycles, handler[0].cycles + 9);
  EXPECT_EQ(exc[1].instructions, handler[0].instructions + 5);
  EXPECT_EQ(spin[0].cycles, exc[1].cycles + kReturnCycles - 3);
  EXPECT_EQ(spin[0].instructions, exc[1].instructions);
}

}  // namespace
}  // namespace gcsim::test
