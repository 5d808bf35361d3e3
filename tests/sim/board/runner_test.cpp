// The runner: as fast as it goes, or paced so that device time keeps to a clock; checked with a
// clock that only moves when the runner sleeps on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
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

namespace {

// A clock that, at each reading, charges the device time run since the last one at `cost` wall
// seconds per device second.
struct LoadedClock {
  const Board& b;
  double cost;
  double now = 0;
  Picos last = 0;
  PacingClock clock() {
    return PacingClock{.seconds =
                           [this] {
                             now += to_seconds(b.now() - last) * cost;
                             last = b.now();
                             return now;
                           },
                       .sleep_seconds = [](double) {}};
  }
};

// The access trace, one line an access, as far as what it tells apart.
std::vector<std::string> trace_of(const Board& b) {
  std::vector<std::string> lines;
  for (const BusAccess& a : b.accesses()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld pc=%08X %c %08X=%08X/%u", static_cast<long long>(a.time), a.pc,
                  a.write ? 'W' : 'R', a.address, a.value, a.size);
    lines.push_back(buf);
  }
  return lines;
}

}  // namespace

// Where a slice ends shows in the access trace (a stop ends an idle jump), so slices keep their
// device length however long they take on the wall clock: a run on a loaded machine records
// what it records on an idle one.
TEST(Runner, SlicesKeepTheirDeviceLengthHoweverLongTheyTake) {
  struct Run {
    std::vector<std::string> trace;
    std::uint64_t instructions;
    std::vector<Picos> slice_ends;
  };
  auto run = [](double cost) {
    Board b;
    b.record_accesses();
    b.load(GATECOUNT_ELF);
    LoadedClock clock{b, cost, 0, 0};
    Runner r(b, false, clock.clock());
    std::vector<Picos> ends;
    r.set_after_slice([&] { ends.push_back(b.now()); });
    r.run_until(300 * kPsPerMs);
    return Run{trace_of(b), b.cpu.stats().instructions, ends};
  };
  const Run idle = run(0);
  const Run loaded = run(100);  // 100 s a device second: a 50 ms slice takes 5 s
  ASSERT_EQ(loaded.slice_ends.size(), 6u) << "300 ms in 50 ms slices";
  for (std::size_t i = 0; i < loaded.slice_ends.size(); ++i)
    EXPECT_NEAR(to_seconds(loaded.slice_ends[i]), 0.05 * static_cast<double>(i + 1), 1e-6) << "slice " << i;
  ASSERT_FALSE(idle.trace.empty()) << "no access trace written";
  EXPECT_EQ(idle.instructions, loaded.instructions);
  ASSERT_EQ(idle.trace.size(), loaded.trace.size()) << "the access trace depends on the wall time the slices took";
  for (std::size_t i = 0; i < idle.trace.size(); ++i)
    ASSERT_EQ(idle.trace[i], loaded.trace[i]) << "first difference at access " << i;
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
