// Bin2String and the five numeric fields: the exact texts sent to the display.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "board.h"

namespace {

using FieldOp = void (*)(int, char, char);
// The index ties three things together: this table, kOpNames and Row::texts must keep the same
// order.
const FieldOp kOps[] = {LCD_uInt32, LCD_sInt32, LCD_uInt16, LCD_sInt16, LCD_sInt3DG};
const char* const kOpNames[] = {"LCD_uInt32", "LCD_sInt32", "LCD_uInt16", "LCD_sInt16", "LCD_sInt3DG"};

// '_' stands for a space in the tables.
std::string text(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

// Makes control and high bytes visible in failure messages: 0xEE prints as {0xEE}. Iterating as
// unsigned char keeps such bytes from turning negative.
std::string printable(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else {
      std::snprintf(buf, sizeof buf, "{0x%02X}", c);
      out += buf;
    }
  }
  return "\"" + out + "\"";
}

// Runs a field operation at display address 0x45 and returns the characters it sent after the
// address instruction.
std::string field_text(int op, int value, int lzb) {
  // Starts from an empty trace, so the decoded bytes belong to this one call and no strobes need
  // skipping.
  board::reset();
  kOps[op](value, 0x45, static_cast<char>(lzb));
  const auto bytes = board::lcd_bytes();
  std::string s;
  // 0xC5 is the set-address bit 0x80 plus address 0x45. The empty check must come first, as
  // bytes[0] needs an element. The bracketed texts match no table entry, so a malformed transfer
  // fails with its reason in the message.
  if (bytes.empty() || bytes[0] != board::Byte{0, 0xC5}) return "<no address instruction 0xC5>";
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (!bytes[i].rs) return "<instruction inside the field>";
    s += static_cast<char>(bytes[i].value);
  }
  return s;
}

struct Row {
  int value;
  const char* texts[5];
};

// Runs all five operations on each value, so a row shows how the same number is cut to widths of
// 7, 8, 5, 6 and 4 characters.
void check_rows(const std::vector<Row>& rows, int lzb) {
  for (const Row& r : rows)
    for (int op = 0; op < 5; ++op) {
      const std::string want = text(r.texts[op]);
      const std::string got = field_text(op, r.value, lzb);
      EXPECT_EQ(got, want) << kOpNames[op] << "(" << r.value << ", 0x45, " << lzb << ") sent " << printable(got)
                           << ", expected " << printable(want);
    }
}

// Narrow fields keep the lowest digits: 65535 becomes "535" in the last column, and 100000 blanks
// down to a single 0 in the 16-bit ones. A minus sign stays in the first column, with the blanks
// between it and the digits. Strings with \x10 are split because a hex escape would swallow the
// digits that follow.
TEST(Fields, WithLeadingZeroBlanking) {
  check_rows(
      {
          {0, {"______0", "_______0", "____0", "_____0", "___0"}},
          {5, {"______5", "_______5", "____5", "_____5", "___5"}},
          {10, {"_____10", "______10", "___10", "____10", "__10"}},
          {12345, {"__12345", "___12345", "12345", "_12345", "_345"}},
          {65535, {"__65535", "___65535", "65535", "_65535", "_535"}},
          {100000, {"_100000", "__100000", "____0", "_____0", "___0"}},
          {9999999, {"9999999", "_9999999", "99999", "_99999", "_999"}},
          {10000000, {"@000000", "_@000000", "____0", "_____0", "___0"}},
          {12345678, {"B345678", "_B345678", "45678", "_45678", "_678"}},
          {20000000, {"V000000", "_V000000", "____0", "_____0", "___0"}},
          {134217727,
           {"\x10"
            "217727",
            "_\x10"
            "217727",
            "17727", "_17727", "_727"}},
          {134217728, {"______0", "_______0", "____0", "_____0", "___0"}},
          {-1, {"______1", "-______1", "____1", "-____1", "-__1"}},
          {-12345, {"__12345", "-__12345", "12345", "-12345", "-345"}},
          {INT_MIN, {"______0", "-______0", "____0", "-____0", "-__0"}},
      },
      1);
}

// Blanking affects the digits alone: the sign column still holds a space for values that are not
// negative.
TEST(Fields, WithoutLeadingZeroBlanking) {
  check_rows(
      {
          {0, {"0000000", "_0000000", "00000", "_00000", "_000"}},
          {10, {"0000010", "_0000010", "00010", "_00010", "_010"}},
          {12345, {"0012345", "_0012345", "12345", "_12345", "_345"}},
          {100000, {"0100000", "_0100000", "00000", "_00000", "_000"}},
          {9999999, {"9999999", "_9999999", "99999", "_99999", "_999"}},
          {10000000, {"@000000", "_@000000", "00000", "_00000", "_000"}},
          {134217728, {"0000000", "_0000000", "00000", "_00000", "_000"}},
          {-1, {"0000001", "-0000001", "00001", "-00001", "-001"}},
          {-12345, {"0012345", "-0012345", "12345", "-12345", "-345"}},
          {INT_MIN, {"0000000", "-0000000", "00000", "-00000", "-000"}},
      },
      0);
}

// Beyond seven digits the top byte is not reduced; magnitudes are taken modulo 2^27.
TEST(Fields, OutOfRangeTopCharacterAndWrapAround) {
  EXPECT_EQ(field_text(0, 99999999, 1),
            "\xED"
            "999999");
  EXPECT_EQ(field_text(0, 100000000, 1),
            "\xEE"
            "000000");
  // 134217729 is 2^27 + 1, so 1 remains. INT_MAX, 2^31 - 1, likewise leaves 2^27 - 1 = 134217727,
  // the same text as in the table above.
  EXPECT_EQ(field_text(0, 134217729, 1), text("______1"));
  EXPECT_EQ(field_text(0, INT_MAX, 1),
            "\x10"
            "217727");
  // A top byte of NUL ends the text: only the address (and the sign) go out.
  EXPECT_EQ(field_text(0, 118000000, 1), "");
  EXPECT_EQ(field_text(1, 118999999, 1), " ");
  // The narrower fields do not include the top character, so the NUL there does not cut them
  // short.
  EXPECT_EQ(field_text(2, 118012345, 1), "12345");
  EXPECT_EQ(field_text(4, 118000123, 1), text("_123"));
}

TEST(Fields, PosIsPassedToTheAddressInstruction) {
  board::reset();
  LCD_sInt3DG(7, 0x0C, 1);
  const auto bytes = board::lcd_bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], (board::Byte{0, 0x8C})) << board::to_string(bytes);
  // One address instruction plus four characters: the sign column and three digits.
  EXPECT_EQ(bytes.size(), 5u) << board::to_string(bytes);
}

TEST(Bin2String, LayoutOfSignDigitsAndTerminator) {
  struct Case {
    int value;
    char want[9];
  };
  const Case cases[] = {
      {0, {' ', '0', '0', '0', '0', '0', '0', '0', 0}},
      {-5, {'-', '0', '0', '0', '0', '0', '0', '5', 0}},
      {1234567, {' ', '1', '2', '3', '4', '5', '6', '7', 0}},
      {-9999999, {'-', '9', '9', '9', '9', '9', '9', '9', 0}},
  };
  for (const Case& c : cases) {
    // The last element is a guard just past the nine characters that Bin2String may write: sign,
    // seven digits and terminator.
    char ch[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
    Bin2String(c.value, ch);
    // memcmp over nine bytes includes the terminator in the comparison, and the explicit length
    // makes printable show it as {0x00}.
    EXPECT_EQ(std::memcmp(ch, c.want, 9), 0) << "Bin2String(" << c.value << ") gave " << printable(std::string(ch, 9));
    EXPECT_EQ(ch[9], 0x5A) << "index 9 must not be written";
  }
}

}  // namespace
