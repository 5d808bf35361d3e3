// Cycle counts of small instruction sequences, counted by hand from the Cortex-M4's instruction
// timing and the flash interface, in SRAM and in flash, at 0 and 5 wait states, with the prefetch
// buffer and the caches off and on, under each timing. Each sequence runs in a loop laid out over
// four 16-byte flash lines:
//   base+0x00  b.n seq            (the mark: one pass is from here to here)
//   base+0x20  seq ... b.n done
//   base+0x40  done: b.n base
// so a pass is three taken branches (1 + P each) and the sequence, plus the stall of each line
// the fetch enters: 0x00, 0x20, 0x40, and 0x30 when the sequence runs into it. The count is taken
// over a pass after the first two (the caches warm).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <vector>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

struct Sequence {
  const char* name;
  std::vector<std::uint16_t> code;  // at base+0x20, ending in its branch to done (patched)
  std::uint32_t r0 = 0x20001000u;   // the address the loads and stores are made through
};

// 8 nops fill line 0x20; the branch to done is in line 0x30.
const Sequence kNops{"nops", {0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0}};
// ldr r1, [r0] 2; ldr r2, [r0, #4] 1 (pipelined); str r1, [r0, #8] 1; str r2, [r0, #12] 1;
// adds r0, #0 1; ldr r3, [r0] 2 + 1 (its address is the register just written): 9 cycles.
const Sequence kLoads{"loads_and_stores", {0x6801, 0x6842, 0x6081, 0x60C2, 0x3000, 0x6803, 0}};
// ldr r1, [pc, #4] 2 (+ the flash read of its literal); nop 1; the branch; a pad; the literal.
const Sequence kLiteral{"literal_load", {0x4901, 0xBF00, 0, 0xBF00, 0x5678, 0x1234}};
// str r1, [r0, #8] 1; ldr r2, [r0, #12] 2: a load after a store does not pipeline (Cortex-M4 TRM
// 3.3.2: nothing can be pipelined after a store): 3.
const Sequence kStoreLoad{"store_then_load", {0x6081, 0x68C2, 0}};
// The FPU (TRM 3.3.3 and 7.2.3). vldr d0, [r0]; vldr d1, [r0, #8]: 3 each, documented 6.
const Sequence kVldrDouble{"vldr_64_x2", {0xED90, 0x0B00, 0xED90, 0x1B02, 0}};
// vmov d0, r0, r1; vmov r2, r3, d0: 2 each, documented 4.
const Sequence kVmovDouble{"vmov_double_x2", {0xEC41, 0x0B10, 0xEC53, 0x2B10, 0}};
// vdiv.f32 s0, s0, s1 and 13 independent adds r1, #1: the adds complete while the divide runs
// (documented about 14): 1 + 13 under fastest and typical, 14 + 13 under slowest.
const Sequence kVdivOverlap{"vdiv_then_13_integer",
                            {0xEE80, 0x0A20, 0x3101, 0x3101, 0x3101, 0x3101, 0x3101, 0x3101, 0x3101, 0x3101, 0x3101,
                             0x3101, 0x3101, 0x3101, 0x3101, 0}};
// vmla.f32 s0, s1, s2 and 2 adds r1, #1 (documented about 3): 1 + 2, slowest 3 + 2.
const Sequence kVmlaOverlap{"vmla_then_2_integer", {0xEE00, 0x0A81, 0x3101, 0x3101, 0}};
// ldr r1, [r0]; ldr r2, [r0, #4]; ldr r3, [r0, #8]; ldr r4, [r0, #12]: 2 + 1 + 1 + 1, from
// wherever r0 points: a table in flash (RM0090 3.4: each D-Code read waits LATENCY unless the
// D-cache holds its line; documented at 5 WS, D-cache off: at least 25), or RAM at an odd address
// or a halfword boundary (Cortex-M4 TRM 3.3.1: an unaligned word access is split, one cycle more
// at a halfword boundary, two at an odd address; documented 13-16 and 9-12).
const Sequence kFlashTable{"flash_table_loads", {0x6801, 0x6842, 0x6883, 0x68C4, 0}, 0x08000000u};
const Sequence kByteUnaligned{"byte_unaligned_loads", {0x6801, 0x6842, 0x6883, 0x68C4, 0}, 0x20001001u};
const Sequence kHalfUnaligned{"halfword_aligned_loads", {0x6801, 0x6842, 0x6883, 0x68C4, 0}, 0x20001002u};
// udiv r2, r1, r3 after the operands are set (TRM 3.3.1: 2-12, early termination by the quotient's
// size): movs r1, #3; movs r3, #7: no quotient bits, 2. movs r1, #100; movs r3, #7: 5 bits, 2 + 2.
// movw/movt r1, #0xFFFFFFFF; movs r3, #1: 32 bits, 12 (at most).
const Sequence kDivSmall{"udiv_3_by_7", {0x2103, 0x2307, 0xFBB1, 0xF2F3, 0}};
const Sequence kDivMid{"udiv_100_by_7", {0x2164, 0x2307, 0xFBB1, 0xF2F3, 0}};
const Sequence kDivLarge{"udiv_ffffffff_by_1", {0xF64F, 0x71FF, 0xF6CF, 0x71FF, 0x2301, 0xFBB1, 0xF2F3, 0}};
// ldr r1, [r0]; ldr r2, [r0]; ldr r3, [r0]; ldr r4, [r0] from a register on APB1 (the TEST window
// at TIM2's address): 2 + 1 + 1 + 1 of their own, and each waits for the AHB-APB bridge.
const Sequence kApbLoads{"apb1_loads", {0x6801, 0x6802, 0x6803, 0x6804, 0}, kTestWindow};
// str r1, [r0] four times to the same register: each goes into the one-entry write buffer.
const Sequence kApbStores{"apb1_stores", {0x6001, 0x6002, 0x6003, 0x6004, 0}, kTestWindow};

struct Case {
  const Sequence* seq;
  bool in_flash;
  unsigned latency;
  bool prefetch, icache, dcache;
  Timing timing;
  std::uint64_t cycles;  // one pass, counted by hand (see the table)
  unsigned apb1 = 1;     // HCLK / PCLK1
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.seq->name << (c.in_flash ? " in flash, " : " in SRAM, ") << c.latency << " ws"
      << (c.prefetch ? ", prefetch" : "") << (c.icache ? ", icache" : "") << (c.dcache ? ", dcache" : "") << ", "
      << timing_name(c.timing) << (c.apb1 > 1 ? ", APB1 at HCLK/" + std::to_string(c.apb1) : "");
}

std::uint16_t branch(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint16_t>(0xE000u | (((to - (from + 4)) >> 1) & 0x7FFu));
}

class SequenceCycles : public ::testing::TestWithParam<Case> {};

// The cycle counts at the mark, at the start of each of the first four passes.
std::vector<std::uint64_t> marks_of(const Case& c) {
  TestBoard b("cycles");
  b.cpu->set_timing(c.timing);
  b.cpu->set_flash_config(c.latency, c.prefetch, c.icache, c.dcache);
  b.cpu->set_apb_prescalers(c.apb1, 2);
  const std::uint32_t base = c.in_flash ? 0x08040000u : 0x20000800u;
  std::vector<std::uint16_t> code(0x42 / 2, 0xBF00);
  code[0] = branch(base, base + 0x20);
  for (std::size_t i = 0; i < c.seq->code.size(); ++i) {
    const std::uint32_t at = base + 0x20 + 2 * static_cast<std::uint32_t>(i);
    code[0x10 + i] = c.seq->code[i] == 0 ? branch(at, base + 0x40) : c.seq->code[i];
  }
  code[0x20] = branch(base + 0x40, base);
  EXPECT_TRUE(b.cpu->write_memory(base, code.data(), code.size() * 2));
  b.cpu->set_reg(UC_ARM_REG_R0, c.seq->r0);
  b.cpu->set_reg(UC_ARM_REG_PC, base | 1u);
  std::vector<std::uint64_t> marks;
  b.cpu->on_pc(base, [&] {
    marks.push_back(b.cpu->cycles());
    if (marks.size() == 4) b.cpu->stop();
  });
  b.cpu->run_for(1 * kPsPerMs);
  EXPECT_EQ(marks.size(), 4u) << b.cpu->state();
  return marks;
}

TEST_P(SequenceCycles, MatchTheHandCount) {
  const Case& c = GetParam();
  const std::vector<std::uint64_t> marks = marks_of(c);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[3] - marks[2], c.cycles);
}

constexpr Timing T = Timing::Typical, F = Timing::Fastest, S = Timing::Slowest;

// Branches: 3 x (1 + P): 6 typical and fastest, 12 slowest. Lines entered each pass: 0x00, 0x20,
// 0x40 by branch, 0x30 in sequence (nops only).
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceCycles,
    ::testing::Values(
        Case{&kNops, false, 5, false, false, false, T, 14},    // SRAM: no wait state: 6 + 8
        Case{&kNops, true, 0, false, false, false, T, 14},     // flash, 0 wait states
        Case{&kNops, true, 5, false, false, false, T, 34},     // 14 + 4 lines x 5
        Case{&kNops, true, 5, true, false, false, T, 29},      // 14 + 3 x 5: line 0x30 read during the 8 nops
        Case{&kNops, true, 5, false, true, false, T, 14},      // all four lines in the cache
        Case{&kNops, true, 5, true, true, false, F, 14},       // fastest: no stall
        Case{&kNops, true, 5, true, true, false, S, 40},       // 12 + 8 + 4 x 5: every line a fresh read
        Case{&kLoads, false, 0, false, false, false, T, 15},   // 6 + 9
        Case{&kLoads, true, 5, false, false, false, T, 30},    // 15 + 3 lines x 5
        Case{&kLoads, true, 5, true, false, false, T, 30},     // no sequential line entry to hide
        Case{&kLoads, true, 5, false, true, false, T, 15},     // cached
        Case{&kLoads, false, 0, false, false, false, F, 14},   // 6 + 8: no dependency stall
        Case{&kLoads, false, 0, false, false, false, S, 22},   // 12 + 2 + 2 + 1 + 1 + 1 + 2 + 1: no pipelining
        Case{&kLiteral, true, 0, false, false, false, T, 9},   // 6 + ldr 2 + nop 1
        Case{&kLiteral, true, 5, false, false, false, T, 29},  // 9 + 3 lines x 5 + 5 for the literal
        Case{&kLiteral, true, 5, false, true, true, T, 9},     // both caches warm
        Case{&kLiteral, true, 5, false, true, false, T, 14},   // lines cached, the literal read again
        Case{&kLiteral, true, 5, false, false, true, S, 36},   // 12 + 3 + 3 x 5 + 5 + 1: caches not counted on
        Case{&kStoreLoad, false, 0, false, false, false, T, 6 + 3},
        Case{&kStoreLoad, false, 0, false, false, false, F, 6 + 3},
        Case{&kStoreLoad, false, 0, false, false, false, S, 12 + 3},
        Case{&kVldrDouble, false, 0, false, false, false, T, 6 + 6},  // documented 6
        Case{&kVldrDouble, false, 0, false, false, false, F, 6 + 6},
        Case{&kVldrDouble, false, 0, false, false, false, S, 12 + 6},
        Case{&kVmovDouble, false, 0, false, false, false, T, 6 + 4},  // documented 4
        Case{&kVmovDouble, false, 0, false, false, false, F, 6 + 4},
        Case{&kVmovDouble, false, 0, false, false, false, S, 12 + 4},
        Case{&kVdivOverlap, false, 0, false, false, false, T, 6 + 14},  // documented about 14
        Case{&kVdivOverlap, false, 0, false, false, false, F, 6 + 14},
        Case{&kVdivOverlap, false, 0, false, false, false, S, 12 + 27},
        Case{&kVmlaOverlap, false, 0, false, false, false, T, 6 + 3},  // documented about 3
        Case{&kVmlaOverlap, false, 0, false, false, false, F, 6 + 3},
        Case{&kVmlaOverlap, false, 0, false, false, false, S, 12 + 5},
        // Code in SRAM, the table in flash at 5 WS: 5 + 4 x 5 typical (documented at least 25), the
        // line in the D-cache once warm; slowest 8 + 4 x 6 whatever DCEN; fastest no stall.
        Case{&kFlashTable, false, 5, false, false, false, T, 6 + 25},
        Case{&kFlashTable, false, 5, false, false, true, T, 6 + 5},
        Case{&kFlashTable, false, 5, false, false, false, F, 6 + 5},
        Case{&kFlashTable, false, 5, false, false, true, S, 12 + 32},
        Case{&kByteUnaligned, false, 0, false, false, false, T, 6 + 5 + 8},  // documented 13-16
        Case{&kByteUnaligned, false, 0, false, false, false, F, 6 + 5},
        Case{&kByteUnaligned, false, 0, false, false, false, S, 12 + 8 + 8},
        Case{&kHalfUnaligned, false, 0, false, false, false, T, 6 + 5 + 4},  // documented 9-12
        Case{&kHalfUnaligned, false, 0, false, false, false, F, 6 + 5},
        Case{&kHalfUnaligned, false, 0, false, false, false, S, 12 + 8 + 4},
        Case{&kDivSmall, false, 0, false, false, false, T, 6 + 1 + 1 + 2},
        Case{&kDivMid, false, 0, false, false, false, T, 6 + 1 + 1 + 4},
        Case{&kDivLarge, false, 0, false, false, false, T, 6 + 3 + 12},
        Case{&kDivLarge, false, 0, false, false, false, F, 6 + 3 + 2},  // the bounds: 2 and 12
        Case{&kDivSmall, false, 0, false, false, false, S, 12 + 2 + 12},
        // Peripheral accesses, APB1 at HCLK/4 (RM0090 2.1 and the AHB-APB bridge: each access takes
        // the bridge 2 PCLK1 cycles, 8 HCLK). Documented: the 4 loads take at least 32 cycles, the 4
        // stores at least 24 (one store waits in the write buffer, each other one for the bridge).
        // Loads: 4 x 2p - 2 = 24 more under fastest, 4 x 2p = 32 typical, 4 x 3p = 48 slowest.
        Case{&kApbLoads, false, 0, false, false, false, F, 6 + 5 + 24, 4},   // body 29 <= 32
        Case{&kApbLoads, false, 0, false, false, false, T, 6 + 5 + 32, 4},   // body 37
        Case{&kApbLoads, false, 0, false, false, false, S, 12 + 8 + 48, 4},  // body 56
        // Stores: 1 each; the buffer drains for 2p - 1 = 7 (fastest), 2p + 1 = 9 (typical), 3p + 1 = 13
        // (slowest), and each next store waits for it: 1 + 3 x (drain - 1) + 1 for the last, and the
        // first waits for the last of the pass before whatever the branches did not cover.
        Case{&kApbStores, false, 0, false, false, false, F, 6 + 22, 4},      // body 1 + 3 x 7 = 22 <= 24
        Case{&kApbStores, false, 0, false, false, false, T, 6 + 2 + 28, 4},  // body 2 + 1 + 3 x 9 = 30
        Case{&kApbStores, false, 0, false, false, false, S, 12 + 40, 4}));   // body 1 + 3 x 13 = 40

// Enabling a cache never makes a pass slower, the first (cold) one included: a line the cache does
// not hold yet stalls as it would with the cache off, prefetch overlap and all, at the instruction
// that enters it.
TEST(Caches, NeverMakeAPassSlowerColdOrWarm) {
  for (const Sequence* seq : {&kNops, &kLoads, &kLiteral})
    for (bool prefetch : {false, true})
      for (Timing t : {Timing::Typical, Timing::Fastest, Timing::Slowest}) {
        const std::vector<std::uint64_t> off = marks_of(Case{seq, true, 5, prefetch, false, false, t, 0});
        const std::vector<std::uint64_t> on = marks_of(Case{seq, true, 5, prefetch, true, true, t, 0});
        ASSERT_EQ(off.size(), 4u);
        ASSERT_EQ(on.size(), 4u);
        for (std::size_t i = 1; i < 4; ++i)
          EXPECT_LE(on[i] - on[i - 1], off[i] - off[i - 1])
              << seq->name << (prefetch ? ", prefetch" : "") << ", " << timing_name(t) << ": pass " << i;
      }
}

// The three timings bound each other on every sequence of the table, in SRAM and in flash, with
// and without the accelerators: fastest never takes longer than typical, typical never longer than
// slowest, on every pass, cold or warm.
TEST(Timings, BoundEachOtherOnEverySequence) {
  const Sequence* seqs[] = {&kNops,       &kLoads,       &kLiteral,  &kStoreLoad, &kVldrDouble,    &kVmovDouble,
                            &kVdivOverlap, &kVmlaOverlap, &kFlashTable, &kByteUnaligned, &kHalfUnaligned,
                            &kDivSmall,   &kDivMid,      &kDivLarge, &kApbLoads,  &kApbStores};
  for (const Sequence* seq : seqs)
    for (bool flash : {false, true})
      for (int acr = 0; acr < 3; ++acr) {
        const bool prefetch = acr > 0, caches = acr > 1;
        std::vector<std::uint64_t> m[3];
        for (Timing t : {Timing::Fastest, Timing::Typical, Timing::Slowest})
          m[static_cast<int>(t == Timing::Fastest ? 0 : t == Timing::Typical ? 1 : 2)] =
              marks_of(Case{seq, flash, 5, prefetch, caches, caches, t, 0, 4});
        for (std::size_t i = 1; i < 4; ++i) {
          const std::uint64_t f = m[0][i] - m[0][i - 1], ty = m[1][i] - m[1][i - 1], sl = m[2][i] - m[2][i - 1];
          EXPECT_TRUE(f <= ty && ty <= sl) << seq->name << (flash ? " in flash" : " in SRAM") << ", ACR " << acr
                                           << ", pass " << i << ": fastest " << f << ", typical " << ty
                                           << ", slowest " << sl;
        }
      }
}

// A polling loop on an APB1 register, APB1 at HCLK/4: `ldr r1, [r0]; cmp r1, #1; bne loop` pays
// the bridge on every pass (documented: at least 2 PCLK1 cycles for the load, 8 + cmp 1 + bne 1 + P:
// at least 12 with P = 2 as for a polled flag): fastest 2 + 6 + 1 + 2 = 11, typical 2 + 8 + 1 + 2
// = 13, slowest 2 + 12 + 1 + 4 = 19. With fast-forward the core jumps whole passes of that period.
struct PollCase {
  Timing timing;
  std::uint64_t pass;
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << timing_name(c.timing); }

class ApbPolling : public ::testing::TestWithParam<PollCase> {};

TEST_P(ApbPolling, PaysTheBridgeOnEveryPassAndFastForwardKeepsThatPeriod) {
  constexpr Picos kCycle16 = 62'500;  // TestBoard's HCLK, 16 MHz
  for (bool fast_forward : {false, true}) {
    TestBoard b("cycles", CpuOptions{fast_forward, false});
    b.cpu->set_timing(GetParam().timing);
    b.cpu->set_apb_prescalers(4, 2);
    const std::uint32_t at = 0x20000800u;
    const std::uint16_t code[] = {0x6801, 0x2901, 0xD1FC};
    ASSERT_TRUE(b.cpu->write_memory(at, code, sizeof code));
    b.cpu->set_reg(UC_ARM_REG_R0, kTestWindow + 4);
    b.cpu->set_reg(UC_ARM_REG_PC, at | 1u);
    b.cpu->run_for(100 * kPsPerUs);
    ASSERT_GT(b.accesses.size(), fast_forward ? 2u : 20u) << b.cpu->state() << b.trace().substr(0, 400);
    const Picos period = static_cast<Picos>(GetParam().pass) * kCycle16;
    for (std::size_t i = 2; i < b.accesses.size(); ++i) {
      const Picos d = b.accesses[i].time - b.accesses[i - 1].time;
      if (!fast_forward)
        ASSERT_EQ(d, period) << "pass " << i << " without fast-forward\n" << b.trace().substr(0, 400);
      else
        ASSERT_EQ(d % period, 0) << "read " << i << " with fast-forward: not a whole number of passes";
    }
    if (fast_forward) EXPECT_GT(b.cpu->stats().fast_forwards, 0u) << "the loop was never taken for idle";
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, ApbPolling,
                         ::testing::Values(PollCase{Timing::Fastest, 11}, PollCase{Timing::Typical, 13},
                                           PollCase{Timing::Slowest, 19}),
                         [](const auto& i) { return std::string(timing_name(i.param.timing)); });

// Exception return and tail-chaining (Cortex-M4 TRM 5.5.1): from the handler's return instruction
// to the first instruction of the interrupted code 10 cycles, to the first instruction of the next
// handler 6; the bx lr's own 1 + P is part of them under fastest and typical. Slowest: 1 + P 3,
// then the return 12 (no FP frame) or the tail-chain 6. Two handlers pended together: IRQ 2 runs,
// tail-chains into IRQ 3, which returns to `spin`.
struct ReturnCase {
  Timing timing;
  std::uint64_t tail_chain, exception_return;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << timing_name(c.timing); }

class ExceptionExit : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(ExceptionExit, TakesTheDocumentedCyclesFromTheReturnInstruction) {
  TestBoard b("counters");
  b.cpu->set_timing(GetParam().timing);
  b.cpu->nvic().set_irq_enabled(2, true);
  b.cpu->nvic().set_irq_enabled(3, true);
  b.cpu->run_for(5 * kPsPerUs);
  const std::uint32_t irq2 = b.sym("IRQ2_Handler"), irq3 = b.sym("IRQ3_Handler");
  std::uint64_t bx2 = 0, start3 = 0, bx3 = 0, back = 0;
  b.cpu->on_pc(irq2 + 8, [&] { bx2 = b.cpu->cycles(); });  // bx lr, after 4 halfword instructions
  b.cpu->on_pc(irq3, [&] { start3 = b.cpu->cycles(); });
  b.cpu->on_pc(irq3 + 8, [&] { bx3 = b.cpu->cycles(); });
  b.cpu->on_pc(b.sym("spin"), [&] {
    if (bx3 != 0 && back == 0) back = b.cpu->cycles();
  });
  b.cpu->pend_irq(2);
  b.cpu->pend_irq(3);
  b.cpu->run_for(5 * kPsPerUs);
  ASSERT_TRUE(bx2 && start3 && bx3 && back) << b.cpu->state() << b.diagnostics();
  EXPECT_EQ(start3 - bx2, GetParam().tail_chain) << "tail-chain from IRQ 2's bx lr into IRQ 3";
  EXPECT_EQ(back - bx3, GetParam().exception_return) << "return from IRQ 3's bx lr to thread code";
}

INSTANTIATE_TEST_SUITE_P(Timings, ExceptionExit,
                         ::testing::Values(ReturnCase{Timing::Fastest, 6, 10}, ReturnCase{Timing::Typical, 6, 10},
                                           ReturnCase{Timing::Slowest, 1 + 3 + 6, 1 + 3 + 12}),
                         [](const auto& i) { return std::string(timing_name(i.param.timing)); });

// The instruction cache holds the 64 lines used most recently: a block in a line the cache holds
// enters without a stall, one in any other line stalls the full latency and takes the place of
// the line used longest ago.
TEST(InstructionCache, KeepsTheSixtyFourLinesUsedMostRecently) {
  const CpuMemoryMap map = stm32f407::cpu_memory_map();
  CycleModel m(map.flash, map.flash_alias);
  m.set_flash(FlashConfig{5, false, true, false});
  auto stall = [&](std::uint32_t line) {
    BlockInfo b;
    b.addr = map.flash.base + line * CycleModel::kLineBytes;
    b.ninsn = 1;
    b.offsets = {0};
    b.timing.assign(1, InsnTiming{});
    m.cost(b);
    return m.enter(b, false);
  };
  for (std::uint32_t l = 0; l < 64; ++l) ASSERT_EQ(stall(2 * l), 5u) << "line " << 2 * l << " is new";
  EXPECT_EQ(stall(0), 0u) << "line 0 is held";
  EXPECT_EQ(stall(1000), 5u) << "a 65th line is new";
  EXPECT_EQ(stall(0), 0u) << "line 0 was used recently and stays";
  EXPECT_EQ(stall(4), 0u) << "line 4 is held";
  EXPECT_EQ(stall(2), 5u) << "line 2, used longest ago, gave its place to line 1000";
  EXPECT_EQ(stall(1000), 0u) << "line 1000 is held";
}

}  // namespace
}  // namespace gcsim::test
