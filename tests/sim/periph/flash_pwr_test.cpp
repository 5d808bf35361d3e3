// Flash access control (wait states against HCLK) and the power controller's registers.
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/diag.hpp"
#include "sim/periph/flash.hpp"
#include "sim/periph/pwr.hpp"

using namespace gcsim;

namespace {

// Drives the wait-state check from both of its inputs, a write of ACR and a new frequency on hclk,
// and looks for the result in diag. Each call carries its own time, so a violation can be matched
// to the step that caused it. The latency table and the power controller need no shared state and
// run without the fixture.
class FlashTest : public ::testing::Test {
 protected:
  Diagnostics diag;
  ClockSignal hclk{"HCLK", hz(16'000'000)};
  FlashInterface flash{diag, hclk};
};

}  // namespace

TEST_F(FlashTest, AcrStoresLatencyAndAcceleratorBitsOnly) {
  EXPECT_EQ(flash.read(FlashInterface::ACR, 4, 0), 0u);
  flash.write(FlashInterface::ACR, 0x0000070Fu, 4, 0);
  EXPECT_EQ(flash.read(FlashInterface::ACR, 4, 0), 0x00000707u) << "bit 3 is reserved on the F405/407";
  FlashConfig c = flash.config();
  EXPECT_EQ(c.latency, 7u);
  EXPECT_TRUE(c.prefetch && c.icache && c.dcache);
}

TEST_F(FlashTest, ListenerHearsEveryChangeWithItsTime) {
  std::vector<std::pair<unsigned, Picos>> seen;
  // The third write below leaves the latency at 5 and alters only the prefetch bit, so both
  // entries carry 5 and only their times tell them apart.
  flash.add_listener([&](const FlashConfig& c, Picos t) { seen.emplace_back(c.latency, t); });
  flash.write(FlashInterface::ACR, 5, 4, 100);
  flash.write(FlashInterface::ACR, 5, 4, 200);  // no change
  flash.write(FlashInterface::ACR, 5 | FlashInterface::ACR_PRFTEN, 4, 300);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(5u, Picos{100}));
  EXPECT_EQ(seen[1], std::make_pair(5u, Picos{300}));
}

TEST(FlashLatency, RequiredWaitStatesAt3V3) {
  // Each wait state covers another 30 MHz, upper limit included: 30,000,000 Hz needs 0, one hertz
  // more needs 1.
  struct Case {
    std::uint64_t hclk_hz;
    unsigned ws;
  } cases[] = {{16'000'000, 0},  {30'000'000, 0},  {30'000'001, 1},  {60'000'000, 1}, {90'000'000, 2},
               {120'000'000, 3}, {150'000'000, 4}, {150'000'001, 5}, {168'000'000, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(FlashInterface::required_latency(hz(c.hclk_hz)), c.ws) << "HCLK " << c.hclk_hz << " Hz";
}

TEST_F(FlashTest, ViolationWhenHclkRisesAboveTheLatency) {
  flash.write(FlashInterface::ACR, 4, 4, 0);
  // The limit for 4 wait states is reached but not passed, so nothing may be reported until the
  // next step.
  hclk.set(hz(150'000'000), 1000);
  EXPECT_EQ(diag.count("flash-latency"), 0u);
  hclk.set(hz(168'000'000), 2000);
  ASSERT_EQ(diag.count("flash-latency"), 1u);
  EXPECT_EQ(diag.items().back().time, 2000u);
  EXPECT_EQ(diag.items().back().severity, Severity::Violation);
}

TEST_F(FlashTest, ViolationWhenLatencyDropsBelowHclk) {
  flash.write(FlashInterface::ACR, 5, 4, 0);
  hclk.set(hz(168'000'000), 1000);
  EXPECT_EQ(diag.count("flash-latency"), 0u);
  flash.write(FlashInterface::ACR, 3, 4, 5000);
  ASSERT_EQ(diag.count("flash-latency"), 1u);
  EXPECT_EQ(diag.items().back().time, 5000u);
  // Lowering the clock first, then the latency, is the safe order.
  hclk.set(hz(16'000'000), 6000);
  flash.write(FlashInterface::ACR, 0, 4, 7000);
  EXPECT_EQ(diag.count("flash-latency"), 1u);
}

TEST(Pwr, ResetValueAndWriteOnlyClearBits) {
  Pwr pwr;
  EXPECT_EQ(pwr.read(Pwr::CR, 4, 0), 0x00004000u);
  EXPECT_TRUE(pwr.scale1());
  // The value read back keeps bits 0, 1, 4 to 9 and 14. Bit 14 alone is set at reset, where
  // scale1() holds.
  pwr.write(Pwr::CR, 0xFFFFFFFFu, 4, 0);
  EXPECT_EQ(pwr.read(Pwr::CR, 4, 0), 0x000043F3u) << "CWUF/CSBF read 0, reserved bits not stored";
  pwr.write(Pwr::CR, 0, 4, 0);
  EXPECT_FALSE(pwr.scale1());
}
