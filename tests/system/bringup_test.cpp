// The registers after bring-up, read as whole words as a debugger would, and the orderings that
// matter on real hardware, read from the board's access trace.
#include <cstdio>
#include <functional>
#include <vector>

#include "firmware_board.hpp"
#include "tests/sim/test_text.hpp"

namespace gcsim::test {
namespace {

using gcsim::test::hex;

// Boots the firmware on a simulated board with a 1 kHz input, runs it for 500 ms, then checks the
// registers' end state with peek and the order of events in the log of bus accesses. The order
// tests use first() to turn an event into its index in that log and compare two indices. A missing
// event gives -1, which would look like the earliest of all, so each index is asserted to be
// non-negative before the comparison.
struct Word {
  const char* name;
  std::uint32_t address;
  std::uint32_t mask;
  // Compared after masking, so it must have no bit set outside mask.
  std::uint32_t expected;
};

class BringUp : public ::testing::Test {
 protected:
  void SetUp() override {
    b = firmware_board(square(1000));
    b->run_until(500 * kMs);
    start = timers_start(*b);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works with a start
    // of kNever.
    ASSERT_NE(start, kNever);
  }
  // Index of the first access matching `pred`, or -1.
  long first(const std::function<bool(const BusAccess&)>& pred) const {
    const auto& acc = b->accesses();
    for (std::size_t i = 0; i < acc.size(); ++i)
      if (pred(acc[i])) return static_cast<long>(i);
    return -1;
  }
  // Built anew for each test, so running it further in one test does not affect another.
  std::unique_ptr<TestBoard> b;
  Picos start = 0;
};

TEST_F(BringUp, RegistersHoldTheirDesignedWholeWordValues) {
  // The timer words describe one chain. TIM3_CCMR2 0x6800 puts channel 4 in PWM mode 1 with
  // preload, and TIM3_CR2 0x0070 sends that channel's reference out as trigger. TIM2_SMCR 0x4025
  // counts the external clock (0x4000), takes trigger input 2 (0x20) and gates on it (5).
  // TIM3_CCER 0x3000 enables channel 4 with inverted polarity, so its pin is low while the gate is
  // open.
  const Word words[] = {
      {"RCC_PLLCFGR", kRcc.address(Rcc::PLLCFGR), ~0u, 0x24405408},
      {"RCC_CFGR", kRcc.address(Rcc::CFGR), ~0u, 0x0000940A},
      {"RCC_CR ready bits", kRcc.address(Rcc::CR), 0x030F0003, 0x03030003},
      {"RCC_AHB1ENR", kRcc.address(Rcc::AHB1ENR), ~0u, 0x0010008F},
      {"RCC_APB1ENR", kRcc.address(Rcc::APB1ENR), ~0u, 0x10000003},
      {"RCC_APB2ENR", kRcc.address(Rcc::APB2ENR), ~0u, 0x00004000},
      {"FLASH_ACR", kFlashInterface.address(FlashInterface::ACR), ~0u, 0x00000005},
      {"PWR_CR", kPwr.address(Pwr::CR), ~0u, 0x00004000},
      {"SysTick LOAD", kSysTick.address(SysTick::LOAD), ~0u, 167999},
      {"SysTick CTRL (without COUNTFLAG)", kSysTick.address(SysTick::CTRL), 0xFFFEFFFF, 0x00000005},
      {"TIM2_CR1", kTim2.address(GpTimer::CR1), ~0u, 0x0001},
      {"TIM2_CR2", kTim2.address(GpTimer::CR2), ~0u, 0x0000},
      {"TIM2_SMCR", kTim2.address(GpTimer::SMCR), ~0u, 0x4025},
      {"TIM2_DIER", kTim2.address(GpTimer::DIER), ~0u, 0x0000},
      {"TIM2_CCMR2", kTim2.address(GpTimer::CCMR2), ~0u, 0x0000},
      {"TIM2_CCER", kTim2.address(GpTimer::CCER), ~0u, 0x0000},
      {"TIM2_PSC", kTim2.address(GpTimer::PSC), ~0u, 0},
      {"TIM2_ARR", kTim2.address(GpTimer::ARR), ~0u, 0xFFFFFFFF},
      {"TIM3_CR1", kTim3.address(GpTimer::CR1), ~0u, 0x0001},
      {"TIM3_CR2", kTim3.address(GpTimer::CR2), ~0u, 0x0070},
      {"TIM3_SMCR", kTim3.address(GpTimer::SMCR), ~0u, 0x0080},
      {"TIM3_DIER", kTim3.address(GpTimer::DIER), ~0u, 0x0010},
      {"TIM3_CCMR2", kTim3.address(GpTimer::CCMR2), ~0u, 0x6800},
      {"TIM3_CCER", kTim3.address(GpTimer::CCER), ~0u, 0x3000},
      {"TIM3_PSC", kTim3.address(GpTimer::PSC), ~0u, design::kTim3Prescaler},
      {"TIM3_ARR", kTim3.address(GpTimer::ARR), ~0u, design::kTim3Autoreload},
      {"TIM3_CCR4", kTim3.address(GpTimer::CCR4), ~0u, design::kTim3Compare},
      {"GPIOA_MODER", kGpioA.address(GpioPort::MODER), ~0u, 0xA8000000},
      {"GPIOA_OTYPER", kGpioA.address(GpioPort::OTYPER), ~0u, 0},
      {"GPIOA_OSPEEDR", kGpioA.address(GpioPort::OSPEEDR), ~0u, 0x0C000000},
      {"GPIOA_PUPDR", kGpioA.address(GpioPort::PUPDR), ~0u, 0x24000000},
      {"GPIOA_AFRL", kGpioA.address(GpioPort::AFRL), ~0u, 0},
      {"GPIOA_AFRH", kGpioA.address(GpioPort::AFRH), ~0u, 0x10000000},
      {"GPIOB_MODER", kGpioB.address(GpioPort::MODER), ~0u, 0x00000288},
      {"GPIOB_OTYPER", kGpioB.address(GpioPort::OTYPER), ~0u, 0},
      {"GPIOB_OSPEEDR", kGpioB.address(GpioPort::OSPEEDR), ~0u, 0x000000C0},
      {"GPIOB_PUPDR", kGpioB.address(GpioPort::PUPDR), ~0u, 0x00000100},
      {"GPIOB_AFRL", kGpioB.address(GpioPort::AFRL), ~0u, 0x00000020},
      {"GPIOB_AFRH", kGpioB.address(GpioPort::AFRH), ~0u, 0},
      {"GPIOD_MODER", kGpioD.address(GpioPort::MODER), ~0u, 0x55005055},
      {"GPIOD_OTYPER", kGpioD.address(GpioPort::OTYPER), ~0u, 0},
      {"GPIOD_OSPEEDR", kGpioD.address(GpioPort::OSPEEDR), ~0u, 0},
      {"GPIOD_PUPDR", kGpioD.address(GpioPort::PUPDR), ~0u, 0},
      {"GPIOD_AFRL", kGpioD.address(GpioPort::AFRL), ~0u, 0},
      {"GPIOD_AFRH", kGpioD.address(GpioPort::AFRH), ~0u, 0},
      {"GPIOD_ODR LEDs PD12-PD15", kGpioD.address(GpioPort::ODR), 0xF000, 0},
      {"NVIC_ISER0", kNvic.address(nvic::kIser), ~0u, 1u << 29},
      {"NVIC_ISER1", kNvic.address(nvic::kIser + 4), ~0u, 0},
      {"NVIC_IPR7 (IRQ 28-31), byte of IRQ 29", kNvic.address(nvic::kIpr + 28), 0x0000FF00, 0},
      {"SCB_AIRCR PRIGROUP", kScb.address(scb::kAircr), 0x00000700, 0x00000700},
      {"SCB_VTOR", kScb.address(scb::kVtor), ~0u, 0x08000000},
      {"SCB_CPACR CP10/CP11", kScb.address(scb::kCpacr), 0x00F00000, 0x00F00000},
  };
  for (const Word& w : words) {
    // The mask removes bits the table makes no claim on. COUNTFLAG, bit 16 of SysTick CTRL,
    // depends on when it is read. The priority of IRQ 29 is the second byte of the word at kIpr +
    // 28, hence 0x0000FF00.
    std::uint32_t v = b->peek(w.address) & w.mask;
    EXPECT_EQ(v, w.expected) << w.name << " reads " << hex(v) << ", expected " << hex(w.expected);
  }
  // The firmware's own idea of its clock must agree with the registers: PLLCFGR 0x24405408 holds
  // PLLM 8, PLLN 336 and a division by 2, so 8 MHz / 8 * 336 / 2 is 168 MHz. SysTick's 167999 then
  // makes 168000 cycles, or 1 ms.
  EXPECT_EQ(b->cpu.read_word(b->symbol("SystemCoreClock")), 168000000u);
}

TEST_F(BringUp, FlashLatencyIsRaisedBeforeTheSwitchToThePll) {
  // At 168 MHz the flash needs five wait states; with fewer, the core could fetch wrong
  // instructions as soon as the PLL drives it.
  long latency = first([](const BusAccess& a) {
    return a.write && a.address == kFlashInterface.address(FlashInterface::ACR) &&
           (a.value & FlashInterface::ACR_LATENCY_Msk) == 5;  // wait states
  });
  // Finds the write that requests the switch, since the clock may change at any moment after it.
  long sw = first([](const BusAccess& a) {
    return a.write && a.address == kRcc.address(Rcc::CFGR) &&
           (a.value & Rcc::CFGR_SW_Msk) >> Rcc::CFGR_SW_Pos == static_cast<std::uint32_t>(Rcc::Source::Pll);
  });
  ASSERT_GE(latency, 0);
  ASSERT_GE(sw, 0);
  EXPECT_LT(latency, sw);
  EXPECT_EQ(b->diag.count("flash-latency"), 0u);
}

TEST_F(BringUp, LedLevelsAreClearedBeforeThePinsBecomeOutputs) {
  constexpr std::uint32_t kLeds = 0xF000;  // PD12-PD15
  // The upper half of BSRR resets pins, so 0xF0000000 >> 16 gives 0xF000. The match is exact: a
  // write resetting other pins as well would not count.
  long clear = first([](const BusAccess& a) {
    return a.write && a.address == kGpioD.address(GpioPort::BSRR) && (a.value >> 16) == kLeds;  // BRx: reset
  });
  // Each pin has two mode bits, so PD12 is at bits 24 and 25; in the final 0x55005055 they read 1,
  // output. A pin drives its ODR level as soon as it becomes an output, so the levels must be set
  // earlier.
  long outputs = first([](const BusAccess& a) {
    return a.write && a.address == kGpioD.address(GpioPort::MODER) &&
           ((a.value >> (2 * 12)) & 0x3) == static_cast<std::uint32_t>(GpioPort::Mode::Output);  // PD12
  });
  ASSERT_GE(clear, 0);
  ASSERT_GE(outputs, 0);
  EXPECT_LT(clear, outputs);
}

TEST_F(BringUp, GatedModeIsSelectedAfterTheClockSourceAndKept) {
  // Being constexpr, it can be read in the lambdas below without a capture.
  constexpr std::uint32_t smcr = kTim2.address(GpTimer::SMCR);
  constexpr std::uint32_t kGated = static_cast<std::uint32_t>(GpTimer::SlaveMode::Gated) << GpTimer::SMCR_SMS_Pos;
  long ece = first([](const BusAccess& a) { return a.write && a.address == smcr && (a.value & GpTimer::SMCR_ECE); });
  long gated =
      first([](const BusAccess& a) { return a.write && a.address == smcr && (a.value & GpTimer::SMCR_SMS) == kGated; });
  ASSERT_GE(ece, 0);
  ASSERT_GE(gated, 0);
  // Strictly less: one write setting both ECE and gated mode would give equal indices and fail.
  EXPECT_LT(ece, gated);
  const auto& acc = b->accesses();
  // Starts at the gated write itself; a later write to SMCR for other bits must still carry the
  // gated value.
  for (std::size_t i = gated; i < acc.size(); ++i) {
    if (acc[i].write && acc[i].address == smcr) {
      EXPECT_EQ(acc[i].value & GpTimer::SMCR_SMS, kGated) << "SMCR write " << i << " leaves gated mode";
    }
  }
}

TEST_F(BringUp, Tim3StartsBeforeTim2AndNothingWritesTheGateTimingAgain) {
  long tim3 = first([](const BusAccess& a) {
    return a.write && a.address == kTim3.address(GpTimer::CR1) && (a.value & GpTimer::CR1_CEN);
  });
  long tim2 = first([](const BusAccess& a) {
    return a.write && a.address == kTim2.address(GpTimer::CR1) && (a.value & GpTimer::CR1_CEN);
  });
  ASSERT_GE(tim3, 0);
  ASSERT_GE(tim2, 0);
  // TIM2 counts only while its trigger allows it, so that trigger should already come from a
  // running TIM3.
  EXPECT_LT(tim3, tim2);
  // Carries the log through three periods from the start, so that writes made while measuring are
  // in it too.
  b->run_until(start + 3 * kPeriod);
  for (const BusAccess& a : b->accesses()) {
    // Reads and the setup writes before start are passed over; a write at start itself already
    // counts.
    if (!a.write || a.time < start) continue;
    bool timing = a.address == kTim3.address(GpTimer::PSC) || a.address == kTim3.address(GpTimer::ARR) ||
                  a.address == kTim3.address(GpTimer::CCR4);
    EXPECT_FALSE(timing) << "PSC, ARR or CCR4 of TIM3 written at " << to_seconds(a.time) << " s";
  }
}

}  // namespace
}  // namespace gcsim::test
