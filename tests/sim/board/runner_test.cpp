// The runner: as fast as it goes, or paced so that device time keeps to a clock; checked with a
// clock that only moves when the runner sleeps on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/cli/runner.hpp"

using namespace gcsim;

namespace {

struct FakeClock {
  double now = 0.0;
  std::vector<double> sleeps;
  PacingClock clock() {
    return PacingClock{.seconds = [this] { return now; },
                       .sleep_seconds =
                           [this](double s) {
                             sleeps.push_back(s);
                             now += s;
                           }};
  }
};

}  // namespace

TEST(Runner, RealTimeSleepsEachSliceUntilTheWallClockHasCaughtUp) {
  Board b;
  b.load(GATECOUNT_ELF);
  FakeClock fake;
  Runner r(b, true, fake.clock());
  r.run_until(35 * kPsPerMs);
  // The processor ends a run at the first instruction boundary at or after the target.
  EXPECT_GE(b.now(), 35 * kPsPerMs);
  EXPECT_LT(b.now(), 35 * kPsPerMs + kPsPerUs);
  EXPECT_EQ(fake.sleeps.size(), 4u) << "slices of 10, 10, 10 and 5 ms";
  EXPECT_DOUBLE_EQ(r.wall_seconds(), to_seconds(b.now())) << "the clock caught up with the device";
}

TEST(Runner, AsFastAsItGoesNeverSleeps) {
  Board b;
  b.load(GATECOUNT_ELF);
  FakeClock fake;
  Runner r(b, false, fake.clock());
  r.run_until(35 * kPsPerMs);
  EXPECT_GE(b.now(), 35 * kPsPerMs);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST(Runner, APacedRunEndsAtAStopFromACallback) {
  Board b;
  b.load(GATECOUNT_ELF);
  b.cpu.on_pc(b.symbol("LCD_init"), [&] { b.cpu.stop(); });
  FakeClock fake;
  Runner r(b, true, fake.clock());
  r.run_until(kPsPerSecond);
  EXPECT_LT(b.now(), 100 * kPsPerMs) << "stopped at LCD_init, early in the bring-up";
  EXPECT_EQ(b.cpu.pc(), b.symbol("LCD_init"));
}

// Slices follow the wall time they take: one that takes longer than the bound makes the next
// shorter, a quick one the next longer (up to 50 ms), so Ctrl-C is answered soon whatever the
// board has to compute.
TEST(Runner, SlicesShrinkWhenTheyTakeLongAndGrowWhenTheyAreQuick) {
  Board b;
  b.load(GATECOUNT_ELF);
  double now = 0;
  double cost_per_device_second = 0;  // wall seconds the fake board takes per second of device time
  Picos last = 0;
  std::vector<Picos> slices;
  PacingClock clock{.seconds =
                        [&] {
                          // Each reading after a slice charges that slice's device time.
                          now += to_seconds(b.now() - last) * cost_per_device_second;
                          if (b.now() != last) slices.push_back(b.now() - last);
                          last = b.now();
                          return now;
                        },
                    .sleep_seconds = [](double) {}};
  Runner r(b, false, clock);
  r.run_until(200 * kPsPerMs);  // a board that keeps up: the fixed 50 ms slices
  ASSERT_EQ(slices.size(), 4u);
  for (Picos s : slices) EXPECT_NEAR(to_seconds(s), 0.05, 1e-6);
  cost_per_device_second = 100;  // 100 s a second: 50 ms would take 5 s
  slices.clear();
  r.run_until(300 * kPsPerMs);
  double worst = 0;
  for (std::size_t i = 1; i < slices.size(); ++i) worst = std::max(worst, to_seconds(slices[i]) * cost_per_device_second);
  EXPECT_LE(worst, Runner::kSliceWall) << "after the first slow slice, none takes longer than the bound";
  cost_per_device_second = 0;  // quick again: back to 50 ms
  slices.clear();
  r.run_until(600 * kPsPerMs);
  ASSERT_FALSE(slices.empty());
  EXPECT_NEAR(to_seconds(*std::max_element(slices.begin(), slices.end())), 0.05, 1e-6) << "grown back to 50 ms";
}

TEST(Runner, AnInterruptEndsTheRunAtTheNextSliceBoundary) {
  struct Case {
    bool realtime;
    Picos slice;
  };
  for (const Case& c : {Case{true, Runner::kPaceSlice}, Case{false, Runner::kInterruptSlice}}) {
    Board b;
    b.load(GATECOUNT_ELF);
    FakeClock fake;
    Runner r(b, c.realtime, fake.clock());
    r.set_interrupt([&] { return b.now() > 0; });  // Ctrl-C during the first slice
    r.run_until(kPsPerSecond);
    EXPECT_GE(b.now(), c.slice) << (c.realtime ? "real time" : "as fast as it goes");
    EXPECT_LT(b.now(), c.slice + kPsPerUs) << (c.realtime ? "real time" : "as fast as it goes");
    EXPECT_TRUE(fake.sleeps.empty()) << "no sleep once interrupted";
  }
}
