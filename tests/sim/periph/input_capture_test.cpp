// Input capture on a general-purpose timer: the channel's filter, edge polarity and capture
// prescaler checked against a sample-by-sample model of the stage, through the timer's registers
// (CCR1, CC1IF, CC1OF, the interrupt), with and without the capture interrupt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/devices/signal.hpp"
#include "sim/periph/gptimer.hpp"
#include "test_signals.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
using T = GpTimer;
using gcsim::test::diag_dump;

namespace {

constexpr MilliHz kTimClk = hz(84'000'000);

struct Capture {
  Picos time;
  std::uint32_t ccr;
  bool operator==(const Capture&) const = default;
};

// The stage sample by sample from power-on: the filter runs on the pin itself (output low at
// reset), an edge of the selected polarity is detected when the output moves, the prescaler
// counts the edges detected after `enabled`, and each capture takes CNT of a counter started at
// 0 at time 0 (PSC 0): the sample's CK_INT cycle.
std::vector<Capture> reference_captures(const EdgeSource& pin, const CaptureSettings& s, Picos enabled, Picos end) {
  ClockDomain ck(kTimClk);
  EtrSampling smp = etr_sampling(s.filter, s.dts_shift);
  bool out = false, run_level = false;
  unsigned run = 0;
  std::uint64_t edges = 0;
  std::vector<Capture> caps;
  for (std::uint64_t j = 0;; ++j) {
    std::uint64_t cycle = j * smp.ck_divider;
    Picos t = ck.time_of(cycle);
    if (t > end) break;
    bool l = pin.level(t);
    run = (j > 0 && l == run_level) ? run + 1 : 1;
    run_level = l;
    if (run < smp.n || l == out) continue;
    out = l;
    if (t <= enabled || l == s.falling) continue;
    if (++edges % s.prescaler == 0) caps.push_back({t, static_cast<std::uint32_t>(cycle)});
  }
  return caps;
}

std::string settings_text(const CaptureSettings& s) {
  return std::string("CC1P ") + (s.falling ? "1" : "0") + " IC1PSC /" + std::to_string(s.prescaler) + " IC1F " +
         std::to_string(s.filter) + " CKD " + std::to_string(s.dts_shift);
}

std::string captures_text(const std::vector<Capture>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < 6; ++i)
    s += "(" + std::to_string(v[i].time) + " ps, " + std::to_string(v[i].ccr) + ") ";
  return s + (v.size() > 6 ? "... " : "") + std::to_string(v.size()) + " captures";
}

// TIM2 free-running on CK_INT from 0, CH1 capturing TI1, enabled at `enabled`.
struct CaptureTimer {
  CaptureTimer(const EdgeSource& pin, const CaptureSettings& s, Picos enabled, bool interrupt) {
    tim.connect_ti(1, &pin);
    tim.write(T::CR1, T::CR1_CEN | (s.dts_shift << T::CR1_CKD_Pos), 4, 0);
    unsigned psc_code = s.prescaler == 8 ? 3 : s.prescaler == 4 ? 2 : s.prescaler == 2 ? 1 : 0;
    tim.write(T::CCMR1, T::ccs(1, T::CcSelect::InputDirect) | psc_code << 2 | s.filter << 4, 4, 0);
    if (interrupt) tim.write(T::DIER, T::DIER_CCIE(1), 4, 0);
    tim.write(T::CCER, T::CCER_CCE(1) | (s.falling ? T::CCER_CCP(1) : 0), 4, enabled);
  }
  Scheduler sched;
  Diagnostics diag;
  ClockSignal timclk{"TIMPCLK1", kTimClk};
  gcsim::test::RecordingIrq irq;
  GpTimer tim{"TIM2", 32, 28, sched, diag, timclk, &irq};
  gcsim::test::ModelBus bus{sched, tim};
};

// A pulse train: `width_ps` high at the start of each period of frequency f.
Waveform pulses(MilliHz f, Picos width_ps) {
  u128 duty = static_cast<u128>(width_ps) * f * Waveform::kTurn / 1'000'000'000'000'000ULL;
  return Waveform::square(f, static_cast<std::uint64_t>(duty));
}

struct Case {
  const char* what;
  SignalGenerator pin;
  CaptureSettings s;
};

std::vector<Case> cases() {
  return {
      {"clean 1 kHz, no filter", SignalGenerator(Waveform::square(hz(1000), Waveform::kTurn / 2, 1234)), {}},
      {"clean 9.999 kHz, falling edges", SignalGenerator(Waveform::square(hz(9999))), {.falling = true}},
      {"clean 44.1 kHz, IC1PSC /8", SignalGenerator(Waveform::square(hz(44'100))), {.prescaler = 8}},
      {"300 kHz square, N = 5 at fDTS/16, /4", SignalGenerator(Waveform::square(hz(300'000))),
       {.prescaler = 4, .filter = 10}},
      {"60 ns pulses at 1 MHz, N = 4 at CK_INT, /2", SignalGenerator(pulses(hz(1'000'037), 60'000)),
       {.prescaler = 2, .filter = 2}},
      {"40 ns pulses against N = 4, some caught", SignalGenerator(pulses(hz(1'000'037), 40'000)), {.filter = 2}},
      {"300 ns pulses, N = 6 at fDTS/2, CKD /2, falling", SignalGenerator(pulses(hz(333'333), 300'000)),
       {.falling = true, .filter = 4, .dts_shift = 1}},
      {"1 MHz with a 30 ns glitch in every period, N = 8", parse_signal("square:1M,glitch=30ns@270"), {.filter = 3}},
      {"250 kHz with a glitch every 3rd period, no filter", parse_signal("square:250k,glitch=150ns,every=3"), {}},
      {"a switch from 100 kHz to 700 kHz, /2",
       SignalGenerator({{0, Waveform::square(hz(100'000))}, {1300 * kPsPerUs + 7, Waveform::square(hz(700'000))}}),
       {.prescaler = 2}},
  };
}

constexpr Picos kEnabled = 200 * kPsPerUs + 13, kEnd = 3 * kPsPerMs;

}  // namespace

// With CC1IE set every capture is an event: the interrupt rises at the capture's sample and the
// handler's read of CCR1 (at that instant) finds the counter of that sample, and clears CC1IF.
TEST(InputCapture, EveryCaptureRaisesTheInterruptWithTheCounterOfItsSample) {
  for (const Case& c : cases()) {
    CaptureTimer b(c.pin, c.s, kEnabled, true);
    std::vector<Capture> got;
    for (Picos next = b.sched.next_time(); next <= kEnd && got.size() < 10'000; next = b.sched.next_time()) {
      b.sched.run_due(next);
      if (b.irq.log.empty() || !b.irq.log.back().level) continue;
      got.push_back({b.irq.log.back().time, b.bus.read(T::CCR1, next)});
      EXPECT_FALSE(b.bus.read(T::SR, next) & T::SR_CCOF(1)) << c.what << ": over-capture at " << next;
    }
    std::vector<Capture> want = reference_captures(c.pin, c.s, kEnabled, kEnd);
    EXPECT_GE(want.size(), 3u) << c.what << ": a case with too few captures to show anything";
    EXPECT_EQ(got, want) << c.what << " (" << settings_text(c.s) << ")\n got  " << captures_text(got)
                         << "\n want " << captures_text(want);
  }
}

// Without the interrupt nothing is scheduled: a read of SR and CCR1 finds the last capture before
// it, CC1IF for any capture since it was cleared and CC1OF for a capture while CC1IF was set.
TEST(InputCapture, WithoutTheInterruptAReadFindsTheLastCaptureAndTheOverCapture) {
  for (const Case& c : cases()) {
    CaptureTimer b(c.pin, c.s, kEnabled, false);
    std::vector<Capture> want = reference_captures(c.pin, c.s, kEnabled, kEnd);
    std::size_t seen = 0;  // captures before the previous read
    std::uint32_t last_ccr = 0;
    for (Picos t = kEnabled + 7'777; t <= kEnd; t += 91 * kPsPerUs + 333) {
      std::size_t now = seen;
      while (now < want.size() && want[now].time <= t) ++now;
      if (now > seen) last_ccr = want[now - 1].ccr;
      std::uint32_t sr = b.bus.read(T::SR, t);
      std::uint32_t ccr = b.bus.read(T::CCR1, t);
      std::string at = std::string(c.what) + " (" + settings_text(c.s) + "), read at " + std::to_string(t) + " ps, " +
                       std::to_string(now - seen) + " new captures";
      EXPECT_EQ(ccr, last_ccr) << at;
      EXPECT_EQ((sr & T::SR_CCIF(1)) != 0, now > seen) << at;
      EXPECT_EQ((sr & T::SR_CCOF(1)) != 0, now > seen + 1) << at;
      b.bus.write(T::SR, ~T::SR_CCOF(1), t);
      seen = now;
    }
    EXPECT_GT(b.sched.next_time(), kEnd) << c.what << ": a capture event without the interrupt";
  }
}

TEST(InputCapture, AnInputAboveHalfTheTimerClockIsReportedOnce) {
  for (MilliHz f : {hz(40'000'000), hz(43'000'000)}) {
    SignalGenerator pin(Waveform::square(f));
    CaptureTimer b(pin, {}, kEnabled, false);
    b.bus.read(T::CCR1, kEnabled + 50 * kPsPerUs);
    b.bus.read(T::CCR1, kEnabled + 90 * kPsPerUs);
    EXPECT_EQ(b.diag.count("ti-rate"), f > hz(42'000'000) ? 1u : 0u) << hertz_text(f) << "\n" << diag_dump(b.diag);
  }
}
