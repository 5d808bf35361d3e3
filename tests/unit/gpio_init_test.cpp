// LL_GPIO_Init: each pin of the mask gets its speed, type, pull, alternate function and mode in
// its own fields only, and its mode last, so that a pin never drives out with a stale function.
#include <gtest/gtest.h>

#include "board.h"
#include "ll_gpio.h"

namespace {

struct Ports {
  std::uint32_t moder, otyper, ospeedr, pupdr, afrl, afrh;
};

// Every field holds a pattern, so that a write outside the pin's own field shows up.
constexpr Ports kPattern = {0xAAAAAAAAu, 0x0000AAAAu, 0x55555555u, 0xAAAAAAAAu, 0x77777777u, 0x77777777u};

struct Case {
  const char* what;
  LL_GPIO_InitTypeDef init;
  Ports after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::string log() {
  std::string s;
  for (const auto& e : gchost::trace().events) s += "  " + board::describe(e) + "\n";
  return s;
}

class GpioInit : public ::testing::TestWithParam<Case> {};

TEST_P(GpioInit, SetsOnlyThePinsFieldsAndTheModeLast) {
  const Case& c = GetParam();
  board::reset();
  host_GPIOC.MODER.poke(kPattern.moder);
  host_GPIOC.OTYPER.poke(kPattern.otyper);
  host_GPIOC.OSPEEDR.poke(kPattern.ospeedr);
  host_GPIOC.PUPDR.poke(kPattern.pupdr);
  host_GPIOC.AFR[0].poke(kPattern.afrl);
  host_GPIOC.AFR[1].poke(kPattern.afrh);
  LL_GPIO_InitTypeDef init = c.init;
  EXPECT_EQ(LL_GPIO_Init(GPIOC, &init), SUCCESS);

  const Ports got = {host_GPIOC.MODER.peek(), host_GPIOC.OTYPER.peek(), host_GPIOC.OSPEEDR.peek(),
                     host_GPIOC.PUPDR.peek(), host_GPIOC.AFR[0].peek(), host_GPIOC.AFR[1].peek()};
  EXPECT_EQ(got.moder, c.after.moder) << log();
  EXPECT_EQ(got.otyper, c.after.otyper) << log();
  EXPECT_EQ(got.ospeedr, c.after.ospeedr) << log();
  EXPECT_EQ(got.pupdr, c.after.pupdr) << log();
  EXPECT_EQ(got.afrl, c.after.afrl) << log();
  EXPECT_EQ(got.afrh, c.after.afrh) << log();

  // One mode write per pin, and after a pin's mode nothing of that pin is written again: the
  // writes of the last pin end with its mode.
  std::vector<const gchost::Event*> writes;
  for (const auto& e : gchost::trace().events)
    if (e.kind == gchost::Kind::Write) writes.push_back(&e);
  std::size_t moder_writes = 0;
  for (const auto* e : writes) moder_writes += e->reg == &host_GPIOC.MODER;
  EXPECT_EQ(moder_writes, static_cast<std::size_t>(__builtin_popcount(c.init.Pin))) << log();
  if (!writes.empty()) {
    EXPECT_EQ(writes.back()->reg, &host_GPIOC.MODER) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, GpioInit,
    ::testing::Values(Case{"alternate pin in the high half (AFRH)",
                           {LL_GPIO_PIN_15, LL_GPIO_MODE_ALTERNATE, LL_GPIO_SPEED_FREQ_HIGH, LL_GPIO_OUTPUT_OPENDRAIN,
                            LL_GPIO_PULL_UP, LL_GPIO_AF_1},
                           {0xAAAAAAAAu, 0x0000AAAAu, 0x95555555u, 0x6AAAAAAAu, 0x77777777u, 0x17777777u}},
                      Case{"alternate pin in the low half (AFRL)",
                           {LL_GPIO_PIN_1, LL_GPIO_MODE_ALTERNATE, 0, 0, 0, LL_GPIO_AF_2},
                           {0xAAAAAAAAu, 0x0000AAA8u, 0x55555551u, 0xAAAAAAA2u, 0x77777727u, 0x77777777u}},
                      Case{"two output pins",
                           {LL_GPIO_PIN_3 | LL_GPIO_PIN_12, LL_GPIO_MODE_OUTPUT, 0, 0, 0, 0},
                           {0xA9AAAA6Au, 0x0000AAA2u, 0x54555515u, 0xA8AAAA2Au, 0x77777777u, 0x77777777u}},
                      // Input and analog pins keep their speed, type and alternate function.
                      Case{"input pin",
                           {LL_GPIO_PIN_2, LL_GPIO_MODE_INPUT, LL_GPIO_SPEED_FREQ_VERY_HIGH, 1, LL_GPIO_PULL_NO, 5},
                           {0xAAAAAA8Au, 0x0000AAAAu, 0x55555555u, 0xAAAAAA8Au, 0x77777777u, 0x77777777u}},
                      Case{"analog pin",
                           {LL_GPIO_PIN_2, LL_GPIO_MODE_ANALOG, LL_GPIO_SPEED_FREQ_VERY_HIGH, 1, LL_GPIO_PULL_NO, 5},
                           {0xAAAAAABAu, 0x0000AAAAu, 0x55555555u, 0xAAAAAA8Au, 0x77777777u, 0x77777777u}},
                      Case{"empty mask", {0, LL_GPIO_MODE_ALTERNATE, 3, 1, 2, 15}, kPattern}));

}  // namespace
