// SysTick as a lazy model: counter, reload, COUNTFLAG and the exception, computed from time.
#include <gtest/gtest.h>

#include "sim/stm32f407/map.hpp"
#include "sim/bus/bus.hpp"
#include "sim/cpu/nvic.hpp"
#include "sim/cpu/systick.hpp"

namespace gcsim::test {
namespace {

constexpr std::uint32_t kCtrl = SysTick::CTRL, kLoad = SysTick::LOAD, kVal = SysTick::VAL;
constexpr std::uint32_t kBase = stm32f407::kSysTick.base;
constexpr Picos kTick16 = 62'500;  // one HCLK cycle at 16 MHz

struct SysTickBench : ::testing::Test {
  Scheduler sched;
  ClockSignal hclk{"HCLK", hz(16'000'000)};
  Nvic nvic;
  int time_reads = 0;
  SysTick st{sched, hclk, nvic};
  Bus bus;
  SysTickBench() {
    bus.map(kBase, stm32f407::kSysTick.size, st.bank());
    bus.set_time_dependent_read([this] { ++time_reads; });
  }
  std::uint32_t rd(std::uint32_t off, Picos t) {
    std::uint32_t v = 0;
    EXPECT_TRUE(bus.read(kBase + off, 4, t, 0, v));
    return v;
  }
  void wr(std::uint32_t off, std::uint32_t v, Picos t) { EXPECT_TRUE(bus.write(kBase + off, v, 4, t, 0)); }
  // LOAD, VAL = 0, CTRL at time t0 (processor clock unless ctrl says otherwise).
  void start(std::uint32_t load, std::uint32_t ctrl, Picos t0) {
    wr(kLoad, load, t0);
    wr(kVal, 0, t0);
    wr(kCtrl, ctrl, t0);
  }
};

struct Sample {
  std::uint64_t ticks;
  std::uint32_t val;
};

TEST_F(SysTickBench, CountsDownFromReloadAfterFirstTick) {
  // LOAD 9, VAL cleared: tick 1 reloads 9, tick 10 reaches 0, tick 11 reloads: period 10.
  const Picos t0 = 1'000 * kTick16;
  start(9, SysTick::kEnable | SysTick::kClksource, t0);
  const Sample table[] = {{0, 0}, {1, 9}, {2, 8}, {9, 1}, {10, 0}, {11, 9}, {20, 0}, {21, 9}, {1005, 5}};
  for (const Sample& s : table) EXPECT_EQ(rd(kVal, t0 + s.ticks * kTick16), s.val) << "after " << s.ticks << " ticks";
  EXPECT_EQ(time_reads, 9) << "every VAL read, and only those, marks the pass as time-dependent";
}

TEST_F(SysTickBench, ExternalClockSourceIsHclkDividedBy8) {
  start(9, SysTick::kEnable, 0);
  EXPECT_EQ(rd(kVal, 7 * kTick16), 0u);
  EXPECT_EQ(rd(kVal, 8 * kTick16), 9u);
  EXPECT_EQ(rd(kVal, 16 * kTick16), 8u);
}

TEST_F(SysTickBench, CountflagSetByWrapClearedByReadAndByValWrite) {
  start(99, SysTick::kEnable | SysTick::kClksource, 0);
  EXPECT_EQ(rd(kCtrl, 99 * kTick16) & SysTick::kCountflag, 0u) << "not yet at 0";
  EXPECT_NE(rd(kCtrl, 100 * kTick16) & SysTick::kCountflag, 0u) << "reached 0 at tick 100";
  EXPECT_EQ(rd(kCtrl, 101 * kTick16) & SysTick::kCountflag, 0u) << "cleared by the read";
  EXPECT_NE(rd(kCtrl, 250 * kTick16) & SysTick::kCountflag, 0u) << "second wrap at tick 200";
  // Flag set by the wrap at 300, then any VAL write clears it.
  wr(kVal, 1234, 350 * kTick16);
  EXPECT_EQ(rd(kCtrl, 351 * kTick16) & SysTick::kCountflag, 0u);
  EXPECT_EQ(rd(kVal, 351 * kTick16), 99u) << "the tick after the write reloads";
}

TEST_F(SysTickBench, NewLoadTakesEffectAtNextReload) {
  start(99, SysTick::kEnable | SysTick::kClksource, 0);
  wr(kLoad, 9, 51 * kTick16);              // counter at 49
  EXPECT_EQ(rd(kVal, 60 * kTick16), 40u);  // still counting the old period
  EXPECT_EQ(rd(kVal, 101 * kTick16), 9u);  // reloaded with the new value
}

TEST_F(SysTickBench, TickintPendsTheExceptionAtEveryWrap) {
  start(15999, SysTick::kEnable | SysTick::kClksource | SysTick::kTickint, 0);
  for (int k = 1; k <= 3; ++k) {
    Picos wrap = static_cast<Picos>(k) * 16'000 * kTick16;
    EXPECT_EQ(sched.next_time(), wrap) << "wrap " << k;
    sched.run_due(wrap);
    EXPECT_TRUE(nvic.pending(exc::kSysTick)) << "wrap " << k;
    nvic.set_pending(exc::kSysTick, false);
  }
}

TEST_F(SysTickBench, WithoutTickintOnlyAPollThatFindsTheFlagClearArmsAnEvent) {
  start(15999, SysTick::kEnable | SysTick::kClksource, 0);
  EXPECT_EQ(sched.next_time(), kNever) << "no event needed while nobody looks";
  rd(kCtrl, 10 * kTick16);
  EXPECT_EQ(sched.next_time(), 16'000 * kTick16) << "a poll of COUNTFLAG must not be skipped past the wrap";
  sched.run_due(16'000 * kTick16);
  EXPECT_FALSE(nvic.pending(exc::kSysTick));
  EXPECT_EQ(sched.next_time(), kNever);
}

TEST_F(SysTickBench, FollowsHclkChanges) {
  start(999, SysTick::kEnable | SysTick::kClksource, 0);
  const Picos t = 100 * kTick16;  // counter at 900
  hclk.set(hz(168'000'000), t);
  // 168 ticks later (1 us at 168 MHz) the counter is at 732.
  EXPECT_EQ(rd(kVal, t + 1'000'000), 732u);
}

}  // namespace
}  // namespace gcsim::test
