// The bus to the display as the HD44780 received it, and the datasheet's timing rules over runs.
#include <string>
#include <vector>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

// Turns one transfer into text for failure messages. A transfer taken while the controller is
// still in eight-bit mode is labelled a nibble, because its value holds just the four data bits,
// such as 0x3.
std::string describe(const LcdTransfer& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%s %s 0x%02X%s at %.6f s", t.rs ? "data" : "instr", t.eight_bit ? "nibble" : "byte",
                t.value, t.accepted ? "" : " (ignored: busy)", to_seconds(t.time));
  return b;
}

TEST(LcdBus, InitialisationThenTheCaptionAtItsAddress) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  const auto& tr = b->lcd.transfers();
  const std::string caption = design::kCaption;
  struct Expect {
    bool rs, eight_bit;
    std::uint8_t value;
  };
  // The first four entries are single strobes: 0x3 three times, then 0x2 to select the four-bit
  // interface. From 0x28 on, each value is a whole byte. The clear display (0x01) sits at index 6
  // and the entry mode (0x06) at index 7, which the timing check below relies on.
  std::vector<Expect> expect = {{false, true, 0x3},   {false, true, 0x3},   {false, true, 0x3},
                                {false, true, 0x2},   {false, false, 0x28}, {false, false, 0x0C},
                                {false, false, 0x01}, {false, false, 0x06}, {false, false, kSetCaptionAddress}};
  for (char c : caption) expect.push_back({true, false, static_cast<std::uint8_t>(c)});
  // Must stop the test on a mismatch, since the loop indexes both vectors by the same i.
  ASSERT_EQ(tr.size(), expect.size()) << "transfers before the first gate end";
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(tr[i].rs, expect[i].rs) << i << ": " << describe(tr[i]);
    EXPECT_EQ(tr[i].eight_bit, expect[i].eight_bit) << i << ": " << describe(tr[i]);
    EXPECT_EQ(tr[i].value, expect[i].value) << i << ": " << describe(tr[i]);
    EXPECT_TRUE(tr[i].accepted) << i << ": " << describe(tr[i]);
  }
  // The clear display needs 1.52 ms before the entry mode may follow.
  ASSERT_GE(tr.size(), 8u);
  EXPECT_GT(tr[7].time - tr[6].time, 1'520 * kPsPerUs);
  // The controller's state must match the bytes sent: 0x06 gives increment without shift, 0x0C
  // display on without cursor, 0x28 two lines on four bits.
  EXPECT_TRUE(b->lcd.increment());
  EXPECT_FALSE(b->lcd.shift_on_write());
  EXPECT_TRUE(b->lcd.display_on());
  EXPECT_FALSE(b->lcd.cursor_on());
  EXPECT_TRUE(b->lcd.two_lines());
  EXPECT_FALSE(b->lcd.eight_bit_interface());
}

TEST(LcdBus, OneUpdateIsTheAddressOfTheValueFieldAndSevenCharacters) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  // Stopping 1 ms before the first gate end leaves the initialisation and caption in the earlier
  // count, so the difference taken later is the update alone.
  b->run_until(start + kFirstGateEnd - kMs);
  std::size_t before = b->lcd.transfers().size();
  b->run_until(start + kFirstGateEnd + kShown);
  const auto& tr = b->lcd.transfers();
  ASSERT_EQ(tr.size() - before, 1u + design::kValueWidth)
      << "transfers to the display after the first gate end (the field's address, then its characters)"
      << screen(*b);
  EXPECT_FALSE(tr[before].rs);
  EXPECT_EQ(tr[before].value, kSetValueFieldAddress) << describe(tr[before]);
  std::string text;
  for (std::size_t i = before + 1; i < tr.size(); ++i) {
    EXPECT_TRUE(tr[i].rs);
    text.push_back(static_cast<char>(tr[i].value));
  }
  EXPECT_EQ(text, field_for(1000));
}

class NoTimingViolation : public ::testing::TestWithParam<const char*> {};

TEST_P(NoTimingViolation, AnywhereInARun) {
  auto b = firmware_board(parse_signal(GetParam()));
  // Eight seconds take in both steps of the third input, at 3 s and 5 s, with 3 s left at 21 MHz.
  b->run_until(8 * kSecond);
  for (const Diagnostic& d : b->diag.items())
    EXPECT_TRUE(d.severity != Severity::Violation && d.severity != Severity::Warning)
        << to_seconds(d.time) << " s " << d.source << ": " << d.message;
  for (const LcdTransfer& t : b->lcd.transfers()) EXPECT_TRUE(t.accepted) << describe(t);
}

// Names are picked by position, so this array needs one entry per value in the instantiation, in
// the same order. The signal strings can't serve as names themselves, as GoogleTest rejects
// characters such as ':' and '='.
std::string run_name(const ::testing::TestParamInfo<const char*>& i) {
  static const char* const names[] = {"Square1k", "ConstantLow", "EightDigitsThenSevenThenTop"};
  return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(Inputs, NoTimingViolation,
                         ::testing::Values("square:1k", "const:0", "0s=square:12345678;3s=square:999;5s=square:21M"),
                         run_name);

}  // namespace
}  // namespace gcsim::test
