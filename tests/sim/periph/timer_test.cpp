// General-purpose timers: the PWM gate of TIM3 with compare preload, the gated ETR count of TIM2,
// status flags, preloads, compare modes and re-anchoring on clock changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/periph/gptimer.hpp"
#include "test_signals.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
using gcsim::test::ModelBus;
using gcsim::test::RecordingIrq;
using gcsim::test::run_until;
using gcsim::test::SquareWave;
using gcsim::test::WireLog;
using T = GpTimer;

namespace {

using gcsim::test::diag_dump;
using gcsim::test::hex;

// The figures below assume this clock. PSC 1999 divides it by 2000 to 42 000 ticks per second.
constexpr MilliHz kTimClk = hz(84'000'000);
// 46 200 ticks x 2000 = 92 400 000 clocks, exactly 1.1 s. As this is a whole number of
// picoseconds, the tests can add multiples of it to an edge time without rounding error.
constexpr Picos kPeriod = 1'100'000'000'000ULL;  // 46 200 ticks of 1/42 000 s
constexpr Picos kGate = kPsPerSecond;            // 84 000 000 timer clocks

// The firmware's register words: TIM3 makes the gate on OC4REF and passes it on as TRGO, TIM2
// counts ETR in external clock mode 2 while ITR2 is high.
constexpr std::uint32_t kGateCcmr2 = T::ocm(4, T::OcMode::Pwm1) | T::CCMR_OCPE(4);
constexpr std::uint32_t kGateCcer = T::CCER_CCE(4) | T::CCER_CCP(4);
constexpr std::uint32_t kGateCr2 = T::mms(T::MasterMode::Oc4Ref);
// The external clock supplies the counts and the gated slave mode decides when they are accepted,
// so both must be set. ECE 0x4000, ITR2 at TS 0x20 and gated mode 5 make the 0x4025 expected after
// the set-up.
constexpr std::uint32_t kCounterSmcr = T::SMCR_ECE | T::ts(T::Trigger::Itr2) | T::sms(T::SlaveMode::Gated);

// TIM3 as the gate timer and TIM2 as the gated counter of ETR, wired as on the board.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() { tim2.connect_itr(2, tim3.trgo()); }

  // Register accesses go through a bus that first fires the events due by `now`, as on the board.
  void w3(std::uint32_t off, std::uint32_t v) { bus3.write(off, v, now); }
  void w2(std::uint32_t off, std::uint32_t v) { bus2.write(off, v, now); }
  std::uint32_t r3(std::uint32_t off) { return bus3.read(off, now); }
  std::uint32_t r2(std::uint32_t off) { return bus2.read(off, now); }

  // The register effects of the firmware's TIM3 set-up, without starting it.
  void configure_gate() {
    w3(T::ARR, 46199);
    w3(T::PSC, 1999);
    // The update event moves PSC 1999 from its preload into the active prescaler; without it the
    // first period would run at the undivided clock. It also leaves UIF set, which the register
    // table below expects.
    w3(T::EGR, T::EGR_UG);
    w3(T::CR1, r3(T::CR1) & ~T::CR1_ARPE);
    w3(T::SMCR, r3(T::SMCR) & ~(T::SMCR_ECE | T::SMCR_SMS));
    w3(T::CCMR2, r3(T::CCMR2) | T::CCMR_OCPE(4));
    w3(T::CCER, r3(T::CCER) & ~T::CCER_CCE(4));
    w3(T::CCMR2, (r3(T::CCMR2) & ~(T::CCMR_OCM(4) | T::CCMR_CCS(4))) | T::ocm(4, T::OcMode::Pwm1) |
                     T::ccs(4, T::CcSelect::Output));
    w3(T::CCER, (r3(T::CCER) & ~(T::CCER_CCE(4) | T::CCER_CCP(4))) | T::CCER_CCP(4));
    // Preload is already on and the update event is behind, so 42000 stays in the preload register
    // and the active compare value remains 0. PWM mode 1 with a compare value of 0 keeps OC4REF
    // low, which closes the gate for the whole first period.
    w3(T::CCR4, 42000);
    w3(T::CCMR2, r3(T::CCMR2) & ~T::CCMR_OCFE(4));
    w3(T::CR2, (r3(T::CR2) & ~T::CR2_MMS) | T::mms(T::MasterMode::Oc4Ref));
    w3(T::SMCR, r3(T::SMCR) | T::SMCR_MSM);
  }
  // The register effects of the firmware's TIM2 set-up, without starting it.
  void configure_counter() {
    // The full 32-bit range leaves room for a gate's count: even 21 MHz for 1 s is far below the
    // wrap.
    w2(T::ARR, 0xFFFFFFFFu);
    w2(T::PSC, 0);
    w2(T::EGR, T::EGR_UG);
    w2(T::CR1, r2(T::CR1) & ~T::CR1_ARPE);
    w2(T::SMCR, r2(T::SMCR) & ~(T::SMCR_ETP | T::SMCR_ETPS | T::SMCR_ETF));
    w2(T::SMCR, (r2(T::SMCR) & ~(T::SMCR_ECE | T::SMCR_SMS)) | T::SMCR_ECE);  // external clock mode 2
    w2(T::SMCR, (r2(T::SMCR) & ~T::SMCR_TS) | T::ts(T::Trigger::Itr2));
    w2(T::SMCR, (r2(T::SMCR) & ~T::SMCR_SMS) | T::sms(T::SlaveMode::Gated));
    w2(T::CR2, r2(T::CR2) & ~T::CR2_MMS);
    w2(T::SMCR, r2(T::SMCR) & ~T::SMCR_MSM);
  }
  // The firmware's start sequence; returns the start time of TIM3.
  Picos start_both() {
    // All of these writes happen at one instant, so `start` holds for both timers. TIM2 can be
    // enabled last because its gate is still closed and no edge can be missed.
    Picos start = now;
    w3(T::CR1, r3(T::CR1) | T::CR1_CEN);
    w3(T::SMCR, r3(T::SMCR) | T::SMCR_MSM);
    w3(T::DIER, r3(T::DIER) | T::DIER_CCIE(4));
    w3(T::CCER, r3(T::CCER) | T::CCER_CCE(4));
    w2(T::CR1, r2(T::CR1) | T::CR1_CEN);
    return start;
  }

  Scheduler sched;
  Diagnostics diag;
  ClockSignal timclk{"TIMPCLK1", kTimClk};
  RecordingIrq irqs;
  GpTimer tim3{"TIM3", 16, 29, sched, diag, timclk, &irqs};
  GpTimer tim2{"TIM2", 32, 28, sched, diag, timclk, &irqs};
  ModelBus bus3{sched, tim3};
  ModelBus bus2{sched, tim2};
  Picos now = 0;
};

}  // namespace

// The words follow from the set-up: CR2 0x70 is OC4REF as TRGO, CCMR2 0x6800 is PWM mode 1
// (0x6000) with preload (0x0800), and CCER 0x2000 is the polarity bit with the output not yet
// enabled. Values are compared as hex strings to make failures readable.
TEST_F(TimerTest, FirmwareRegisterValuesAfterSetUp) {
  configure_gate();
  configure_counter();
  struct Case {
    GpTimer& tim;
    std::uint32_t off, value;
  } cases[] = {
      {tim3, T::CR1, 0x0000},  {tim3, T::CR2, 0x0070},   {tim3, T::SMCR, 0x0080}, {tim3, T::CCMR2, 0x6800},
      {tim3, T::CCER, 0x2000}, {tim3, T::PSC, 1999},     {tim3, T::ARR, 46199},   {tim3, T::CCR4, 42000},
      {tim3, T::CNT, 0},       {tim3, T::SR, T::SR_UIF}, {tim2, T::SMCR, 0x4025}, {tim2, T::ARR, 0xFFFFFFFFu},
      {tim2, T::CNT, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(c.tim.read(c.off, 4, now)), hex(c.value)) << c.tim.name() << "." << c.tim.register_name(c.off);
  EXPECT_EQ(tim3.active_compare(4), 0u) << "CCR4 reached the active register without an update event";
}

TEST_F(TimerTest, PwmGateFirstPeriodClosedThenExactOneSecondGates) {
  configure_gate();
  WireLog ref(tim3.ocref(4));
  WireLog pb1(tim3.oc(4));
  now = 123'456'789;  // not on a timer clock edge
  Picos start = start_both();
  ClockDomain ck(kTimClk);
  // The counter runs on whole clock cycles, so the expected update is computed from the cycle that
  // contains `start`, not from `start` plus 1.1 s. The later edges then follow at exact multiples
  // of the period.
  Picos t0 = ck.time_of(ck.cycles_at(start) + 46'200ULL * 2000);  // first update event

  now = start + kPeriod / 2;
  EXPECT_EQ(r3(T::CCR4), 42000u) << "CCR4 reads the preload register";
  EXPECT_EQ(tim3.active_compare(4), 0u);

  const int periods = 10'000;  // just over three hours of device time
  // Each period yields a rise and a fall, hence 2 x periods changes; the run ends just after the
  // next opening, so there may be one more. Every edge is compared with a time computed from `t0`,
  // so an error of even 1 ps per period would show instead of adding up unnoticed.
  run_until(sched, t0 + periods * kPeriod + 1);
  ASSERT_GE(ref.changes.size(), 2u * periods);
  EXPECT_EQ(ref.changes[0], std::make_pair(true, t0)) << "first gate must open at the first update event";
  for (int p = 0; p < periods; ++p) {
    Picos open = t0 + p * kPeriod;
    ASSERT_EQ(ref.changes[2 * p], std::make_pair(true, open)) << "period " << p;
    ASSERT_EQ(ref.changes[2 * p + 1], std::make_pair(false, open + kGate)) << "period " << p;
  }
  // PB1 is the inverted reference once the channel is enabled: low during each gate.
  ASSERT_GE(pb1.changes.size(), 3u);
  EXPECT_EQ(pb1.changes[0].first, true) << "PB1 not high in the first period";
  EXPECT_EQ(pb1.changes[1], std::make_pair(false, t0));
  EXPECT_EQ(pb1.changes[2], std::make_pair(true, t0 + kGate));
}

// The first gate ends one full period (92 400 000 clocks) and then 84 000 000 clocks after the
// start. Running to `close - 1` and then to `close` pins the interrupt to the exact picosecond.
TEST_F(TimerTest, GateEndRaisesCc4InterruptAndClearingCc4ifDropsIt) {
  configure_gate();
  Picos start = start_both();
  ClockDomain ck(kTimClk);
  Picos close = ck.time_of(ck.cycles_at(start) + 46'200ULL * 2000 + 84'000'000ULL);
  run_until(sched, close - 1);
  for (const auto& r : irqs.log) ASSERT_FALSE(r.level) << "IRQ " << r.irq << " raised at " << r.time << " ps";
  run_until(sched, close);
  ASSERT_EQ(irqs.log.size(), 1u);
  EXPECT_EQ(irqs.log[0].irq, 29u);
  EXPECT_TRUE(irqs.log[0].level);
  EXPECT_EQ(irqs.log[0].time, close) << "interrupt line must rise at the compare match";
  now = close + 2 * kPsPerUs;
  EXPECT_TRUE(r3(T::SR) & T::SR_CCIF(4));
  // The inverted mask writes 0 to CC4IF alone, and ones leave the other flags as they are. The
  // line must fall at the time of this write, and the log then holds one rise and one fall.
  w3(T::SR, ~T::SR_CCIF(4));
  ASSERT_EQ(irqs.log.size(), 2u);
  EXPECT_FALSE(irqs.log[1].level);
  EXPECT_EQ(irqs.log[1].time, now);
  // The next gate end raises it again, one period later.
  run_until(sched, close + kPeriod);
  ASSERT_EQ(irqs.log.size(), 3u);
  EXPECT_EQ(irqs.log[2].time, close + kPeriod);
}

// EGR raises UIF and the four compare flags at once, without counting. Each case starts from that
// full set on a new timer: a 0 clears its flag, a 1 keeps it, so writing all ones changes nothing
// and writing 0 clears everything.
TEST_F(TimerTest, StatusFlagsClearOnlyWhereZeroIsWritten) {
  constexpr std::uint32_t kUpdateAndCompare = T::SR_UIF | T::SR_CCIF_ALL;
  struct Case {
    std::uint32_t written, left;
  } cases[] = {
      {~T::SR_CCIF(4), kUpdateAndCompare & ~T::SR_CCIF(4)},
      {0xFFFFFFFFu, kUpdateAndCompare},
      {~T::SR_UIF, T::SR_CCIF_ALL},
      {0, 0},
  };
  for (const Case& c : cases) {
    GpTimer t("TIM3", 16, 29, sched, diag, timclk);
    t.write(T::EGR, T::EGR_UG | T::EGR_CCG(1) | T::EGR_CCG(2) | T::EGR_CCG(3) | T::EGR_CCG(4), 4, 0);
    ASSERT_EQ(t.read(T::SR, 4, 0), kUpdateAndCompare);
    t.write(T::SR, c.written, 4, 0);
    EXPECT_EQ(hex(t.read(T::SR, 4, 0)), hex(c.left)) << "after writing " << hex(c.written);
  }
}

TEST_F(TimerTest, UpdateGenerationReinitialisesAndTransfersPreloads) {
  w3(T::PSC, 9);
  w3(T::ARR, 1000);
  w3(T::CR1, T::CR1_CEN);
  // With the active prescaler still 0, 555 clocks give 555 counts. After UG the count restarts at
  // 0 with PSC 9, so the next 100 clocks give 100 / 10 = 10.
  now = ClockDomain(kTimClk).time_of(555);
  EXPECT_EQ(r3(T::CNT), 555u) << "PSC 9 is only preloaded until an update event";
  w3(T::EGR, T::EGR_UG);
  EXPECT_EQ(r3(T::CNT), 0u);
  EXPECT_EQ(tim3.active_prescaler(), 9u);
  EXPECT_TRUE(r3(T::SR) & T::SR_UIF);
  now = ClockDomain(kTimClk).time_of(555 + 100);
  EXPECT_EQ(r3(T::CNT), 10u) << "counter after UG at PSC 9";

  // URS = 1: UG updates without setting UIF. UDIS = 1: UG only restarts the counter.
  w3(T::SR, 0);
  w3(T::CR1, T::CR1_CEN | T::CR1_URS);
  w3(T::PSC, 4);
  w3(T::EGR, T::EGR_UG);
  EXPECT_FALSE(r3(T::SR) & T::SR_UIF);
  EXPECT_EQ(tim3.active_prescaler(), 4u);
  w3(T::CR1, T::CR1_CEN | T::CR1_UDIS);
  w3(T::PSC, 0);
  // The preload holds 0 but the active prescaler must stay at 4, since UDIS blocks the transfer.
  // The counter is still restarted by UG.
  w3(T::EGR, T::EGR_UG);
  EXPECT_EQ(tim3.active_prescaler(), 4u) << "UDIS = 1 must keep the shadow registers";
  EXPECT_EQ(r3(T::CNT), 0u);
}

// Three kinds of write made at cycle 50 are told apart: PSC waits for the update, ARR waits
// because ARPE is set, and CCR1 acts at once because its preload is off. The running period
// therefore still ends at cycle 100.
TEST_F(TimerTest, PrescalerAndAutoReloadPreloadsTakeEffectAtTheUpdate) {
  ClockDomain ck(kTimClk);
  WireLog ref(tim3.ocref(1));
  w3(T::ARR, 99);
  w3(T::CCMR1, T::ocm(1, T::OcMode::Pwm1));
  w3(T::CCR1, 1000);  // above ARR: OC1REF held high until the compare value changes
  w3(T::CR1, T::CR1_CEN | T::CR1_ARPE);
  now = ck.time_of(50);
  w3(T::PSC, 1);   // takes effect at the overflow after 100 cycles
  w3(T::ARR, 49);  // preloaded (ARPE)
  w3(T::CCR1, 0);  // no OC1PE: active at once, OC1REF falls now
  // UIE and UIF have the same bit position in DIER and SR, so the flag constant serves as the
  // enable bit here.
  w3(T::DIER, T::SR_UIF);
  run_until(sched, ck.time_of(100) - 1);
  EXPECT_TRUE(irqs.log.empty()) << "update came early";
  run_until(sched, ck.time_of(100));
  ASSERT_EQ(irqs.log.size(), 1u);
  EXPECT_EQ(irqs.log[0].time, ck.time_of(100));
  now = ck.time_of(100);
  w3(T::SR, 0);
  // Next period: 50 counts (ARR 49) of 2 cycles (PSC 1).
  run_until(sched, ck.time_of(200));
  // The log holds the rise at cycle 100, the fall when SR was cleared and the rise at 200. The
  // second period is 50 counts x 2 clocks = 100 clocks, as long as the first, but built from both
  // new values.
  ASSERT_EQ(irqs.log.size(), 3u);
  EXPECT_EQ(irqs.log[2].time, ck.time_of(200));
  ASSERT_GE(ref.changes.size(), 2u);
  EXPECT_EQ(ref.changes[1], std::make_pair(false, ck.time_of(50)));
}

TEST_F(TimerTest, OutputCompareModesOnMatch) {
  struct Case {
    const char* mode;
    T::OcMode ocm;
    bool initial;
    std::vector<bool> after_matches;  // OC1REF after the 1st, 2nd match
  } cases[] = {
      {"frozen", T::OcMode::Frozen, false, {false, false}},
      {"active on match", T::OcMode::Active, false, {true, true}},
      {"inactive on match", T::OcMode::Inactive, false, {false, false}},
      {"toggle", T::OcMode::Toggle, false, {true, false}},
      {"force inactive", T::OcMode::ForceInactive, false, {false, false}},
      {"force active", T::OcMode::ForceActive, true, {true, true}},
      {"PWM 1", T::OcMode::Pwm1, true, {false, false}},
      {"PWM 2", T::OcMode::Pwm2, false, {true, true}},
  };
  ClockDomain ck(kTimClk);
  for (const Case& c : cases) {
    Scheduler s;
    GpTimer t("TIM3", 16, 29, s, diag, timclk);
    t.write(T::ARR, 99, 4, 0);
    t.write(T::CCR1, 10, 4, 0);
    t.write(T::CCMR1, T::ocm(1, c.ocm), 4, 0);
    EXPECT_EQ(t.ocref(1).level(), c.initial) << c.mode << ": before counting";
    t.write(T::CR1, T::CR1_CEN, 4, 0);
    // With ARR 99 and CCR1 10 the matches fall at cycles 10 and 110. In PWM mode 1 the output has
    // gone high again at the wrap at 100 and falls a second time at 110, so it reads false after
    // both. CC1IF must rise in the frozen and forced modes too, and SR is cleared so that each
    // match has to set it again.
    for (std::size_t m = 0; m < c.after_matches.size(); ++m) {
      Picos match = ck.time_of(10 + 100 * m);
      run_until(s, match);
      EXPECT_EQ(t.ocref(1).level(), c.after_matches[m]) << c.mode << ": after match " << m + 1;
      EXPECT_TRUE(t.read(T::SR, 4, match) & T::SR_CCIF(1)) << c.mode;
      t.write(T::SR, 0, 4, match);
    }
  }
}

// Channels 1 and 3 both start with an active compare value of 0 and differ in preload. At the wrap
// at cycle 100 channel 1 takes over 30 in the same instant, so it must first match 30 cycles
// later, at 130. Channel 3 keeps 0 and matches at the wrap.
TEST_F(TimerTest, CompareValueZeroMatchesAtOverflowButNotWhenPreloadReplacesIt) {
  ClockDomain ck(kTimClk);
  w3(T::ARR, 99);
  w3(T::CCMR1, T::ocm(1, T::OcMode::Pwm1) | T::CCMR_OCPE(1));  // CCR1 active value 0
  w3(T::CCMR2, T::ocm(3, T::OcMode::Pwm1));                    // CCR3 stays 0
  w3(T::CCR1, 30);
  w3(T::CR1, T::CR1_CEN);
  run_until(sched, ck.time_of(100));
  EXPECT_FALSE(r3(T::SR) & T::SR_CCIF(1)) << "CC1 matched the old value 0 at the update that loaded 30";
  EXPECT_TRUE(r3(T::SR) & T::SR_CCIF(3)) << "CC3 with compare value 0 must match when the counter wraps to 0";
  EXPECT_EQ(tim3.active_compare(1), 30u);
  run_until(sched, ck.time_of(130));
  EXPECT_TRUE(r3(T::SR) & T::SR_CCIF(1));
}

// The pulse counter: f edges per 1 s gate, nothing before the first gate or between gates.
TEST_F(TimerTest, GatedEtrCountsTheInputFrequencyPerGate) {
  struct Case {
    std::uint64_t f_hz;
    Picos phase;
  } cases[] = {{1, 300'000'000'000ULL}, {1000, 17}, {1'000'000, 123'456}, {10'000'000, 5}, {21'000'000, 999}};
  // Each gate lasts exactly 1 s, so a wave of f Hz puts f rising edges into it whatever its phase.
  // With 1 Hz and a phase of 0.3 s, the first gate from 1.1 s to 2.1 s holds the edge at 1.3 s.
  // The top case, 21 MHz, is exactly a quarter of the timer clock and must not be warned about.
  for (const Case& c : cases) {
    Scheduler s;
    Diagnostics d;
    RecordingIrq lines;
    GpTimer gate("TIM3", 16, 29, s, d, timclk, &lines);
    GpTimer counter("TIM2", 32, 28, s, d, timclk);
    counter.connect_itr(2, gate.trgo());
    SquareWave input(hz(c.f_hz), c.phase);
    counter.connect_etr(&input);
    // Same register effects as the fixture's set-up, on these two timers.
    auto g = [&](std::uint32_t off, std::uint32_t v) { gate.write(off, v, 4, 0); };
    auto k = [&](std::uint32_t off, std::uint32_t v) { counter.write(off, v, 4, 0); };
    g(T::ARR, 46199), g(T::PSC, 1999), g(T::EGR, T::EGR_UG), g(T::CCMR2, kGateCcmr2), g(T::CCER, kGateCcer);
    // CCR4 is written after EGR and with preload on, so it becomes active at the first overflow.
    // This is what keeps the first period closed.
    g(T::CCR4, 42000), g(T::CR2, kGateCr2), g(T::SMCR, T::SMCR_MSM), g(T::DIER, T::DIER_CCIE(4));
    g(T::CR1, T::CR1_CEN);
    k(T::EGR, T::EGR_UG), k(T::SMCR, kCounterSmcr), k(T::CR1, T::CR1_CEN);

    std::vector<std::uint32_t> counts;
    std::uint32_t seen_irqs = 0;
    for (int p = 0; p < 5; ++p) {
      // Both timers start at 0, so gate p opens at (p + 1) x 1.1 s and closes 1 s later: the first
      // ends at 2.1 s. Each round adds two log entries, the rise at the gate end and the fall when
      // CC4IF is cleared.
      Picos gate_end = kPeriod + p * kPeriod + kGate;
      run_until(s, gate_end);
      ASSERT_EQ(lines.log.size(), seen_irqs + 1) << c.f_hz << " Hz: no gate-end interrupt at period " << p;
      // The handler, 1 us later: clear CC4IF, copy CNT, write 0.
      Picos h = gate_end + kPsPerUs;
      gate.write(T::SR, ~T::SR_CCIF(4), 4, h);
      counts.push_back(counter.read(T::CNT, 4, h));
      EXPECT_EQ(counter.read(T::CNT, 4, h + 50 * kPsPerMs), counts.back()) << "counted while the gate was closed";
      // Closing the gate does not reset CNT, so the handler must zero it before the next opening.
      // The write 50 ms after the handler starts still falls within the 100 ms closed time.
      counter.write(T::CNT, 0, 4, h + 50 * kPsPerMs);
      seen_irqs = static_cast<std::uint32_t>(lines.log.size());
    }
    for (std::size_t p = 0; p < counts.size(); ++p) EXPECT_EQ(counts[p], c.f_hz) << c.f_hz << " Hz, gate " << p;
    EXPECT_EQ(d.count("etr-rate"), 0u) << diag_dump(d);
  }
}

TEST_F(TimerTest, EdgesBeforeTheFirstGateAreNotCounted) {
  SquareWave input(hz(5000));
  tim2.connect_etr(&input);
  configure_gate();
  configure_counter();
  Picos start = start_both();
  ClockDomain ck(kTimClk);
  // The first period would bring 5500 edges if it were counted. A rising edge falls exactly on the
  // opening and another exactly on the closing; counting just the latter gives 5000, and the zero
  // expected at `open` shows the former is left out.
  Picos open = ck.time_of(ck.cycles_at(start) + 46'200ULL * 2000);
  run_until(sched, open);
  EXPECT_EQ(tim2.counter(open), 0u) << "TIM2 counted during TIM3's first period";
  run_until(sched, open + kGate);
  EXPECT_EQ(tim2.counter(open + kGate), 5000u);
}

// One hertz over the limit is named as such: the figures are exact, not rounded to 21 MHz.
TEST_F(TimerTest, TheEtrRateWarningGivesTheExactFigures) {
  Scheduler s;
  Diagnostics d;
  // A bare wire takes the place of TIM3, so the test opens and closes the gate at chosen times
  // without running a second timer. The input is 1 Hz above 84 MHz / 4.
  Wire gate("gate");
  GpTimer counter("TIM2", 32, 28, s, d, timclk);
  counter.connect_itr(2, gate);
  SquareWave input(hz(21'000'001), 3);
  counter.connect_etr(&input);
  counter.write(T::SMCR, kCounterSmcr, 4, 0);
  counter.write(T::CR1, T::CR1_CEN, 4, 0);
  gate.set(true, 100 * kPsPerUs);
  gate.set(false, 200 * kPsPerUs);
  counter.read(T::CNT, 4, 200 * kPsPerUs + 1);
  ASSERT_EQ(d.count("etr-rate"), 1u) << diag_dump(d);
  for (const Diagnostic& w : d.items()) {
    if (w.code == "etr-rate") {
      EXPECT_EQ(w.message,
                "ETR input at 21 000 001 Hz is above 21 000 000 Hz, a quarter of the 84 000 000 Hz timer "
                "clock; counting the edges that the CK_INT synchroniser samples");
    }
  }
}

// Up to a quarter of the timer clock the model counts real edges; above it, the edges seen by
// sampling at the timer clock. 30 MHz is above the quarter but below half of 84 MHz, while 50 MHz
// is above both. The second gate checks that the warning is not repeated.
TEST_F(TimerTest, EtrAboveAQuarterOfTheTimerClockIsCountedAsSampled) {
  struct Case {
    std::uint64_t f_hz;
    bool warned;
  } cases[] = {{21'000'000, false}, {30'000'000, true}, {50'000'000, true}};
  for (const Case& c : cases) {
    Scheduler s;
    Diagnostics d;
    Wire gate("gate");
    GpTimer counter("TIM2", 32, 28, s, d, timclk);
    counter.connect_itr(2, gate);
    SquareWave input(hz(c.f_hz), 3);
    counter.connect_etr(&input);
    counter.write(T::SMCR, kCounterSmcr, 4, 0);
    counter.write(T::CR1, T::CR1_CEN, 4, 0);
    for (int g = 0; g < 2; ++g) {
      // 100 us is a whole 8400 timer clocks, so the extra 7 ps puts both gate edges just after a
      // clock edge. CNT is cleared 1 ps before each opening, so each gate is counted from 0.
      Picos open = (1 + 2 * g) * 100 * kPsPerUs + 7, close = open + 100 * kPsPerUs;
      counter.write(T::CNT, 0, 4, open - 1);
      gate.set(true, open);
      gate.set(false, close);
      std::uint64_t want =
          c.warned ? input.sampled_rising_edges(open, close, counter.clock_domain()) : input.rising_edges(open, close);
      EXPECT_EQ(counter.read(T::CNT, 4, close + 1), want) << c.f_hz << " Hz, gate " << g;
    }
    EXPECT_EQ(d.count("etr-rate"), c.warned ? 1u : 0u) << c.f_hz << " Hz:\n" << diag_dump(d);
  }
  // 50 MHz sampled at 84 MHz aliases to 34 MHz: far fewer edges are seen than arrive.
  SquareWave fast(hz(50'000'000), 3);
  ClockDomain ck(kTimClk);
  // In 100 us about 5000 edges arrive and about 3400 are seen, which is below the limit of 3750.
  EXPECT_LT(fast.sampled_rising_edges(0, 100 * kPsPerUs, ck), fast.rising_edges(0, 100 * kPsPerUs) * 3 / 4);
}

TEST_F(TimerTest, ClockChangeMidGateReanchorsAndLaterGatesStayExact) {
  configure_gate();
  WireLog ref(tim3.ocref(4));
  start_both();
  Picos open = kPeriod;
  // Half-way through the first gate (21 000 ticks, on a prescaler boundary) the timer clock halves.
  Picos change = open + kGate / 2;
  // Events up to the change have to fire at the old rate before the clock is switched. The gate
  // opened at 1.1 s and is cut at 1.6 s with 21 000 of its 42 000 ticks done; at the new 21 000
  // ticks per second the rest takes 1 s and it closes at 2.6 s.
  run_until(sched, change);
  timclk.set(hz(42'000'000), change);
  run_until(sched, change + 10 * 2 * kPeriod);
  ASSERT_GE(ref.changes.size(), 6u);
  EXPECT_EQ(ref.changes[0], std::make_pair(true, open));
  EXPECT_EQ(ref.changes[1], std::make_pair(false, change + kGate)) << "remaining 21 000 ticks now last 1 s";
  // The 4200 closed ticks take 0.2 s instead of 0.1 s, so the next gate opens at 2.8 s. After that
  // both the period and the gate are twice as long. The loop checks complete open and close pairs
  // and ignores a last opening without its end.
  Picos next_open = change + kGate + 2 * (kPeriod - kGate);
  for (std::size_t p = 0; 2 * p + 3 < ref.changes.size(); ++p) {
    Picos o = next_open + p * 2 * kPeriod;
    ASSERT_EQ(ref.changes[2 + 2 * p], std::make_pair(true, o)) << "period " << p;
    ASSERT_EQ(ref.changes[3 + 2 * p], std::make_pair(false, o + 2 * kGate)) << "period " << p;
  }
}

TEST_F(TimerTest, CounterWriteTakesEffectAtTheWriteTime) {
  ClockDomain ck(kTimClk);
  w2(T::CR1, T::CR1_CEN);  // internal clock, PSC 0
  now = ck.time_of(1000);
  // The write replaces the count at cycle 1000, so the 500 cycles after it give 7 + 500 = 507.
  // TIM3 starts at cycle 1500 and wraps after 65 536 counts, so 5 cycles later it reads 5.
  EXPECT_EQ(r2(T::CNT), 1000u);
  w2(T::CNT, 7);
  now = ck.time_of(1500);
  EXPECT_EQ(r2(T::CNT), 507u);
  // A 16-bit counter wraps at its auto-reload value of all ones.
  w3(T::CR1, T::CR1_CEN);
  now = ck.time_of(1500 + 65536 + 5);
  EXPECT_EQ(r3(T::CNT), 5u);
  EXPECT_TRUE(r3(T::SR) & T::SR_UIF);
}

// The updates fall at cycles 100, 200 and 300 and the matches at 40, 140 and 240. A pulse counts
// as two changes, hence 6, and both edges of the one at 300 must be logged by the end of the run.
// Toggling gives one change per match, hence 3, and enable mode rises once with CEN.
TEST_F(TimerTest, TriggerOutputModes) {
  ClockDomain ck(kTimClk);
  struct Case {
    const char* what;
    T::MasterMode mms;
    std::size_t changes;  // TRGO level changes over 3 periods of 100 cycles
  } cases[] = {
      {"reset (UG only)", T::MasterMode::Reset, 0},  {"enable", T::MasterMode::Enable, 1},
      {"update", T::MasterMode::Update, 6},          {"compare pulse", T::MasterMode::ComparePulse, 6},
      {"OC1REF (toggle)", T::MasterMode::Oc1Ref, 3}, {"OC2REF (frozen)", T::MasterMode::Oc2Ref, 0},
  };
  for (const Case& c : cases) {
    Scheduler s;
    GpTimer t("TIM3", 16, 29, s, diag, timclk);
    WireLog trgo(t.trgo());
    t.write(T::ARR, 99, 4, 0);
    t.write(T::CCR1, 40, 4, 0);
    t.write(T::CCMR1, T::ocm(1, T::OcMode::Toggle), 4, 0);
    t.write(T::CR2, T::mms(c.mms), 4, 0);
    t.write(T::CR1, T::CR1_CEN, 4, 0);
    run_until(s, ck.time_of(300));
    EXPECT_EQ(trgo.changes.size(), c.changes) << c.what;
  }
}

// Going back to output mode makes the second TRC selection a new change of mode, yet it must not
// be reported again. The direction bit is a separate feature, so the total is 2.
TEST_F(TimerTest, UnmodelledFeaturesAreReportedOnce) {
  w3(T::CCMR1, T::ccs(1, T::CcSelect::InputTrc));
  w3(T::CCMR1, T::ccs(1, T::CcSelect::Output));
  w3(T::CCMR1, T::ccs(1, T::CcSelect::InputTrc));
  w3(T::CR1, T::CR1_DIR);
  EXPECT_EQ(diag.count("unsupported"), 2u) << diag_dump(diag);
}

TEST_F(TimerTest, SlaveModesFromAnInternalTrigger) {
  ClockDomain ck(kTimClk);
  struct Case {
    const char* what;
    T::SlaveMode sms;
    bool cen_before;
    std::vector<std::pair<bool, std::uint64_t>> trigger;  // level, at timer clock cycle
    std::uint32_t cnt_at_2000;
    bool cen_after, uif;
  } cases[] = {
      {"trigger mode starts the counter", T::SlaveMode::Trigger, false, {{true, 1000}}, 1000, true, false},
      {"reset mode restarts it", T::SlaveMode::Reset, true, {{true, 1000}}, 1000, true, true},
      {"gated mode counts while high", T::SlaveMode::Gated, true, {{true, 1000}, {false, 1300}}, 300, true, false},
      {"gated mode needs CEN", T::SlaveMode::Gated, false, {{true, 1000}, {false, 1300}}, 0, false, false},
      {"external clock mode 1 counts rising edges",
       T::SlaveMode::External1,
       true,
       {{true, 100}, {false, 200}, {true, 300}, {false, 400}, {true, 500}},
       3,
       true,
       false},
  };
  for (const Case& c : cases) {
    Scheduler s;
    Wire itr0("ITR0");
    GpTimer t("TIM3", 16, 29, s, diag, timclk);
    t.connect_itr(0, itr0);
    t.write(T::SMCR, T::sms(c.sms) | T::ts(T::Trigger::Itr0), 4, 0);
    if (c.cen_before) t.write(T::CR1, T::CR1_CEN, 4, 0);
    // Due events fire before the wire changes, so the timer has reached that cycle when the
    // trigger arrives. The gated case counts from cycle 1000 to 1300, giving 300; the reset case
    // restarts at 1000 and reads 1000 at cycle 2000.
    for (auto [level, cycle] : c.trigger) {
      run_until(s, ck.time_of(cycle));
      itr0.set(level, ck.time_of(cycle));
    }
    Picos end = ck.time_of(2000);
    run_until(s, end);
    EXPECT_EQ(t.read(T::CNT, 4, end), c.cnt_at_2000) << c.what;
    EXPECT_EQ((t.read(T::CR1, 4, end) & T::CR1_CEN) != 0, c.cen_after) << c.what;
    EXPECT_EQ((t.read(T::SR, 4, end) & T::SR_UIF) != 0, c.uif) << c.what;
    // TIF is expected in each case but the gated one with CEN clear, where the trigger edges must
    // leave no flag.
    EXPECT_EQ((t.read(T::SR, 4, end) & T::SR_TIF) != 0, c.cen_before || c.sms != T::SlaveMode::Gated)
        << c.what << ": TIF";
  }
}

TEST_F(TimerTest, EtrPolarityAndPrescaler) {
  struct Case {
    std::uint32_t smcr;
    std::uint32_t count;
  } cases[] = {
      {T::SMCR_ECE, 1000},                // rising edges
      {T::SMCR_ECE | T::SMCR_ETP, 1000},  // falling edges
      {T::SMCR_ECE | T::etps(T::EtrPrescaler::Div4), 250},
      {T::SMCR_ECE | T::SMCR_ETP | T::etps(T::EtrPrescaler::Div8), 125},
      {T::sms(T::SlaveMode::External1) | T::ts(T::Trigger::Etrf), 1000},  // external clock mode 1 on ETRF
  };
  for (const Case& c : cases) {
    Scheduler s;
    GpTimer t("TIM2", 32, 28, s, diag, timclk);
    // The phase keeps the edges away from both ends of the 1 s run, so there are exactly 1000
    // rising and 1000 falling ones. The prescalers then give 1000 / 4 = 250 and 1000 / 8 = 125. In
    // the last case ETRF is chosen as trigger and ECE stays clear.
    SquareWave input(hz(1000), 250'000'000);  // rises at 0.25 ms, falls at 0.75 ms, ...
    t.connect_etr(&input);
    t.write(T::SMCR, c.smcr, 4, 0);
    t.write(T::CR1, T::CR1_CEN, 4, 0);
    EXPECT_EQ(t.read(T::CNT, 4, kPsPerSecond), c.count) << "SMCR " << hex(c.smcr);
  }
}

// With ARR 999 the 1000th counted edge overflows the counter. The edge at time 0 coincides with
// the start and is not counted, so the overflow comes at 1000 us and not at 999 us. Its time
// depends on the input's edges, not on the timer clock.
TEST_F(TimerTest, EtrClockedOverflowIsScheduledAtTheEdge) {
  SquareWave input(hz(1'000'000));  // rising edges at 0, 1 us, 2 us, ...
  tim2.connect_etr(&input);
  w2(T::ARR, 999);
  w2(T::DIER, T::SR_UIF);
  w2(T::SMCR, T::SMCR_ECE);
  w2(T::CR1, T::CR1_CEN);
  run_until(sched, 10 * kPsPerMs);
  ASSERT_GE(irqs.log.size(), 1u);
  EXPECT_EQ(irqs.log[0].irq, 28u);
  EXPECT_EQ(irqs.log[0].time, 1000 * kPsPerUs) << "overflow must come with the 1000th edge after the start";
}

// The update after 100 counts wraps the counter to 0, sets UIF and clears CEN. No interrupt is
// enabled, so the read at cycle 500 has to find a stop that happened 400 cycles earlier.
TEST_F(TimerTest, OnePulseModeStopsAtTheUpdate) {
  ClockDomain ck(kTimClk);
  w3(T::ARR, 99);
  w3(T::CR1, T::CR1_CEN | T::CR1_OPM);
  now = ck.time_of(500);
  EXPECT_EQ(r3(T::CR1) & T::CR1_CEN, 0u);
  EXPECT_EQ(r3(T::CNT), 0u);
  EXPECT_TRUE(r3(T::SR) & T::SR_UIF);
}

// TIM3 in one-pulse mode drives the gate of TIM2 (CNT_EN on TRGO); both count 100 timer clocks,
// so the gate closes at the very instant of TIM2's overflow. The overflow happens under the open
// gate, whichever of the two events the scheduler fires first.
TEST_F(TimerTest, AGateClosingAtTheInstantOfTheOverflowClosesAfterIt) {
  ClockDomain ck(kTimClk);
  for (bool gate_first : {true, false}) {
    Scheduler s;
    Diagnostics d;
    // The optionals let the loop construct the two timers in either order, which the messages take
    // as the order in which their simultaneous events fire.
    std::optional<GpTimer> gate, counter;
    if (gate_first) gate.emplace("TIM3", 16, 29, s, d, timclk);
    counter.emplace("TIM2", 32, 28, s, d, timclk);
    if (!gate_first) gate.emplace("TIM3", 16, 29, s, d, timclk);
    counter->connect_itr(2, gate->trgo());
    counter->write(T::ARR, 99, 4, 0);
    counter->write(T::SMCR, T::ts(T::Trigger::Itr2) | T::sms(T::SlaveMode::Gated), 4, 0);
    counter->write(T::CR1, T::CR1_CEN, 4, 0);
    gate->write(T::ARR, 99, 4, 0);
    gate->write(T::CR2, T::mms(T::MasterMode::Enable), 4, 0);
    // The counter is already enabled and waits for its gate, so this write starts both at cycle 0:
    // CEN drives TRGO high. One-pulse mode drops CEN, and with it the gate, at cycle 100, when the
    // counter has also made its 100 counts and wraps.
    gate->write(T::CR1, T::CR1_CEN | T::CR1_OPM, 4, 0);
    const char* order = gate_first ? "gate timer's event first" : "counter's event first";
    run_until(s, ck.time_of(100));
    ASSERT_FALSE(gate->trgo().level()) << order << ": the gate did not close at cycle 100";
    EXPECT_EQ(counter->counter(ck.time_of(100)), 0u) << order;
    EXPECT_TRUE(counter->read(T::SR, 4, ck.time_of(100)) & T::SR_UIF) << order << ": the overflow was lost";
    run_until(s, ck.time_of(300));
    EXPECT_EQ(counter->counter(ck.time_of(300)), 0u) << order << ": counted with the gate closed";
  }
}
