// LL_GPIO_Init: pins lowest first, and per pin speed, type, pull, alternate function, then
// mode, each a read-modify-write of that pin's field only.
#include <gtest/gtest.h>

#include "board.h"
#include "ll_gpio.h"

namespace {

std::vector<std::string> writes() {
  std::vector<std::string> w;
  for (const auto& e : gchost::trace().events)
    if (e.kind == gchost::Kind::Write) w.push_back(board::describe(e));
  return w;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

class GpioInit : public ::testing::Test {
 protected:
  void SetUp() override {
    board::reset();
    // Every field holds a pattern, so that a write outside the pin's own field shows up.
    host_GPIOC.MODER.poke(0xAAAAAAAAu);
    host_GPIOC.OTYPER.poke(0x0000AAAAu);
    host_GPIOC.OSPEEDR.poke(0x55555555u);
    host_GPIOC.PUPDR.poke(0xAAAAAAAAu);
    host_GPIOC.AFR[0].poke(0x77777777u);
    host_GPIOC.AFR[1].poke(0x77777777u);
  }
};

TEST_F(GpioInit, AlternatePinHighHalfWritesEachFieldThenModeLast) {
  LL_GPIO_InitTypeDef r{LL_GPIO_PIN_15,           LL_GPIO_MODE_ALTERNATE, LL_GPIO_SPEED_FREQ_HIGH,
                        LL_GPIO_OUTPUT_OPENDRAIN, LL_GPIO_PULL_UP,        LL_GPIO_AF_1};
  LL_GPIO_Init(GPIOC, &r);
  const std::vector<std::string> want = {"write GPIOC->OSPEEDR = 0x95555555", "write GPIOC->OTYPER = 0x0000AAAA",
                                         "write GPIOC->PUPDR = 0x6AAAAAAA", "write GPIOC->AFRH = 0x17777777",
                                         "write GPIOC->MODER = 0xAAAAAAAA"};
  EXPECT_EQ(writes(), want) << joined(writes());
}

TEST_F(GpioInit, AlternatePinLowHalfUsesAfrl) {
  LL_GPIO_InitTypeDef r{LL_GPIO_PIN_1, LL_GPIO_MODE_ALTERNATE, 0, 0, 0, LL_GPIO_AF_2};
  LL_GPIO_Init(GPIOC, &r);
  const std::vector<std::string> want = {"write GPIOC->OSPEEDR = 0x55555551", "write GPIOC->OTYPER = 0x0000AAA8",
                                         "write GPIOC->PUPDR = 0xAAAAAAA2", "write GPIOC->AFRL = 0x77777727",
                                         "write GPIOC->MODER = 0xAAAAAAAA"};
  EXPECT_EQ(writes(), want) << joined(writes());
}

TEST_F(GpioInit, SeveralPinsAreDoneOneByOneLowestFirst) {
  LL_GPIO_InitTypeDef r{LL_GPIO_PIN_3 | LL_GPIO_PIN_12, LL_GPIO_MODE_OUTPUT, 0, 0, 0, 0};
  LL_GPIO_Init(GPIOC, &r);
  const std::vector<std::string> want = {"write GPIOC->OSPEEDR = 0x55555515", "write GPIOC->OTYPER = 0x0000AAA2",
                                         "write GPIOC->PUPDR = 0xAAAAAA2A",   "write GPIOC->MODER = 0xAAAAAA6A",
                                         "write GPIOC->OSPEEDR = 0x54555515", "write GPIOC->OTYPER = 0x0000AAA2",
                                         "write GPIOC->PUPDR = 0xA8AAAA2A",   "write GPIOC->MODER = 0xA9AAAA6A"};
  EXPECT_EQ(writes(), want) << joined(writes());
}

// Input and analog pins leave speed, type and alternate function alone.
TEST_F(GpioInit, InputAndAnalogModesWriteOnlyPullAndMode) {
  for (std::uint32_t mode : {LL_GPIO_MODE_INPUT, LL_GPIO_MODE_ANALOG}) {
    SetUp();
    LL_GPIO_InitTypeDef r{LL_GPIO_PIN_2, mode, LL_GPIO_SPEED_FREQ_VERY_HIGH, 1, LL_GPIO_PULL_NO, 5};
    LL_GPIO_Init(GPIOC, &r);
    const std::string moder = mode == LL_GPIO_MODE_INPUT ? "0xAAAAAA8A" : "0xAAAAAABA";
    EXPECT_EQ(writes(), (std::vector<std::string>{"write GPIOC->PUPDR = 0xAAAAAA8A", "write GPIOC->MODER = " + moder}))
        << "mode " << mode << ":\n"
        << joined(writes());
    for (const auto& e : gchost::trace().events) {
      EXPECT_NE(e.reg, &host_GPIOC.OSPEEDR) << board::describe(e);
      EXPECT_NE(e.reg, &host_GPIOC.OTYPER) << board::describe(e);
      EXPECT_NE(e.reg, &host_GPIOC.AFR[0]) << board::describe(e);
      EXPECT_NE(e.reg, &host_GPIOC.AFR[1]) << board::describe(e);
    }
  }
}

TEST_F(GpioInit, EmptyMaskTouchesNothing) {
  LL_GPIO_InitTypeDef r{0, LL_GPIO_MODE_ALTERNATE, 3, 1, 2, 15};
  EXPECT_EQ(LL_GPIO_Init(GPIOC, &r), SUCCESS);
  EXPECT_TRUE(gchost::trace().events.empty()) << board::describe(gchost::trace().events.front());
}

}  // namespace
