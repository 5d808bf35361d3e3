// Clock controller: oscillator ready sequencing, the system clock switch and the derived clocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/periph/rcc.hpp"
#include "test_signals.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
using gcsim::test::run_until;

namespace {

using gcsim::test::diag_dump;
using gcsim::test::hex;

// Bit by bit: SW = 2 and SWS = 2 (2 << 2 = 8) make 0xA, PPRE1 code 5 at bit 10 makes 0x1400 and
// PPRE2 code 4 at bit 13 makes 0x8000, together 0x940A. SWS is set by the model, so the value
// reads back only after the switch to the PLL is complete.
constexpr std::uint32_t kCfgrFirmware = 0x0000940Au;  // HPRE /1, PPRE1 /4, PPRE2 /2, SW PLL, SWS PLL

// Holds one clock controller on its own scheduler and bus. `now` is the device time of every
// access made through the helpers; a register access does not move it, so a test advances time
// itself. The members `rcc` and `bus` take references to the ones declared above them, so the
// declaration order matters.
class RccTest : public ::testing::Test {
 protected:
  explicit RccTest(RccOptions o = {}) : rcc(sched, diag, o), bus(sched, rcc) {}

  std::uint32_t rd(std::uint32_t off) { return bus.read(off, now); }
  void wr(std::uint32_t off, std::uint32_t v) { bus.write(off, v, now); }
  // Reads and writes at the same instant. The `set` bits are ORed in after the clearing, so a bit
  // named in both masks ends up set.
  void rmw(std::uint32_t off, std::uint32_t clear, std::uint32_t set) { wr(off, (rd(off) & ~clear) | set); }
  // Polls like the firmware does: time moves on in 1 us steps until the condition holds.
  template <class F>
  bool wait(F done, Picos limit) {
    // The condition is tested first at the current time, before any time passes, and never at
    // `end` itself. On success `now` stays at the poll that succeeded, so later accesses carry on
    // from there.
    for (Picos end = now + limit; now < end; now += kPsPerUs) {
      run_until(sched, now);
      if (done()) return true;
    }
    return false;
  }

  // The firmware's bring-up of the clock tree, register effect by register effect.
  void firmware_clock_setup() {
    rmw(Rcc::CR, 0, Rcc::CR_HSEON);
    ASSERT_TRUE(wait([&] { return rd(Rcc::CR) & Rcc::CR_HSERDY; }, 10 * kPsPerMs));
    // This has to come while the PLL is still off, because a write to its configuration while it
    // runs is reported as pll-config-while-on. The 8 MHz crystal / 8 gives 1 MHz at the VCO input,
    // x 336 gives 336 MHz, and PLLP /2 gives 168 MHz.
    rmw(Rcc::PLLCFGR, Rcc::PLLCFGR_PLLSRC | Rcc::PLLCFGR_PLLN_Msk | Rcc::PLLCFGR_PLLM_Msk,
        Rcc::PLLCFGR_PLLSRC | (336u << Rcc::PLLCFGR_PLLN_Pos) | (8u << Rcc::PLLCFGR_PLLM_Pos));
    rmw(Rcc::PLLCFGR, Rcc::PLLCFGR_PLLP_Msk, 0);  // PLLP /2
    rmw(Rcc::CR, 0, Rcc::CR_PLLON);
    ASSERT_TRUE(wait([&] { return rd(Rcc::CR) & Rcc::CR_PLLRDY; }, 10 * kPsPerMs));
    // The bus dividers are set before SW selects the PLL. Switching first would put 168 MHz on
    // both APB buses, above the limits the model reports, and the bring-up test expects no
    // warning.
    rmw(Rcc::CFGR, Rcc::CFGR_HPRE_Msk, 0);                           // AHB /1
    rmw(Rcc::CFGR, Rcc::CFGR_PPRE1_Msk, 5u << Rcc::CFGR_PPRE1_Pos);  // APB1 /4
    rmw(Rcc::CFGR, Rcc::CFGR_PPRE2_Msk, 4u << Rcc::CFGR_PPRE2_Pos);  // APB2 /2
    rmw(Rcc::CFGR, Rcc::CFGR_SW_Msk, unsigned(Rcc::Source::Pll) << Rcc::CFGR_SW_Pos);
    ASSERT_TRUE(wait([&] { return rcc.system_source() == Rcc::Source::Pll; }, 10 * kPsPerMs));
  }

  Scheduler sched;
  Diagnostics diag;
  Rcc rcc;
  gcsim::test::ModelBus bus;
  Picos now = 10 * kPsPerUs;
};

class RccNoCrystalTest : public RccTest {
 protected:
  RccNoCrystalTest() : RccTest(RccOptions{.crystal = false}) {}
};

}  // namespace

// The comparison is made on hex strings so that a failure prints register values in hex. CFGR = 0
// means HSI as system clock with no division, hence 16 MHz on SYSCLK and also on the APB1 timers,
// which get PCLK1 itself while the APB divider is 1.
TEST_F(RccTest, ResetValues) {
  struct Case {
    const char* reg;
    std::uint32_t offset, value;
  } cases[] = {
      {"CR", Rcc::CR, (Rcc::kHsiCal << 8) | 0x83u},  // HSION, HSIRDY, HSITRIM 16
      {"PLLCFGR", Rcc::PLLCFGR, 0x24003010u},
      {"CFGR", Rcc::CFGR, 0},
      {"CIR", Rcc::CIR, 0},
      {"AHB1ENR", Rcc::AHB1ENR, 0x00100000u},
      {"APB1ENR", Rcc::APB1ENR, 0},
      {"APB2ENR", Rcc::APB2ENR, 0},
      {"CSR", Rcc::CSR, 0x0E000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(rd(c.offset)), hex(c.value)) << "RCC_" << c.reg;
  EXPECT_EQ(rcc.sysclk.frequency(), hz(16'000'000));
  EXPECT_EQ(rcc.tim_apb1.frequency(), hz(16'000'000));
}

// The all-ones write also sets HSEON and PLLON, but no time passes before the read, so a ready bit
// seen here could come only from the written value. The HSICAL byte is taken out of the
// reserved-bit mask because it reads as the calibration constant.
TEST_F(RccTest, ReadyBitsAndHsicalAreReadOnly) {
  wr(Rcc::CR, 0xFFFFFFFFu);
  std::uint32_t cr = rd(Rcc::CR);
  EXPECT_EQ(cr & (Rcc::CR_HSERDY | Rcc::CR_PLLRDY), 0u) << hex(cr);
  EXPECT_EQ((cr >> 8) & 0xFFu, Rcc::kHsiCal) << hex(cr);
  EXPECT_EQ(cr & 0xF0E0FF00u & ~(0xFFu << 8), 0u) << "reserved bits stored: " << hex(cr);
}

// Setting `now` and reading is enough to reach the start-up event, because the bus fires what is
// due by the access time. The two reads lie 1 ps apart on either side of the deadline. Clearing
// HSEON must drop HSERDY at once, with no time passing.
TEST_F(RccTest, HseReadyOnlyAfterCrystalStartup) {
  Picos on = now;
  wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
  now = on + rcc.options().hse_startup - 1;
  EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSERDY) << "HSERDY 1 ps before the start-up delay ends";
  now = on + rcc.options().hse_startup;
  EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY) << "HSERDY at the end of the start-up delay";
  EXPECT_GE(rcc.options().hse_startup, kPsPerMs);
  EXPECT_LE(rcc.options().hse_startup, 2 * kPsPerMs);

  wr(Rcc::CR, rd(Rcc::CR) & ~Rcc::CR_HSEON);
  EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSERDY) << "HSERDY stays after HSEON is cleared";
}

// One second is far beyond the 2 ms upper bound on crystal start-up, so a ready flag that is
// merely late would show. The count of 1 also requires that the report is not repeated while HSEON
// stays set.
TEST_F(RccNoCrystalTest, HseNeverReadyWithoutCrystalAndIsReported) {
  wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
  now += kPsPerSecond;
  run_until(sched, now);
  EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_HSERDY);
  EXPECT_EQ(diag.count("hse-no-crystal"), 1u) << diag_dump(diag);
  EXPECT_EQ(rcc.hse_frequency(), 0u);
}

TEST_F(RccTest, PllLocksOnlyAfterItsSourceIsReady) {
  // PLL from HSE switched on before the crystal runs: the lock time starts with HSERDY.
  wr(Rcc::PLLCFGR, 0x24405408u);
  Picos on = now;
  wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON | Rcc::CR_PLLON);
  // The two delays add up because the PLL has no input until the crystal runs. If the lock time
  // ran from PLLON instead, PLLRDY would already be set at `locked - 1`, where HSERDY is expected
  // alone.
  Picos locked = on + rcc.options().hse_startup + rcc.options().pll_lock;
  run_until(sched, locked - 1);
  now = locked - 1;
  EXPECT_FALSE(rd(Rcc::CR) & Rcc::CR_PLLRDY);
  EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_HSERDY);
  now = locked;
  EXPECT_TRUE(rd(Rcc::CR) & Rcc::CR_PLLRDY);
}

// SW is a request and SWS the source actually in use. The request made while the PLL is off must
// stay pending through 10 ms and then complete without a second write to CFGR once the PLL locks.
TEST_F(RccTest, SwitchToSourceNotReadyWaitsForIt) {
  wr(Rcc::PLLCFGR, 0x24405408u);
  wr(Rcc::CFGR, 0x2u);  // SW = PLL while the PLL is off
  now += 10 * kPsPerMs;
  run_until(sched, now);
  EXPECT_EQ(rd(Rcc::CFGR) & 0xCu, 0u) << "SWS moved to a PLL that is not locked";
  EXPECT_EQ(rcc.sysclk.frequency(), hz(16'000'000));

  wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON | Rcc::CR_PLLON);
  now += 10 * kPsPerMs;
  run_until(sched, now);
  EXPECT_EQ(rd(Rcc::CFGR) & 0xCu, 0x8u) << "SWS did not follow SW once the PLL locked";
  EXPECT_EQ(rcc.sysclk.frequency(), hz(168'000'000));
}

TEST_F(RccTest, SwsFollowsSwAfterShortDelayAndClocksChangeThen) {
  wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
  now += 2 * kPsPerMs;
  run_until(sched, now);
  std::vector<std::pair<MilliHz, Picos>> changes;
  // Subscribing after the HSE has started leaves the switch as the sole event to record. The
  // callback keeps the new frequency and the time passed by the model, so the stamp can be checked
  // exactly although the test runs on to 1 us after the write.
  rcc.sysclk.subscribe([&](MilliHz, MilliHz f, Picos t) { changes.emplace_back(f, t); });
  Picos sw_write = now;
  wr(Rcc::CFGR, 0x1u);  // SW = HSE
  EXPECT_EQ(rd(Rcc::CFGR) & 0xCu, 0u) << "SWS changed in the same instant";
  now += kPsPerUs;
  run_until(sched, now);
  EXPECT_EQ(rd(Rcc::CFGR) & 0xCu, 0x4u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, hz(8'000'000));
  EXPECT_EQ(changes[0].second, sw_write + rcc.options().switch_delay) << "clock change stamped with the switch time";
}

TEST_F(RccTest, FirmwareBringUpGives168MHzAndItsRegisterValues) {
  firmware_clock_setup();
  EXPECT_EQ(hex(rd(Rcc::PLLCFGR)), hex(0x24405408u));
  EXPECT_EQ(hex(rd(Rcc::CFGR)), hex(kCfgrFirmware));
  std::uint32_t cr = rd(Rcc::CR);
  std::uint32_t want = Rcc::CR_HSION | Rcc::CR_HSIRDY | Rcc::CR_HSEON | Rcc::CR_HSERDY | Rcc::CR_PLLON | Rcc::CR_PLLRDY;
  EXPECT_EQ(cr & want, want) << hex(cr);
  EXPECT_EQ(rcc.sysclk.frequency(), hz(168'000'000));
  EXPECT_EQ(rcc.hclk.frequency(), hz(168'000'000));
  EXPECT_EQ(rcc.pclk1.frequency(), hz(42'000'000));
  EXPECT_EQ(rcc.pclk2.frequency(), hz(84'000'000));
  EXPECT_EQ(rcc.tim_apb1.frequency(), hz(84'000'000));
  EXPECT_EQ(rcc.tim_apb2.frequency(), hz(168'000'000));
  // The 336 MHz VCO output divided by PLLQ 4 is 84 MHz. The timer clocks above are twice their bus
  // clock (42 to 84 and 84 to 168 MHz) because both APB dividers differ from 1.
  EXPECT_EQ(rcc.pll48_frequency(), hz(84'000'000)) << "PLLQ left at 4";
  EXPECT_EQ(diag.count(Severity::Warning), 0u) << diag_dump(diag);
}

// Timers run at PCLK when the APB divider is 1 and at twice PCLK otherwise. For the third row, 168
// / 2 = 84 MHz HCLK, / 4 = 21 MHz PCLK1, x 2 = 42 MHz timer clock. The mask 0xFCF0 covers HPRE,
// PPRE1 and PPRE2 and leaves SW on the PLL.
TEST_F(RccTest, DerivedClocksFollowPrescalers) {
  firmware_clock_setup();
  struct Case {
    std::uint32_t hpre, ppre1, ppre2;
    std::uint64_t hclk, pclk1, tim1, pclk2, tim2;
  } cases[] = {
      {0x0, 0x5, 0x4, 168, 42, 84, 84, 168},   // the firmware's dividers
      {0x0, 0x4, 0x4, 168, 84, 168, 84, 168},  // APB1 /2: timers run at 168 MHz
      {0x8, 0x5, 0x4, 84, 21, 42, 42, 84},     // AHB /2
      {0x9, 0x0, 0x0, 42, 42, 42, 42, 42},     // AHB /4, APB undivided: timers at PCLK
  };
  for (const Case& c : cases) {
    wr(Rcc::CFGR, (rd(Rcc::CFGR) & ~0xFCF0u) | (c.hpre << 4) | (c.ppre1 << 10) | (c.ppre2 << 13));
    SCOPED_TRACE("CFGR " + hex(rd(Rcc::CFGR)));
    EXPECT_EQ(rcc.hclk.frequency(), hz(c.hclk * 1'000'000));
    EXPECT_EQ(rcc.pclk1.frequency(), hz(c.pclk1 * 1'000'000));
    EXPECT_EQ(rcc.tim_apb1.frequency(), hz(c.tim1 * 1'000'000));
    EXPECT_EQ(rcc.pclk2.frequency(), hz(c.pclk2 * 1'000'000));
    EXPECT_EQ(rcc.tim_apb2.frequency(), hz(c.tim2 * 1'000'000));
  }
  // AHB /64 from 168 MHz is 2.625 MHz: not a whole number of hertz in MHz, exact in millihertz.
  wr(Rcc::CFGR, (rd(Rcc::CFGR) & ~0xFCF0u) | (0xCu << 4));
  EXPECT_EQ(rcc.hclk.frequency(), hz(2'625'000));
}

TEST_F(RccTest, OutOfRangeSettingsAreReported) {
  struct Case {
    const char* what;
    std::uint32_t pllcfgr, cfgr_dividers;
    const char* code;
  } cases[] = {
      {"VCO input 0.5 MHz (PLLM 16)", 0x24400000u | 16u | (336u << 6), 0x9400u, "pll-vco-input"},
      {"VCO 80 MHz (PLLN 80, PLLM 8)", 0x24400000u | 8u | (80u << 6), 0x9400u, "pll-vco"},
      {"SYSCLK 200 MHz (PLLN 400)", 0x24400000u | 8u | (400u << 6), 0x9400u, "sysclk-max"},
      {"PCLK1 84 MHz (APB1 /2)", 0x24405408u, 0x9000u, "pclk1-max"},
      {"PCLK2 168 MHz (APB2 /1)", 0x24405408u, 0x1400u, "pclk2-max"},
  };
  // Each case gets a fresh controller, so reports cannot carry over. The PLL has 10 ms to lock
  // before SW selects it. Just the case's own code is counted, so other limits broken by the same
  // settings do not disturb the result.
  for (const Case& c : cases) {
    Scheduler s;
    Diagnostics d;
    Rcc r(s, d);
    gcsim::test::ModelBus bus(s, r);
    Picos t = 0;
    bus.write(Rcc::PLLCFGR, c.pllcfgr, t);
    bus.write(Rcc::CFGR, c.cfgr_dividers, t);
    bus.write(Rcc::CR, bus.read(Rcc::CR, t) | Rcc::CR_HSEON | Rcc::CR_PLLON, t);
    t += 10 * kPsPerMs;
    bus.write(Rcc::CFGR, c.cfgr_dividers | 0x2u, t);
    t += 10 * kPsPerMs;
    run_until(s, t);
    EXPECT_EQ(d.count(c.code), 1u) << c.what << ", reported:\n" << diag_dump(d);
  }
}

// Doubling PLLM halves the VCO input: 8 MHz / 16 x 336 / 2 = 84 MHz. The write is reported but
// still takes effect, without any time passing.
TEST_F(RccTest, PllConfiguredWhileOnIsReported) {
  firmware_clock_setup();
  wr(Rcc::PLLCFGR, 0x24405410u);  // PLLM 16 while the PLL runs the system
  EXPECT_EQ(diag.count("pll-config-while-on"), 1u) << diag_dump(diag);
  EXPECT_EQ(rcc.sysclk.frequency(), hz(84'000'000)) << "the running PLL follows its new divider";
}

// The HSE is held on because it feeds the PLL, although SYSCLK does not use it directly. Both
// enable bits are cleared in one write, so the model may not release the HSE on the grounds that
// the PLL is being stopped with it.
TEST_F(RccTest, SourcesInUseCannotBeStopped) {
  firmware_clock_setup();
  wr(Rcc::CR, rd(Rcc::CR) & ~(Rcc::CR_HSEON | Rcc::CR_PLLON));
  std::uint32_t cr = rd(Rcc::CR);
  EXPECT_TRUE(cr & Rcc::CR_HSEON) << hex(cr);
  EXPECT_TRUE(cr & Rcc::CR_PLLON) << hex(cr);
  EXPECT_EQ(rcc.sysclk.frequency(), hz(168'000'000));
  // The HSI no longer clocks anything and may stop.
  wr(Rcc::CR, rd(Rcc::CR) & ~Rcc::CR_HSION);
  EXPECT_FALSE(rd(Rcc::CR) & (Rcc::CR_HSION | Rcc::CR_HSIRDY));
}

// SYSCLK is HSE / 8 x 336 / 2, that is HSE x 21, so 400 Hz at the crystal becomes 8400 Hz at
// SYSCLK and 4200 Hz at the APB1 timers. SW asks for the PLL before it is on; the switch completes
// by itself after the lock.
TEST(RccCrystal, ErrorInPpmScalesEveryDerivedClock) {
  Scheduler s;
  Diagnostics d;
  Rcc r(s, d, RccOptions{.crystal_ppm = 50.0});
  EXPECT_EQ(r.hse_frequency(), 8'000'400'000u);  // 8 MHz + 400 Hz, in millihertz
  gcsim::test::ModelBus bus(s, r);
  bus.write(Rcc::PLLCFGR, 0x24405408u, 0);
  bus.write(Rcc::CFGR, 0x9402u, 0);
  bus.write(Rcc::CR, bus.read(Rcc::CR, 0) | Rcc::CR_HSEON | Rcc::CR_PLLON, 0);
  run_until(s, 10 * kPsPerMs);
  EXPECT_EQ(r.sysclk.frequency(), 168'008'400'000u);
  EXPECT_EQ(r.tim_apb1.frequency(), 84'004'200'000u);
}

// The all-ones write shows which bits are implemented. The enable queries take the bit number in
// the register: 0x8F sets bits 0 to 3 and 7, so 3 and 7 are on and 4 is off.
TEST_F(RccTest, EnableRegistersStoreImplementedBitsAndGateTheBus) {
  wr(Rcc::AHB1ENR, 0xFFFFFFFFu);
  EXPECT_EQ(hex(rd(Rcc::AHB1ENR)), hex(0x7E7411FFu));
  wr(Rcc::AHB1ENR, 0x00100000u | 0x8Fu);  // GPIOA-D, GPIOH, as the firmware leaves it
  EXPECT_TRUE(rcc.ahb1_enabled(3));
  EXPECT_TRUE(rcc.ahb1_enabled(7));
  EXPECT_FALSE(rcc.ahb1_enabled(4));
  wr(Rcc::APB1ENR, 0x10000003u);
  EXPECT_TRUE(rcc.apb1_enabled(0));
  EXPECT_TRUE(rcc.apb1_enabled(28));
  EXPECT_FALSE(rcc.apb1_enabled(2));
  wr(Rcc::APB2ENR, 1u << 14);
  EXPECT_TRUE(rcc.apb2_enabled(14));
}
