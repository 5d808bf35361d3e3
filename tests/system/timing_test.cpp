// When things happen: the first count a window after the first period, then a gate end every
// period, PB1 low for exactly the window and high for the rest of each period, and no edge counted
// outside a gate window. Times in the messages are from the write that starts TIM3.
#include <vector>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

// The timers count whole cycles of the 84 MHz APB1 timer clock, which runs on its own phase
// against the core: the first period can start up to one timer clock after the CEN write.
constexpr Picos kTimerClock = 11'905;  // 1 / 84 MHz, rounded up

TEST(Timing, FirstCountAWindowAfterTheFirstPeriodThenOneGateEndEveryPeriod) {
  auto b = firmware_board(square(1000));
  std::vector<Picos> entries;
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (e.entry && e.exception == kTim3Exception) entries.push_back(e.time);
  });
  b->run_until(2'000 * kMs);
  Picos start = timers_start(*b);
  b->run_until(start + gate_end(4) + 50 * kMs);

  std::vector<Picos> seen;
  for (Picos t : entries) seen.push_back(t - start);
  ASSERT_EQ(entries.size(), 5u) << "TIM3 interrupts: gate ends designed at " << Seconds{gate_end(0)} << " then every "
                                << Seconds{kPeriod} << "; entered " << times_summary(seen);
  // The gate-end interrupt is taken at the first instruction boundary after the compare event,
  // which lies within one timer clock of its design time (the timer clock's phase is free).
  EXPECT_GE(Seconds{entries[0] - start}, Seconds{kFirstGateEnd - kTimerClock});
  EXPECT_LT(Seconds{entries[0] - start}, Seconds{kFirstGateEnd + kTimerClock + 2 * kPsPerUs});
  for (std::size_t i = 1; i < entries.size(); ++i) {
    Picos d = entries[i] - entries[i - 1];
    EXPECT_NEAR(static_cast<double>(d), static_cast<double>(kPeriod), 1e6)
        << "between gate ends " << i - 1 << " and " << i << ": " << Seconds{d} << ", designed " << Seconds{kPeriod};
  }

  ASSERT_FALSE(b->screens().empty());
  // The first settled screen with a count: the update on the bus follows the gate end.
  const LcdFrame* first = nullptr;
  for (const LcdFrame& f : b->screens())
    if (b->value_in(f)) {
      first = &f;
      break;
    }
  ASSERT_NE(first, nullptr);
  EXPECT_GT(Seconds{first->time - start}, Seconds{kFirstGateEnd});
  EXPECT_LT(Seconds{first->time - start}, Seconds{kFirstGateEnd + 10 * kMs});
}

TEST(Timing, GatePinHighForTheFirstPeriodThenLowForExactlyTheWindowAndHighForTheRest) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  b->run_until(start + 8 * kPeriod);

  // Changes of PB1 once the channel output is on (before that the pin is not driven by TIM3).
  std::vector<PinChange> pb1;
  for (const PinChange& c : b->pb1())
    if (c.time >= start) pb1.push_back(c);
  ASSERT_GE(pb1.size(), 14u);
  EXPECT_TRUE(pb1[0].level) << "PB1 is high (gate closed) while the first period runs";
  EXPECT_LT(Seconds{pb1[0].time - start}, Seconds{100 * kPsPerUs});
  ASSERT_FALSE(pb1[1].level);
  // The counter steps on the timer clock's edges after the CEN write, whose phase against the core
  // is free: the edge that ends the first period lies within one timer clock of start + 1.100 s.
  EXPECT_GE(Seconds{pb1[1].time - start}, Seconds{kPeriod - kTimerClock})
      << "the first gate opens after the first period";
  EXPECT_LE(Seconds{pb1[1].time - start}, Seconds{kPeriod + kTimerClock})
      << "the first gate opens after the first period";
  for (std::size_t i = 1; i + 1 < pb1.size(); ++i) {
    Picos d = pb1[i + 1].time - pb1[i].time;
    if (!pb1[i].level)
      EXPECT_EQ(Seconds{d}, Seconds{kWindow}) << "gate window " << i / 2 << " (exact to the picosecond)";
    else
      EXPECT_EQ(Seconds{d}, Seconds{kPeriod - kWindow}) << "closed interval after window " << i / 2;
    EXPECT_NE(pb1[i].level, pb1[i + 1].level);
  }
}

TEST(Timing, EdgesOutsideTheGateWindowsAreNotCounted) {
  Picos start = reference_start();
  // A fast input during the first period and during every closed interval (with a microsecond of
  // margin at each end), silence inside every gate window.
  std::vector<SignalSegment> segs{{0, Waveform::square(hz(1'000'000))}};
  for (int k = 0; k < 4; ++k) {
    Picos open = start + gate_open(k);
    segs.push_back({open - kPsPerUs, Waveform::constant(false)});
    segs.push_back({open + kWindow + kPsPerUs, Waveform::square(hz(1'000'000))});
  }
  auto b = firmware_board(SignalGenerator(segs));
  for (int gate = 0; gate < 3; ++gate) {
    b->run_until(start + gate_end(gate) + kShown);
    EXPECT_EQ(count_row(*b), value_row(0)) << "gate " << gate << screen(*b);
  }

  // The complement: input only inside the windows, every edge of it counted.
  std::vector<SignalSegment> inside{{0, Waveform::constant(false)}};
  for (int k = 0; k < 4; ++k) {
    Picos open = start + gate_open(k);
    inside.push_back({open + kPsPerUs, Waveform::square(hz(1'000'000))});
    inside.push_back({open + kWindow - kPsPerUs, Waveform::constant(false)});
  }
  auto c = firmware_board(SignalGenerator(inside));
  for (int gate = 0; gate < 3; ++gate) {
    c->run_until(start + gate_end(gate) + kShown);
    // One edge a microsecond, for the window less a microsecond at each end.
    EXPECT_EQ(count_row(*c), value_row((kWindow - 2 * kPsPerUs) / kPsPerUs * design::kHzPerCount))
        << "gate " << gate << screen(*c);
  }
}

}  // namespace
}  // namespace gcsim::test

namespace gcsim::test {
namespace {

// Skipping idle polling changes nothing that can be seen from outside: the same bus transfers to
// the display at the same picoseconds, the same gate-end interrupts, the same peripheral writes.
// (Reads differ in number: a skipped polling loop, such as the wait for HSERDY, reads its
// register once per iteration that runs.)
TEST(Timing, FastForwardOnAndOffGiveTheSameRun) {
  struct Seen {
    std::vector<LcdTransfer> lcd;
    std::vector<Picos> entries;
    std::vector<BusAccess> accesses;  // writes
  };
  auto run = [](bool fast_forward) {
    BoardConfig cfg;
    cfg.cpu.fast_forward = fast_forward;
    auto b = firmware_board(square(12'345), cfg);
    Seen s;
    b->cpu.on_exception([&](const ExceptionEvent& e) {
      if (e.entry) s.entries.push_back(e.time);
    });
    b->run_until(kBootDone + kFirstGateEnd + kShown);  // the first gate end and its display update
    s.lcd = b->lcd.transfers();
    for (const BusAccess& a : b->accesses())
      if (a.write) s.accesses.push_back(a);
    return s;
  };
  Seen on = run(true), off = run(false);
  ASSERT_EQ(on.lcd.size(), off.lcd.size());
  for (std::size_t i = 0; i < on.lcd.size(); ++i) ASSERT_EQ(on.lcd[i], off.lcd[i]) << "transfer " << i;
  EXPECT_TRUE(same_times(on.entries, off.entries)) << "exception entries, fast-forward on against off";
  ASSERT_EQ(on.accesses.size(), off.accesses.size());
  for (std::size_t i = 0; i < on.accesses.size(); ++i) {
    const BusAccess &a = on.accesses[i], &c = off.accesses[i];
    ASSERT_TRUE(a.time == c.time && a.pc == c.pc && a.address == c.address && a.value == c.value && a.write == c.write)
        << "access " << i << " at " << to_seconds(a.time) << " s vs " << to_seconds(c.time) << " s";
  }
}

}  // namespace
}  // namespace gcsim::test
