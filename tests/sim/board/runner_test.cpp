// The runner: as fast as it goes, or paced so that device time keeps to a clock; checked with a
// clock that only moves when the runner sleeps on it.
#include <gtest/gtest.h>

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
