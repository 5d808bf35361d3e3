// HD44780 model: decoding of the 4-bit bus, the instruction set, DDRAM addressing, and the
// datasheet's timing rules, driven through the port listener with exact times.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/devices/hd44780.hpp"
#include "sim/devices/lcd_charset.hpp"
#include "tests/sim/lcd_port.hpp"

using namespace gcsim;

namespace {

// These three convert to whole picoseconds, the unit of Picos: us(5.25) is 5'250'000 and ns(460)
// is 460'000. The cast cuts off any fraction, so pass values that come to whole picoseconds.
constexpr Picos us(double v) { return static_cast<Picos>(v * 1e6); }
constexpr Picos ns(double v) { return static_cast<Picos>(v * 1e3); }
constexpr Picos ms(double v) { return static_cast<Picos>(v * 1e9); }

// Taken from LcdPort so that the port words built by hand below use the same pins as its own
// nibble(), byte() and init(). The data nibble is ORed in unshifted, so D4-D7 must be the four
// lowest port bits.
constexpr std::uint16_t kData = test::LcdPort::kData, kE = test::LcdPort::kE, kRs = test::LcdPort::kRs;
constexpr std::uint16_t kLcdPins = test::LcdPort::kLcdPins;

// Drives port D as the firmware does (tests/sim/lcd_port.hpp), with exact times.
class Hd44780Test : public ::testing::Test, public test::LcdPort {
 public:
  // For failure messages: the bars make trailing blanks visible, and the conversion turns
  // controller codes into printable UTF-8.
  std::string screen() const { return "\n|" + lcd_to_utf8(lcd.row1()) + "|\n|" + lcd_to_utf8(lcd.row2()) + "|"; }
  // Empty when nothing was reported. Each entry starts with a line break, so the result can be
  // appended to any failure message.
  std::string diagnostics() const {
    std::ostringstream o;
    for (const auto& d : diag.items())
      o << "\n  " << d.time << " ps " << to_string(d.severity) << " " << d.code << ": " << d.message;
    return o.str();
  }
};

}  // namespace

TEST_F(Hd44780Test, InitialisationByInstructionReachesFourBitTwoLineMode) {
  init();
  EXPECT_TRUE(diag.items().empty()) << diagnostics();
  EXPECT_FALSE(lcd.eight_bit_interface());
  EXPECT_TRUE(lcd.two_lines());
  // The last single strobe reads 0x2F, whose F bit selects 5x10. It is the 0x28 after it, now sent
  // as two nibbles, that brings the font back to 5x8.
  EXPECT_FALSE(lcd.font_5x10());
  EXPECT_TRUE(lcd.display_on());
  EXPECT_FALSE(lcd.cursor_on());
  EXPECT_FALSE(lcd.blink_on());
  EXPECT_TRUE(lcd.increment());
  EXPECT_FALSE(lcd.shift_on_write());
  EXPECT_EQ(lcd.address_counter(), 0);

  // For a strobe in 8-bit mode the value holds just the nibble driven on D7-D4; for a pair of
  // nibbles in 4-bit mode it holds the whole byte.
  std::vector<std::pair<bool, unsigned>> seen;  // (eight_bit strobe, value)
  for (const auto& x : lcd.transfers()) {
    EXPECT_TRUE(x.accepted);
    EXPECT_FALSE(x.rs);
    seen.push_back({x.eight_bit, x.value});
  }
  // Four single strobes, the 0x2 being the one that switches to 4 bits, then four bytes: 0x28
  // (4-bit, two lines, 5x8), 0x0C (display on, no cursor or blink), 0x01 (clear) and 0x06
  // (increment, no shift).
  std::vector<std::pair<bool, unsigned>> want{{true, 0x3},   {true, 0x3},   {true, 0x3},   {true, 0x2},
                                              {false, 0x28}, {false, 0x0C}, {false, 0x01}, {false, 0x06}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(lcd.transfers()[3].byte(), 0x2F) << "D3-D0 read high through the pull-ups";
}

TEST_F(Hd44780Test, CaptionAndValueFieldAppearOnTheirRows) {
  std::vector<std::string> changes;
  // Subscribed before init(), so that a change reported during initialisation would be counted
  // below as well.
  lcd.subscribe([&](Picos when, const std::string& r1, const std::string& r2) {
    changes.push_back(std::to_string(when) + "|" + r1 + "|" + r2 + "|");
  });
  init();
  text(0x01, "Frequency[Hz]:");
  // Seven characters but just four changes: the three leading blanks fall on cells that are blank
  // already, in columns 5 to 7, and the digits follow from column 8.
  text(0x45, "   1000");
  EXPECT_EQ(lcd.row1(), " Frequency[Hz]: ") << screen();
  EXPECT_EQ(lcd.row2(), "        1000    ") << screen();
  // One change per character (display on with blank DDRAM shows nothing new), the last one at
  // the falling edge that completed the final '0'.
  ASSERT_EQ(changes.size(), 14u + 4u);
  EXPECT_EQ(changes.back(), std::to_string(lcd.transfers().back().time) + "| Frequency[Hz]: |        1000    |");
}

// The firmware sends entry mode 0x06 only 2 x 56.7 us after the clear instruction, which runs
// 1.52 ms: the controller ignores both nibbles, and the entry mode stays the reset default.
TEST_F(Hd44780Test, ByteWhileClearingIsIgnoredAndReported) {
  // The last argument is the wait after the strobe. 7 ms and 350 us keep well clear of the 4.1 ms
  // and 100 us that the init-wait rule asks for, so the busy report stays the only one.
  nibble(0x3, false, ms(7));
  nibble(0x3, false, us(350));
  nibble(0x3, false, us(180));
  nibble(0x2, false, us(180));
  cmd(0x28);
  cmd(0x0C);
  cmd(0x04);  // decrement, so that ignoring the next entry mode set is visible
  cmd(0x01);
  // The transfer's time is that of the strobe that completed the byte, which is when the clear
  // starts to run.
  Picos busy_start = lcd.transfers().back().time;
  // Work this out before cmd(), which moves t on. E falls for the first nibble 5.25 us after the
  // call starts.
  Picos first_nibble = t + us(5.25);
  // The 3 ms wait lets the clear finish, so that the text written at the end of the test meets an
  // idle controller.
  cmd(0x06, ms(3));
  // Both nibbles arrive while the clear runs, yet the byte gives a single report, which carries
  // the time of its first nibble.
  ASSERT_EQ(diag.items().size(), 1u) << diagnostics();
  const Diagnostic& d = diag.items()[0];
  EXPECT_EQ(d.code, "busy");
  EXPECT_EQ(d.severity, Severity::Violation);
  EXPECT_EQ(d.time, first_nibble);
  EXPECT_NE(d.message.find("clear display (0x01)"), std::string::npos) << d.message;
  EXPECT_NE(d.message.find("ignored"), std::string::npos) << d.message;
  EXPECT_LT(d.time - busy_start, us(1520));
  // An ignored byte is still decoded and logged, with accepted false, so its value can be checked
  // here.
  ASSERT_FALSE(lcd.transfers().back().accepted);
  EXPECT_EQ(lcd.transfers().back().value, 0x06);
  EXPECT_TRUE(lcd.increment());  // set by the clear, not by the ignored 0x06
  // The pairing of nibbles survives: the next byte decodes normally.
  text(0x40, "OK");
  EXPECT_EQ(lcd.row2().substr(0, 2), "OK") << screen();
}

// The second argument of on_port is the mask of pins driven as outputs. With 0 the controller sees
// no level from the port, so the high, low, high words, which hold a full fall of E, must not
// count as a strobe.
TEST_F(Hd44780Test, NothingIsLatchedWhileThePinsAreInputs) {
  lcd.on_port(0xFFFF, 0x0000, t);
  lcd.on_port(0x0000, 0x0000, t + us(10));
  lcd.on_port(0xFFFF, 0x0000, t + us(20));
  EXPECT_TRUE(lcd.transfers().empty());
}

// ---- Instructions, one table ------------------------------------------------------------------

struct Op {
  // True writes a character or CGRAM row to the current address; false sends an instruction.
  bool rs;
  std::uint8_t b;
};
// A set-DDRAM-address instruction followed by the characters: chars(0x45, "X") gives 0xC5 with RS
// low, then 'X' with RS high. Bit 7 of pos makes no difference, since it is ORed in anyway.
std::vector<Op> chars(std::uint8_t pos, const std::string& s) {
  std::vector<Op> v{{false, static_cast<std::uint8_t>(0x80 | pos)}};
  for (char c : s) v.push_back({true, static_cast<std::uint8_t>(c)});
  return v;
}
// Joins operation lists so that a case reads in bus order. The left list is taken by value and
// extended as a copy. A bare brace list can't be an operand of +, hence the spelled-out
// std::vector<Op>{...} in the table.
std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row of the table: the operations to send after init(), the 16 columns each row must then
// show, and further checks for what the rows can't show. The row pointers own nothing, so their
// strings must outlive the table.
struct InstrCase {
  const char* name;
  std::vector<Op> ops;
  const char* row1;
  const char* row2;
  std::function<void(const Hd44780&)> check;
};

// Hd44780Test already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class Instructions : public Hd44780Test, public ::testing::WithParamInterface<InstrCase> {};

TEST_P(Instructions, Effect) {
  const InstrCase& c = GetParam();
  init();
  // 2 ms after an instruction outlasts the slowest of them, the 1.52 ms clear, and 60 us after a
  // character outlasts its 43 us. Shorter waits would get operations ignored as busy and fail the
  // case for the wrong reason.
  for (const Op& op : c.ops) byte(op.b, op.rs, op.rs ? us(60) : ms(2));
  EXPECT_EQ(lcd.row1(), c.row1) << c.name << screen() << diagnostics();
  EXPECT_EQ(lcd.row2(), c.row2) << c.name << screen() << diagnostics();
  // A case without extra checks passes nullptr, and calling an empty std::function would throw.
  if (c.check) c.check(lcd);
  // Violations alone fail a case here; a warning would pass.
  EXPECT_EQ(diag.count(Severity::Violation), 0u) << c.name << diagnostics();
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const InstrCase& c, std::ostream* os) { *os << c.name; }

// Has to be defined above the table, and to last as long as it: the case on CGRAM wrapping keeps
// pointers from k16.c_str().
const std::string k16(16, ' ');

// No name generator is given, so GoogleTest numbers the cases. The names contain spaces and
// couldn't be test names; they appear in the failure messages instead.
INSTANTIATE_TEST_SUITE_P(
    Hd44780Test, Instructions,
    ::testing::Values(
        InstrCase{"address 0x45 is row 2 column 5", chars(0x45, "X"), "                ", "     X          ",
                  [](const Hd44780& l) { EXPECT_EQ(l.address_counter(), 0x46); }},
        InstrCase{"row 1 runs on into row 2 after 0x27", chars(0x26, "ABC"), "                ", "C               ",
                  [](const Hd44780& l) {
                    // A and B lie in the last two cells of row 1, beyond the 16 visible columns,
                    // so they are read from DDRAM. C goes on to 0x40, which is column 0 of row 2,
                    // and leaves the counter at 0x41.
                    EXPECT_EQ(l.ddram(0x26), 'A');
                    EXPECT_EQ(l.ddram(0x27), 'B');
                    EXPECT_EQ(l.address_counter(), 0x41);
                  }},
        InstrCase{"row 2 wraps to row 1 after 0x67", chars(0x67, "AB"), "B               ", "                ",
                  [](const Hd44780& l) { EXPECT_EQ(l.ddram(0x67), 'A'); }},
        InstrCase{"decrement writes leftwards", std::vector<Op>{{false, 0x04}} + chars(0x05, "AB"), "    BA          ",
                  "                ", [](const Hd44780& l) { EXPECT_EQ(l.address_counter(), 0x03); }},
        InstrCase{"decrement wraps 0x00 -> 0x67 and 0x40 -> 0x27",
                  std::vector<Op>{{false, 0x04}} + chars(0x00, "AB") + chars(0x40, "CD"), "A               ",
                  "C               ",
                  [](const Hd44780& l) {
                    // Each pair starts at the first cell of a row, and its second character steps
                    // back to the last cell of the other row: A at 0x00 then B at 0x67, C at 0x40
                    // then D at 0x27. Neither B nor D is in view.
                    EXPECT_EQ(l.ddram(0x67), 'B');
                    EXPECT_EQ(l.ddram(0x27), 'D');
                  }},
        InstrCase{"entry mode shift moves the display with each character",
                  chars(0x00, "ABCDEFGHIJKLMNOPQR") + std::vector<Op>{{false, 0x07}} + chars(0x12, "ST"),
                  "CDEFGHIJKLMNOPQR", "                ",
                  [](const Hd44780& l) { EXPECT_EQ(l.display_shift(), 2u); }},
        InstrCase{"display shift left", chars(0x00, "ABCDEFGHIJKLMNOPQ") + std::vector<Op>{{false, 0x18}},
                  "BCDEFGHIJKLMNOPQ", "                ", nullptr},
        InstrCase{"display shift right wraps the 40 columns",
                  chars(0x00, "ABCDEFGHIJKLMNOP") + chars(0x27, "z") + chars(0x67, "y") +
                      std::vector<Op>{{false, 0x1C}},
                  "zABCDEFGHIJKLMNO", "y               ",
                  [](const Hd44780& l) { EXPECT_EQ(l.display_shift(), 39u); }},
        InstrCase{"cursor shift moves the address counter only",
                  chars(0x00, "AB") + std::vector<Op>{{false, 0x10}, {false, 0x10}, {false, 0x14}, {true, 'x'}},
                  "Ax              ", "                ", nullptr},
        InstrCase{"return home keeps the text, clears shift and address",
                  chars(0x00, "ABCDEFGHIJKLMNOPQ") + std::vector<Op>{{false, 0x18}, {false, 0x02}, {true, 'z'}},
                  "zBCDEFGHIJKLMNOP", "                ",
                  [](const Hd44780& l) { EXPECT_EQ(l.display_shift(), 0u); }},
        InstrCase{"clear blanks DDRAM and restores increment",
                  chars(0x00, "AB") + chars(0x40, "CD") + std::vector<Op>{{false, 0x04}, {false, 0x01}, {true, 'x'}},
                  "x               ", "                ",
                  [](const Hd44780& l) {
                    // The 0x04 before the clear had selected decrement, so increment can only come
                    // from the clear itself. The x then lands at 0x00 and the counter moves up to
                    // 1.
                    EXPECT_TRUE(l.increment());
                    EXPECT_EQ(l.address_counter(), 0x01);
                  }},
        InstrCase{"display off blanks the view, keeps DDRAM", chars(0x00, "AB") + std::vector<Op>{{false, 0x08}},
                  "                ", "                ",
                  [](const Hd44780& l) {
                    // 0x08 has the display bit low. The rows report what is visible, hence blanks,
                    // while the character stays in memory.
                    EXPECT_FALSE(l.display_on());
                    EXPECT_EQ(l.ddram(0x00), 'A');
                  }},
        InstrCase{"display on again shows DDRAM, cursor and blink bits",
                  chars(0x00, "AB") + std::vector<Op>{{false, 0x08}, {false, 0x0F}}, "AB              ",
                  "                ",
                  [](const Hd44780& l) {
                    // The low three bits of 0x0F are display, cursor and blink; the text comes
                    // back without being written again.
                    EXPECT_TRUE(l.cursor_on());
                    EXPECT_TRUE(l.blink_on());
                  }},
        InstrCase{"CGRAM writes, then a CGRAM character in DDRAM",
                  std::vector<Op>{{false, 0x48}, {true, 0x1F}, {true, 0x11}, {false, 0x80}, {true, 0x01}},
                  "\x01               ", "                ",
                  [](const Hd44780& l) {
                    // 0x48 is the set-CGRAM-address opcode 0x40 with address 8, the top row of
                    // character 1. The two data bytes go to 8 and 9; 0x80 then turns addressing
                    // back to DDRAM, so the 0x01 is stored as a character.
                    EXPECT_EQ(l.cgram(8), 0x1F);
                    EXPECT_EQ(l.cgram(9), 0x11);
                    EXPECT_FALSE(l.addressing_cgram());
                  }},
        InstrCase{"CGRAM address wraps at 64", std::vector<Op>{{false, 0x7F}, {true, 0x0A}, {true, 0x0B}}, k16.c_str(),
                  k16.c_str(),
                  [](const Hd44780& l) {
                    // 0x7F is opcode 0x40 with address 63, the last one. The second write wraps to
                    // 0 and leaves the counter at 1.
                    EXPECT_EQ(l.cgram(63), 0x0A);
                    EXPECT_EQ(l.cgram(0), 0x0B);
                    EXPECT_EQ(l.address_counter(), 1);
                  }},
        InstrCase{"1-line mode: 80 addresses in a ring, row 2 dark",
                  std::vector<Op>{{false, 0x20}} + chars(0x4F, "AB") + chars(0x40, "C"), "B               ",
                  "                ",
                  [](const Hd44780& l) {
                    // 0x20 clears the two-line bit. A goes to 0x4F, the last of the 80 addresses,
                    // so B wraps to 0x00 and shows in column 0. 0x40 is now an ordinary cell of
                    // the single line, out of view, where two-line mode would show it at the start
                    // of row 2.
                    EXPECT_FALSE(l.two_lines());
                    EXPECT_EQ(l.ddram(0x4F), 'A');
                    EXPECT_EQ(l.ddram(0x40), 'C');
                  }},
        InstrCase{"address bit 7 of the set-DDRAM instruction is the opcode", chars(0x45 | 0x80, "Z"),
                  "                ", "     Z          ", nullptr}));

TEST_F(Hd44780Test, FunctionSetWithDlReturnsToEightBitStrobes) {
  init();
  cmd(0x38);
  EXPECT_TRUE(lcd.eight_bit_interface());
  nibble(0x2, false);  // one strobe is a whole byte again: 0x2F with D3-D0 pulled up
  EXPECT_FALSE(lcd.eight_bit_interface());
  EXPECT_TRUE(lcd.two_lines());
  // 0x38 had left the font at 5x8, so 5x10 proves that the low nibble was read from the pull-ups.
  EXPECT_TRUE(lcd.font_5x10());
  // A transfer is logged with the width in force when it was strobed, even when it is the one that
  // changes the width.
  EXPECT_TRUE(lcd.transfers().back().eight_bit);
}

TEST_F(Hd44780Test, MissingDdramAddressIsAWarningAndWritesAreLost) {
  init();
  // In two-line mode row 1 ends at 0x27 and row 2 starts at 0x40, so 0x30 belongs to no cell. The
  // A is dropped, and reading that address gives a blank.
  text(0x30, "A");
  ASSERT_EQ(diag.count("ddram-address"), 1u) << diagnostics();
  EXPECT_EQ(diag.items()[0].severity, Severity::Warning);
  EXPECT_EQ(lcd.ddram(0x30), 0x20);
  EXPECT_EQ(lcd.row1(), k16);
}

// ---- Timing rules, one table ------------------------------------------------------------------

struct TimingCase {
  const char* name;
  // Drives the bus after init() and returns the time the report must carry.
  std::function<Picos(Hd44780Test&)> drive;
  const char* code;
  Severity severity;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class Timing : public Hd44780Test, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, ReportsTheRuleWithItsTime) {
  const TimingCase& c = GetParam();
  // The drive gets the fixture itself, so it can move t and set port D pin by pin, where nibble()
  // and byte() would keep to proper timing.
  Picos when = c.drive(*this);
  // Exactly one report: a drive must break its own rule and keep all the others, which is why the
  // other intervals in the table are generous.
  ASSERT_EQ(diag.items().size(), 1u) << c.name << diagnostics();
  const Diagnostic& d = diag.items()[0];
  EXPECT_EQ(d.code, c.code) << c.name << diagnostics();
  EXPECT_EQ(d.severity, c.severity) << c.name << diagnostics();
  EXPECT_EQ(d.time, when) << c.name << diagnostics();
  EXPECT_EQ(d.source, "HD44780");
}

namespace {
// A strobe with explicit set-up, E high and E low times; returns the time E fell.
Picos strobe(Hd44780Test& b, std::uint8_t n, bool rs, Picos setup, Picos high, Picos low) {
  // Replaces the data nibble and RS and leaves the other port bits alone. n must fit in four bits,
  // or it would spill into other pins. The later steps build on b.odr, so they rely on port()
  // having stored this word there.
  b.port(static_cast<std::uint16_t>((b.odr & ~(kData | kRs)) | n | (rs ? kRs : 0)));
  b.t += setup;
  b.port(b.odr | kE);
  b.t += high;
  b.port(b.odr & ~kE);
  // Saved before the low time is added, because callers compare it with the time in the report.
  Picos fell = b.t;
  b.t += low;
  return fell;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Hd44780Test, Timing,
    ::testing::Values(TimingCase{"E pulse shorter than PWEH",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   // The set-up and low times are ample, so only the 440 ns pulse
                                   // is short. Its length is known when E falls, and that is the
                                   // time reported.
                                   return strobe(b, 0x4, true, us(1), ns(440), us(60));
                                 },
                                 "e-pulse", Severity::Violation},
                      TimingCase{"E cycle shorter than tcycE",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   // Data set well before the first rise; rises 990 ns apart, each pulse 460 ns.
                                   b.port(static_cast<std::uint16_t>((b.odr & ~(kData | kRs)) | 0x4 | kRs));
                                   b.t += us(1);
                                   // The period is 460 + 530 = 990 ns. 460 ns is long enough for a
                                   // pulse, as no e-pulse report may appear, and the report
                                   // carries the second rise.
                                   b.port(b.odr | kE);
                                   b.t += ns(460);
                                   b.port(b.odr & ~kE);
                                   b.t += ns(530);
                                   b.port(b.odr | kE);
                                   Picos rose = b.t;
                                   b.t += ns(460);
                                   b.port(b.odr & ~kE);
                                   return rose;
                                 },
                                 "e-cycle", Severity::Violation},
                      TimingCase{"data changed less than tDSW before E fell",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   // RS goes high a full microsecond before E, so that the late
                                   // data change is the only fault. Set-up is measured back from
                                   // the fall of E, hence the returned time.
                                   b.port(static_cast<std::uint16_t>((b.odr & ~(kData | kRs)) | kRs));
                                   b.t += us(1);
                                   b.port(b.odr | kE);
                                   b.t += us(1);
                                   b.port(b.odr | 0x4);  // data moves while E is high, 190 ns before it falls
                                   b.t += ns(190);
                                   b.port(b.odr & ~kE);
                                   return b.t;
                                 },
                                 "setup", Severity::Violation},
                      TimingCase{"RS changed less than tAS before E rose",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   b.port(static_cast<std::uint16_t>((b.odr & ~(kData | kRs)) | 0x4));
                                   b.t += us(1);
                                   // The data has been stable for 1 us and RS moves just 50 ns
                                   // before E rises. Address set-up is judged at the rise, so that
                                   // is the time to expect.
                                   b.port(b.odr | kRs);
                                   b.t += ns(50);
                                   b.port(b.odr | kE);
                                   Picos rose = b.t;
                                   b.t += us(1);
                                   b.port(b.odr & ~kE);
                                   return rose;
                                 },
                                 "setup", Severity::Violation},
                      TimingCase{"RS changed while E was high",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   b.port(static_cast<std::uint16_t>((b.odr & ~(kData | kRs)) | 0x4));
                                   b.t += us(1);
                                   b.port(b.odr | kE);
                                   b.t += ns(500);
                                   // RS moves in the middle of a 1 us pulse. The report comes when
                                   // E falls and the nibble would be latched, not at the moment RS
                                   // changes.
                                   b.port(b.odr | kRs);
                                   b.t += ns(500);
                                   b.port(b.odr & ~kE);
                                   return b.t;
                                 },
                                 "setup", Severity::Violation},
                      TimingCase{"data changed less than tH after E fell",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   // With a low time of 5 ns, t stands 5 ns after the fall when
                                   // the next line flips a data bit; the report carries the time
                                   // of that change.
                                   Picos fell = strobe(b, 0x4, true, us(1), us(1), ns(5));
                                   b.port(static_cast<std::uint16_t>(b.odr ^ 0x1));
                                   return fell + ns(5);
                                 },
                                 "hold", Severity::Violation},
                      TimingCase{"character while the previous one executes",
                                 [](Hd44780Test& b) {
                                   b.init();
                                   // Puts the address at column 0, so that the check below sees A
                                   // there and a blank where the ignored B would have gone.
                                   b.cmd(0x80);
                                   b.byte('A', true, us(30));  // 30 us + 5.25 us < 43 us
                                   Picos first_nibble = b.t + us(5.25);
                                   b.byte('B', true);
                                   EXPECT_EQ(b.lcd.row1().substr(0, 2), "A ") << b.screen();
                                   EXPECT_FALSE(b.lcd.transfers().back().accepted);
                                   return first_nibble;
                                 },
                                 "busy", Severity::Violation},
                      TimingCase{"second 0x3 earlier than 4.1 ms after the first",
                                 [](Hd44780Test& b) {
                                   // No init() here, as the rule concerns the initialisation
                                   // itself. The 4 ms wait plus 5.25 us until E falls again makes
                                   // about 4.005 ms, short of 4.1 ms.
                                   b.nibble(0x3, false, ms(4));
                                   Picos second = b.t + us(5.25);
                                   b.nibble(0x3, false, ms(1));
                                   EXPECT_FALSE(b.lcd.transfers().back().accepted);
                                   return second;
                                 },
                                 "init-wait", Severity::Violation},
                      TimingCase{"third 0x3 earlier than 100 us after the second",
                                 [](Hd44780Test& b) {
                                   // 5 ms satisfies the first wait, leaving the second to fail: 90
                                   // us + 5.25 us = 95.25 us, under 100 us.
                                   b.nibble(0x3, false, ms(5));
                                   b.nibble(0x3, false, us(90));
                                   Picos third = b.t + us(5.25);
                                   b.nibble(0x3, false, us(200));
                                   return third;
                                 },
                                 "init-wait", Severity::Violation},
                      TimingCase{"strobe inside the power-on reset",
                                 [](Hd44780Test& b) {
                                   // Sets the clock inside the power-on wait, so that E falls at
                                   // 12.00525 ms.
                                   b.t = ms(12);
                                   Picos fell = b.t + us(5.25);
                                   b.nibble(0x3, false);
                                   EXPECT_FALSE(b.lcd.transfers().back().accepted);
                                   return fell;
                                 },
                                 "power-on-reset", Severity::Violation}));

// ---- Power-on reset ---------------------------------------------------------------------------

namespace {

// One strobe with comfortable bus timing; returns the time E fell.
Picos strobe_at(Hd44780& l, std::uint8_t nibble, bool rs, Picos t) {
  // Talks to the model directly, without the fixture, so tests can use displays with their own
  // supply and log. RS and data are stable for 1 us on either side of a 1 us pulse.
  std::uint16_t v = static_cast<std::uint16_t>(nibble | (rs ? kRs : 0));
  l.on_port(v, kLcdPins, t);
  l.on_port(v | kE, kLcdPins, t + us(1));
  l.on_port(v, kLcdPins, t + us(2));
  return t + us(2);
}

// Puts all mode flags and the address counter into one string, so one comparison covers them and a
// failure shows which differs.
std::string state(const Hd44780& l) {
  std::ostringstream o;
  o << (l.eight_bit_interface() ? "8-bit" : "4-bit") << (l.two_lines() ? " 2 lines" : " 1 line")
    << (l.font_5x10() ? " 5x10" : " 5x8") << " display " << l.display_on() << " cursor " << l.cursor_on() << " blink "
    << l.blink_on() << (l.increment() ? " increment" : " decrement") << (l.shift_on_write() ? " shift" : " no shift")
    << " AC " << int(l.address_counter());
  return o.str();
}

// Has to match the wording of state() character for character.
const std::string kResetState = "8-bit 1 line 5x8 display 0 cursor 0 blink 0 increment no shift AC 0";

}  // namespace

TEST(Hd44780PowerOnReset, IgnoresEveryStrobeUntilThePowerOnWaitHasPassed) {
  struct Case {
    const char* name;
    bool five_volt, warm;
    // This is the time a strobe starts, while first_taken is the time E falls. For 3.3 V the lost
    // strobe starts 3 us before 40 ms and falls 1 us before it.
    Picos last_ignored;  // latest strobe still lost (0: none)
    Picos first_taken;   // earliest strobe taken
  };
  const Case cases[] = {
      {"3.3 V cold start", false, false, ms(40) - us(3), ms(40)},
      {"5 V cold start", true, false, ms(15) - us(3), ms(15)},
      {"warm start", false, true, 0, us(10)},
  };
  for (const Case& c : cases) {
    // A new log and display for each case, so that entry i of the log and of the transfers belongs
    // to lost strobe i.
    Diagnostics diag;
    Hd44780 lcd(diag, {}, c.five_volt ? Hd44780Timing::supply_5v() : Hd44780Timing{});
    if (c.warm) lcd.start_warm();
    std::vector<Picos> lost;
    if (c.last_ignored > 0) {
      // Display on (0x0F with the pulled-up low nibble) early, late, and just before the end.
      for (Picos t : {us(10), c.last_ignored / 2, c.last_ignored}) lost.push_back(strobe_at(lcd, 0x0, false, t));
    }
    // Stops the test on a mismatch, since the loop below indexes the log by lost strobe.
    ASSERT_EQ(diag.items().size(), lost.size()) << c.name;
    for (std::size_t i = 0; i < lost.size(); ++i) {
      const Diagnostic& d = diag.items()[i];
      EXPECT_EQ(d.code, "power-on-reset") << c.name;
      EXPECT_EQ(d.severity, Severity::Violation) << c.name;
      EXPECT_EQ(d.time, lost[i]) << c.name << ": " << d.message;
      EXPECT_FALSE(lcd.transfers()[i].accepted) << c.name;
    }
    if (!lost.empty()) {
      EXPECT_NE(diag.items()[0].message.find("display on/off control (0x0F)"), std::string::npos)
          << diag.items()[0].message;
    }
    // Each lost strobe would have turned on display, cursor and blink, so one that got through
    // would show here.
    EXPECT_EQ(state(lcd), kResetState) << c.name << ": the strobes inside the reset must change nothing";

    // strobe_at lets E fall 2 us after its start, which puts the fall exactly on first_taken.
    strobe_at(lcd, 0x0, false, c.first_taken - us(2));
    EXPECT_EQ(diag.items().size(), lost.size()) << c.name << ": " << diag.items().back().message;
    EXPECT_TRUE(lcd.transfers().back().accepted) << c.name;
    EXPECT_TRUE(lcd.display_on() && lcd.cursor_on() && lcd.blink_on()) << c.name << ": " << state(lcd);
  }
}

// After the reset the interface is 8 bits wide; with D3-D0 unconnected the pull-ups make every
// strobe on D7-D4 a byte whose low nibble is 0xF.
TEST(Hd44780PowerOnReset, EightBitStrobesReadThePulledUpLowNibble) {
  struct Step {
    std::uint8_t nibble;
    bool rs;
    std::uint8_t byte;
    const char* state;
    const char* row1;
  };
  // The steps build on each other: 0x4F writes 'O' and moves the counter to 1, 0x0F leaves both
  // alone, 0x3F selects two lines and 5x10, and 0x2F drops to 4 bits. That one has to come last,
  // because a single strobe would afterwards be half a byte.
  const Step steps[] = {
      {0x0, false, 0x0F, "8-bit 1 line 5x8 display 1 cursor 1 blink 1 increment no shift AC 0", "                "},
      {0x4, true, 0x4F, "8-bit 1 line 5x8 display 1 cursor 1 blink 1 increment no shift AC 1", "O               "},
      {0x0, false, 0x0F, "8-bit 1 line 5x8 display 1 cursor 1 blink 1 increment no shift AC 1", "O               "},
      {0x3, false, 0x3F, "8-bit 2 lines 5x10 display 1 cursor 1 blink 1 increment no shift AC 1", "O               "},
      {0x2, false, 0x2F, "4-bit 2 lines 5x10 display 1 cursor 1 blink 1 increment no shift AC 1", "O               "},
  };
  Diagnostics diag;
  Hd44780 lcd(diag);
  // Just past the 40 ms power-on wait of the default 3.3 V timing.
  Picos t = ms(41);
  for (const Step& s : steps) {
    strobe_at(lcd, s.nibble, s.rs, t);
    t += ms(2);
    const LcdTransfer& x = lcd.transfers().back();
    EXPECT_TRUE(x.eight_bit && x.accepted);
    EXPECT_EQ(x.byte(), s.byte) << "nibble " << int(s.nibble);
    EXPECT_EQ(state(lcd), s.state) << "after nibble " << int(s.nibble);
    EXPECT_EQ(lcd.row1(), s.row1) << "after nibble " << int(s.nibble);
  }
  // front() is evaluated only if the check fails, and then the log has an entry.
  EXPECT_TRUE(diag.items().empty()) << diag.items().front().message;
}

TEST_F(Hd44780Test, FiveVoltTimingAcceptsShorterPulses) {
  Diagnostics d5;
  // Both displays get the same waveform but log separately, the fixture's into diag and this one
  // into d5.
  Hd44780 fast(d5, {}, Hd44780Timing::supply_5v());
  // 300 ns E pulse with 100 ns data set-up: too short at 3.3 V, fine at 5 V.
  for (Hd44780* l : {&lcd, &fast}) {
    // 0x04 puts the nibble on the bus, bit 6 of 0x44 raises E 200 ns later, and E falls at 500 ns.
    // 50 ms is past the power-on wait of either supply.
    l->on_port(0x04, kLcdPins, ms(50));
    l->on_port(0x44, kLcdPins, ms(50) + ns(200));
    l->on_port(0x04, kLcdPins, ms(50) + ns(500));
  }
  EXPECT_EQ(d5.count(Severity::Violation), 0u);
  EXPECT_EQ(diag.count("e-pulse"), 1u) << diagnostics();
  // Shows that the 3.3 V display objects to the pulse length and not to the data set-up.
  EXPECT_EQ(diag.count("setup"), 0u) << diagnostics();
}

TEST(Hd44780Charset, RendersRomA00) {
  struct Case {
    std::uint8_t code;
    const char* text;
  };
  // The ROM differs from ASCII at 0x5C, 0x7E and 0x7F. The codes 0x00 and 0x07 stand for CGRAM
  // characters, whose shape a fixed table can't know, so they share one placeholder, while 0x10
  // and 0x80 come out as a question mark.
  const Case cases[] = {{'A', "A"},  {' ', " "},  {'}', "}"},  {0x5C, "¥"}, {0x7E, "→"}, {0x7F, "←"},
                        {0xA1, "｡"}, {0xB1, "ｱ"}, {0xDF, "ﾟ"}, {0xE0, "α"}, {0xF7, "π"}, {0xFF, "█"},
                        {0x00, "▒"}, {0x07, "▒"}, {0x10, "?"}, {0x80, "?"}};
  for (const auto& c : cases) EXPECT_EQ(lcd_glyph(c.code), c.text) << "code " << int(c.code);
  EXPECT_EQ(lcd_to_utf8(" Frequency[Hz]: "), " Frequency[Hz]: ");
}
