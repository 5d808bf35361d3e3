// The LCD bus on port D: nibble strobes, RS, waits, and the initialisation by instruction.
#include <gtest/gtest.h>

#include "board.h"

namespace {

using board::Token;

Token S(int rs, int nib) { return Token{Token::Strobe, rs, nib, 100, 30, 0}; }
Token W(long n) { return Token{Token::Wait, 0, 0, 0, 0, n}; }

class LcdBus : public ::testing::Test {
 protected:
  void SetUp() override { board::reset(); }

  // Every ODR write keeps the bits outside PD0-PD3, PD6 and PD7 as they were, and BSRR is
  // never used.
  void expect_other_bits_kept(std::uint32_t others) {
    for (const auto& e : gchost::trace().events) {
      if (e.reg == &host_GPIOD.BSRR) ADD_FAILURE() << board::describe(e);
      if (e.reg == &host_GPIOD.ODR && e.kind == gchost::Kind::Write) {
        EXPECT_EQ(e.value & ~0xCFu, others) << board::describe(e);
      }
    }
  }
};

TEST_F(LcdBus, CharSendsHighThenLowNibbleWithRsHigh) {
  host_GPIOD.ODR.poke(0xF030u);  // LEDs and PD4/PD5 high, bus idle
  LCD_char(0x41);
  EXPECT_EQ(board::lcd_tokens(), (std::vector<Token>{S(1, 4), W(1360), S(1, 1), W(1360)}))
      << board::to_string(board::lcd_tokens());
  for (const auto& e : gchost::trace().events)
    if (e.kind == gchost::Kind::Write && e.reg != &host_GPIOD.ODR) ADD_FAILURE() << board::describe(e);
  expect_other_bits_kept(0xF030u);
  EXPECT_EQ(host_GPIOD.ODR.peek(), 0xF0B1u) << "RS stays high, E low, data keeps the last nibble";
}

TEST_F(LcdBus, CmdSendsBothNibblesWithRsLowAndLeavesRsLow) {
  host_GPIOD.ODR.poke(0x0080u | 0x0F);  // RS high and stale data from an earlier character
  LCD_cmd(0x28);
  EXPECT_EQ(board::lcd_tokens(), (std::vector<Token>{S(0, 2), W(1360), S(0, 8), W(1360)}))
      << board::to_string(board::lcd_tokens());
  expect_other_bits_kept(0);
  EXPECT_EQ(host_GPIOD.ODR.peek() & 0xC0u, 0u);
}

// Levels of the pins the module does not own survive every operation, high or low.
TEST_F(LcdBus, OtherPortDBitsKeepTheirLevels) {
  for (std::uint32_t others : {0x0000u, 0xF030u, 0xA010u, 0xFF30u}) {
    board::reset();
    host_GPIOD.ODR.poke(others);
    LCD_string("Hz", 0x45);
    LCD_cmd(0x01);
    LCD_char('x');
    expect_other_bits_kept(others);
    EXPECT_EQ(host_GPIOD.ODR.peek() & ~0xCFu, others);
  }
}

TEST_F(LcdBus, StringSetsTheAddressWithBit7IgnoredThenSendsEachCharacter) {
  struct Case {
    const char* text;
    int pos;
    std::vector<board::Byte> bytes;
  };
  const Case cases[] = {
      {"", 0x45, {{0, 0xC5}}},
      {"", 0xC5, {{0, 0xC5}}},
      {"A", 0x01, {{0, 0x81}, {1, 'A'}}},
      {"Hz:", 0x40, {{0, 0xC0}, {1, 'H'}, {1, 'z'}, {1, ':'}}},
  };
  for (const Case& c : cases) {
    board::reset();
    LCD_string(c.text, static_cast<char>(c.pos));
    EXPECT_EQ(board::lcd_bytes(), c.bytes) << "LCD_string(\"" << c.text << "\", 0x" << std::hex << c.pos << ") sent "
                                           << board::to_string(board::lcd_bytes());
  }
}

TEST_F(LcdBus, ClearWaitsForTheClearToFinish) {
  LCD_clear();
  EXPECT_EQ(board::lcd_tokens(), (std::vector<Token>{S(0, 0), W(1360), S(0, 1), W(1360), W(65536)}))
      << board::to_string(board::lcd_tokens());
  EXPECT_EQ(board::total_passes(), 68516);
}

TEST_F(LcdBus, InitConfiguresThePinsWaitsOutThePowerOnResetThenInitialisesByInstruction) {
  host_RCC.AHB1ENR.poke(0x0010008Fu);
  host_GPIOD.MODER.poke(0x55000000u);      // LED outputs set up before
  host_GPIOD.ODR.poke(0x008Fu | 0x0030u);  // RS high, stale data, E low
  LCD_init();

  // Port set-up first: three read-modify-writes, no other register touched.
  std::vector<std::string> writes;
  for (const auto& e : gchost::trace().events) {
    if (e.kind == gchost::Kind::Write && e.reg != &host_GPIOD.ODR) writes.push_back(board::describe(e));
    if (e.kind != gchost::Kind::Delay && e.reg != &host_GPIOD.ODR && e.reg != &host_GPIOD.MODER &&
        e.reg != &host_RCC.AHB1ENR)
      ADD_FAILURE() << "unexpected access: " << board::describe(e);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"write RCC->AHB1ENR = 0x0010008F", "write GPIOD->MODER = 0x55005055"}));
  const auto& ev = gchost::trace().events;
  auto first_odr_write = std::find_if(ev.begin(), ev.end(), [](const gchost::Event& e) {
    return e.reg == &host_GPIOD.ODR && e.kind == gchost::Kind::Write;
  });
  ASSERT_NE(first_odr_write, ev.end());
  EXPECT_EQ(first_odr_write->value, 0x0030u) << "data, E and RS all low before the first nibble";

  // 40 ms for the controller's power-on reset at the fastest pass (7 cycles at 168 MHz), then
  // the three function-set nibbles and the switch to 4 bits.
  std::vector<Token> expected = {W(960000), S(0, 3), W(163840), S(0, 3), W(8192), S(0, 3), W(4096), S(0, 2), W(4096)};
  auto byte = [&](int b) { expected.insert(expected.end(), {S(0, b >> 4), W(1360), S(0, b & 0xF), W(1360)}); };
  byte(0x28);
  byte(0x0C);
  byte(0x01);
  expected.push_back(W(65536));  // the clear runs 1.52 ms before the next instruction
  byte(0x06);
  EXPECT_EQ(board::lcd_tokens(), expected) << "got:\n"
                                           << board::to_string(board::lcd_tokens()) << "expected:\n"
                                           << board::to_string(expected);
  EXPECT_EQ(board::total_passes(), 1218200);
  // The first nibble's E falls no earlier than 40 ms after reset even at the fastest pass.
  long before_first_fall = 0;
  for (const Token& t : board::lcd_tokens()) {
    if (t.type == Token::Strobe) {
      before_first_fall += t.setup + t.high;
      break;
    }
    before_first_fall += t.wait;
  }
  EXPECT_GE(before_first_fall * 7, 168'000'000L * 40 / 1000) << before_first_fall << " passes";
  EXPECT_EQ(host_GPIOD.ODR.peek() & ~0xCFu, 0x0030u);
}

}  // namespace
