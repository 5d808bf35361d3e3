// The chip's own wiring, driven through its bus as the processor drives it: an input reaches a
// timer through the pin's alternate-function routing, from the instant the routing changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/stm32f407/chip.hpp"
#include "tests/sim/periph/test_signals.hpp"

using namespace gcsim;
namespace map = gcsim::stm32f407;

namespace {

constexpr Picos kSecond = kPsPerSecond;
// PA15's fields: MODER bits 31:30, AFRH bits 31:28.
constexpr std::uint32_t kModerPa15 = 3u << 30, kModerPa15Alternate = 2u << 30, kAfrhPa15Af1 = 1u << 28;

struct Write {
  std::uint32_t address, value;
};

class ChipFixture {
 public:
  ChipFixture() : chip(sched, diag) { chip.gpioa.connect_input(15, &input); }

  void write(const Write& w, Picos t) { ASSERT_TRUE(chip.bus.write(w.address, w.value, 4, t, 0)) << w.address; }
  std::uint32_t read(std::uint32_t address, Picos t) {
    std::uint32_t v = 0;
    EXPECT_TRUE(chip.bus.read(address, 4, t, 0, v)) << address;
    return v;
  }
  // Clocks for port A and TIM2; TIM2 counting ETR's rising edges (external clock mode 2).
  void start_counting_etr() {
    write({map::kRcc.address(Rcc::AHB1ENR), 1u << map::kGpioA.gate.bit}, 0);
    write({map::kRcc.address(Rcc::APB1ENR), 1u << map::kTim2.gate.bit}, 0);
    write({map::kTim2.address(GpTimer::SMCR), GpTimer::SMCR_ECE}, 0);
    write({map::kTim2.address(GpTimer::CR1), GpTimer::CR1_CEN}, 0);
  }
  std::uint32_t cnt(Picos t) { return read(map::kTim2.address(GpTimer::CNT), t); }

  Scheduler sched;
  Diagnostics diag;
  test::SquareWave input{hz(1000)};
  Stm32f407 chip;
};

}  // namespace

// TIM2 counts a 1 kHz input on PA15 only while the pin is in alternate function 1 (TIM2_ETR):
// what the routing was before an instant decides the edges before it, whichever register moved it.
TEST(ChipInputRouting, Tim2CountsOnlyTheEdgesWhilePa15IsRoutedToEtr) {
  const std::uint32_t moder = map::kGpioA.address(GpioPort::MODER), afrh = map::kGpioA.address(GpioPort::AFRH);
  const std::uint32_t moder_reset = 0xA8000000u;  // PA15 in alternate mode (AF0, JTDI) out of reset
  struct Case {
    const char* name;
    std::vector<Write> at_start, at_one_second;
    std::uint32_t at_1s, at_1_5s;  // CNT, each within one edge
  } cases[] = {
      {"AFRH to AF1 at 1 s", {}, {{afrh, kAfrhPa15Af1}}, 0, 500},
      {"MODER to alternate at 1 s",
       {{moder, moder_reset & ~kModerPa15}, {afrh, kAfrhPa15Af1}},
       {{moder, moder_reset}},
       0,
       500},
      {"MODER to input at 1 s", {{afrh, kAfrhPa15Af1}}, {{moder, moder_reset & ~kModerPa15}}, 1000, 1000},
      {"AFRH back to AF0 at 1 s", {{afrh, kAfrhPa15Af1}}, {{afrh, 0}}, 1000, 1000},
  };
  static_assert((0xA8000000u & kModerPa15) == kModerPa15Alternate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipFixture f;
    f.start_counting_etr();
    for (const Write& w : c.at_start) f.write(w, 0);
    for (const Write& w : c.at_one_second) f.write(w, kSecond);
    EXPECT_NEAR(f.cnt(kSecond), c.at_1s, 1.0);
    EXPECT_NEAR(f.cnt(kSecond * 3 / 2), c.at_1_5s, 1.0);
  }
}

// One loop over the map maps every model: each at its row, under the row's name, in the map's order.
TEST(ChipWiring, EveryModelSitsAtItsRowInTheMapsOrder) {
  ChipFixture f;
  std::vector<std::string> names;
  for (const Peripheral* p : f.chip.models()) {
    const Bus::Mapping* at = nullptr;
    for (const Bus::Mapping& m : f.chip.bus.mappings())
      if (m.p == p) at = &m;
    ASSERT_NE(at, nullptr) << p->name() << " is not on the bus";
    const map::Block* row = map::block_at(at->base);
    ASSERT_NE(row, nullptr) << p->name();
    EXPECT_EQ(p->name(), std::string(row->name));
    EXPECT_EQ(at->base, row->base) << p->name();
    EXPECT_EQ(at->size, row->size) << p->name();
    names.push_back(p->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TIM2", "TIM3", "PWR", "GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE",
                                             "GPIOH", "RCC", "FLASH"}));
}

// An access the timer's table does not decode, and a write of its reserved bits, are each named
// once, as the model declares its registers.
TEST(ChipGuestErrors, Tim3NamesAnUndecodedOffsetAndReservedBitsOnce) {
  ChipFixture f;
  f.write({map::kRcc.address(Rcc::APB1ENR), 1u << map::kTim3.gate.bit}, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.read(map::kTim3.address(0x30), 1000), 0u);
    f.write({map::kTim3.address(GpTimer::CR1), 0xFFFFFFFFu}, 2000);
  }
  EXPECT_EQ(f.read(map::kTim3.address(GpTimer::CR1), 3000), 0x3FFu);
  std::vector<std::string> messages;
  for (const Diagnostic& d : f.diag.items())
    if (d.code == "undecoded-offset" || d.code == "reserved-bits") messages.push_back(d.source + ": " + d.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "TIM3: read of TIM3+0x030, where no register is: reads 0 (PC 0x00000000)",
                          "TIM3: write of 0xFFFFFFFF to TIM3.CR1 changes reserved bits 0xFFFFFC00, which keep "
                          "their reset value (PC 0x00000000)"}));
}
