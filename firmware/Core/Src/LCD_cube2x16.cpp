// HD44780-compatible 16x2 character LCD on port D, 4-bit bus, write only.
//   PD0-PD3 -> D4-D7, PD6 -> E, PD7 -> RS; R/W is strapped low on the board.
// The busy flag is never read (the bus is write only), so every instruction is followed by a
// counted wait longer than the controller's execution time at 168 MHz from flash with five
// wait states (HD44780 datasheet, table 6: 37 us for most instructions, 1.52 ms for clear
// and return home).
//
// This file is part of the application unit: main.cpp includes it, so that the module's code
// is compiled and laid out in flash with the application's (the main.o deliverable holds both).

#include "LCD_cube2x16.h"

#include "main.h"

#define LCD_DATA_HI (LL_GPIO_PIN_0 | LL_GPIO_PIN_1 | LL_GPIO_PIN_2 | LL_GPIO_PIN_3)
#define LCD_E LL_GPIO_PIN_6
#define LCD_RS LL_GPIO_PIN_7

// MODER 01 (general-purpose output) for PD0-PD3, PD6 and PD7.
#define LCD_MODER_OUTPUTS 0x5055u

// Waits in delay passes; one pass is at least 7 core cycles (41.7 ns at 168 MHz).
constexpr long de1 = 100;                                  // data and RS set-up before E rises (tAS 40 ns, tDSW 80 ns)
constexpr long de2 = GATECOUNT_LCD_E_WAIT;                 // E high time (PWEH 230 ns)
constexpr long de3 = GATECOUNT_LCD_NIBBLE_WAIT;            // after each nibble: outlasts the 37 us of an instruction
constexpr long LCD_CLEAR_WAIT = GATECOUNT_LCD_CLEAR_WAIT;  // 2.73 ms, outlasts the 1.52 ms of clear display
// The controller's internal reset runs for 40 ms after its supply passes 2.7 V (15 ms from
// 4.5 V) and ignores the bus until then. The display and the processor share one supply, so
// time from the processor's reset is time from power-on; 960 000 passes are 40.000 ms even
// at 7 cycles a pass at 168 MHz, with the start-up before them counted as nothing.
constexpr long LCD_POWER_ON_WAIT = 960000;

// ---- Bus layer -------------------------------------------------------------------------

// The counter lives in memory, so each pass is a load, a decrement, a store and a test that
// the optimiser cannot fold away.
void delay(long loops) {
  delay_count_t count = loops;
  long before;
  do {
    before = count;
    count = before - 1;
  } while (before > 0);
}

// The controller latches D4-D7 on the falling edge of E. Port D also carries the LEDs, so
// every change is a read-modify-write of ODR that leaves the other pins at their levels.
void LCD_nib(char nib) {
  GPIOD->ODR &= ~LCD_DATA_HI;
  GPIOD->ODR |= nib;
  delay(de1);
  GPIOD->ODR |= LCD_E;
  delay(de2);
  GPIOD->ODR &= ~LCD_E;
}

// High nibble first; RS is left as the caller set it.
static void lcd_byte(char ch) {
  LCD_nib(ch >> 4);
  delay(de3);
  LCD_nib(ch & 0x0F);
  delay(de3);
}

void LCD_char(char ch) {
  GPIOD->ODR |= LCD_RS;
  lcd_byte(ch);
}

void LCD_cmd(char ch) {
  GPIOD->ODR &= ~LCD_RS;
  lcd_byte(ch);
}

// Set DDRAM address (0x80 | address), then the text; the controller's address counter
// moves on by one after each character.
void LCD_string(const char* str, char pos) {
  LCD_cmd(0x80 | (pos & 0x7F));
  while (*str != 0) {
    LCD_char(*str);
    ++str;
  }
}

void LCD_clear(void) {
  LCD_cmd(0x01);
  delay(LCD_CLEAR_WAIT);
}

// Initialisation by instruction (HD44780 datasheet, figure 24): after the power-on wait,
// three function-set nibbles with falling waits (> 4.1 ms, > 100 us, then short) bring the
// controller into 8-bit mode from any state, the fourth switches it to 4-bit transfers.
// Without the power-on wait a cold start loses every nibble to the internal reset, which
// then leaves the controller in 8-bit mode with the display off.
void LCD_init(void) {
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIODEN;
  // The pins are still in their reset mode (input, 00), so OR-ing 01 in makes them outputs.
  GPIOD->MODER |= LCD_MODER_OUTPUTS;
  GPIOD->ODR &= ~(LCD_DATA_HI | LCD_E | LCD_RS);

#if GATECOUNT_LCD_POWER_ON_WAIT
  // E is driven low from here on, so nothing on the bus looks like a strobe during the wait.
  delay(LCD_POWER_ON_WAIT);
#endif
  LCD_nib(0x3);
  delay(0x28000);
  LCD_nib(0x3);
  delay(0x2000);
  LCD_nib(0x3);
  delay(0x1000);
  LCD_nib(0x2);
  delay(0x1000);

  LCD_cmd(0x28);  // function set: 4-bit bus, 2 lines, 5x8 dots
  LCD_cmd(0x0C);  // display on, cursor off, blink off
  LCD_cmd(0x01);  // clear display
  // Clear display runs for 1.52 ms; an instruction sent while it is busy may be lost.
  delay(LCD_CLEAR_WAIT);
  LCD_cmd(0x06);  // entry mode: increment, no shift
}

// ---- Decimal conversion ----------------------------------------------------------------

// Shift-and-add-3 (double dabble) over the low 27 bits of the magnitude, one BCD digit per
// byte in ch[0] (millions) .. ch[6] (units); the digits then move up one place and become
// characters behind the sign in ch[0]. Bytes 0-6 must be zero on entry.
void Bin2String(int arg1, char* ch) {
  char negative = 0;
  uint32_t bits = (uint32_t)arg1;
  if (arg1 < 0) {
    negative = 1;
    bits = 0u - bits;
  }
  for (int i = 0; i < 27; ++i) {
    for (int j = 6; j >= 0; --j) ch[j] = (char)(ch[j] << 1);
    for (int j = 6; j >= 1; --j) {
      if (ch[j] & 0x10) {
        ch[j - 1] = (char)(ch[j - 1] + 1);
        ch[j] = (char)(ch[j] & 0x0F);
      }
    }
    bits <<= 1;
    if (bits & 0x08000000u) ch[6] = (char)(ch[6] + 1);
    if (i <= 25) {
      for (int j = 6; j >= 0; --j) {
        if (ch[j] > 4) ch[j] = (char)(ch[j] + 3);
      }
    }
  }
  for (int j = 6; j >= 0; --j) ch[j + 1] = (char)(ch[j] + 0x30);
  ch[8] = 0;
  ch[0] = negative ? '-' : ' ';
}

// ---- Numeric fields --------------------------------------------------------------------

// Cuts the converted text from index `from` (through its NUL at 8) down to index `to`, then
// blanks leading zeros from `to` up to the position before the units digit.
static void lcd_field(int arg1, char pos, char LZB, unsigned from, unsigned to) {
  char ch[10] = {};
  Bin2String(arg1, ch);
  for (unsigned i = from; i <= 8u; ++i) ch[i - (from - to)] = ch[i];
  if (LZB != 0) {
    const unsigned last = to + (8u - from) - 2u;
    for (unsigned i = to; i <= last && ch[i] == '0'; ++i) ch[i] = ' ';
  }
  LCD_string(ch, pos);
}

void LCD_uInt32(int arg1, char pos, char LZB) { lcd_field(arg1, pos, LZB, 1u, 0u); }
void LCD_sInt32(int arg1, char pos, char LZB) { lcd_field(arg1, pos, LZB, 1u, 1u); }
void LCD_uInt16(int arg1, char pos, char LZB) { lcd_field(arg1, pos, LZB, 3u, 0u); }
void LCD_sInt16(int arg1, char pos, char LZB) { lcd_field(arg1, pos, LZB, 3u, 1u); }
void LCD_sInt3DG(int arg1, char pos, char LZB) { lcd_field(arg1, pos, LZB, 5u, 1u); }
