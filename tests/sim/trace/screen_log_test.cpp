// The screen log: text changes become screens once they have stood still, a screen equal to the
// last one is not repeated, the value the field shows is taken from each new screen, and the field
// is read where it is told to be.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/trace/screen_log.hpp"

using namespace gcsim;

namespace {

constexpr Picos kSettle = 10 * kPsPerMs;
// The field these tests put the count in (row2() below), whatever the firmware's design.
constexpr ValueField kField{2, 4, 8};
const std::string kCaption = " Frequency[Hz]: ";

std::string row2(const char* digits) {
  std::string s(16, ' ');
  std::string d(digits);
  s.replace(12 - d.size(), d.size(), d);
  return s;
}

}  // namespace

TEST(ScreenLog, ChangesCloserThanTheSettlingTimeMakeOneScreen) {
  ScreenLog log(kSettle, kField);
  std::vector<LcdFrame> heard;
  log.on_screen([&](const LcdFrame& f) { heard.push_back(f); });
  log.text_changed(1 * kPsPerMs, kCaption, row2("1"));
  log.text_changed(2 * kPsPerMs, kCaption, row2("12"));
  log.text_changed(3 * kPsPerMs, kCaption, row2("123"));
  log.settle(3 * kPsPerMs + kSettle - 1);
  EXPECT_TRUE(log.screens().empty()) << "still moving one picosecond before it has stood still";
  log.settle(3 * kPsPerMs + kSettle);
  ASSERT_EQ(log.screens().size(), 1u);
  EXPECT_EQ(log.screens()[0].row2, row2("123"));
  EXPECT_EQ(log.screens()[0].time, 3 * kPsPerMs);
  EXPECT_EQ(log.changes().size(), 3u);
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_EQ(log.values().size(), 1u);
  EXPECT_EQ(log.values()[0].value, 123);
}

TEST(ScreenLog, TheSameScreenAgainIsNotRepeatedAndTheEndForcesTheLast) {
  ScreenLog log(kSettle, kField);
  log.text_changed(0, kCaption, row2("5"));
  log.text_changed(50 * kPsPerMs, kCaption, row2("5"));  // rewritten unchanged: settles the first
  log.settle(100 * kPsPerMs);
  log.text_changed(101 * kPsPerMs, kCaption, row2("6"));
  log.settle(102 * kPsPerMs, true);
  ASSERT_EQ(log.screens().size(), 2u);
  EXPECT_EQ(log.screens()[1].row2, row2("6"));
  ASSERT_EQ(log.values().size(), 2u);
  EXPECT_EQ(log.values()[1].time, 101 * kPsPerMs);
}

// Bursts of data writes are the display's updates; the text shown at each burst's end says whether
// it left a count. A rewrite with the same count changes no text but is an update all the same.
TEST(ScreenLog, UpdatesAreBurstsOfWritesWhetherOrNotTheTextChanged) {
  const Picos ms = kPsPerMs;
  ScreenLog log(kSettle, kField);
  log.text_changed(1 * ms, kCaption, std::string(16, ' '));  // the caption burst: 1 to 3 ms
  log.text_changed(100 * ms, kCaption, row2("1000"));        // first count: 100 to 102 ms
  // 200 ms and 300 ms: the field rewritten with 1000, no change of the text.
  const std::vector<Picos> writes = {1 * ms,   2 * ms,   3 * ms,   100 * ms, 101 * ms,
                                     102 * ms, 200 * ms, 201 * ms, 300 * ms, 300 * ms + kSettle - 1};
  ScreenLog::Updates u = log.updates(writes);
  EXPECT_EQ(u.all, 4u) << "caption, first count, two rewrites (the last two writes are one burst)";
  EXPECT_EQ(u.with_count, 3u);
  EXPECT_EQ(log.updates({}).all, 0u);
  // Writes a settling time apart are two updates.
  EXPECT_EQ(log.updates({0, kSettle}).all, 2u);
}

// The value field: only its columns count, on the row it names.
TEST(ValueField, ReadsTheNumberInItsColumnsOnly) {
  const std::string caption = kCaption, count = row2("1000"), wide = row2("12345678");
  const struct {
    ValueField field;
    std::string row1, row2;
    std::optional<std::int64_t> want;
  } cases[] = {
      {kField, caption, count, 1000},
      {kField, caption, wide, 12345678},
      {kField, caption, std::string(16, ' '), std::nullopt},
      {kField, caption, "  1000.5 us     ", std::nullopt},  // not one number
      {{2, 8, 4}, caption, count, 1000},
      {{2, 9, 3}, caption, count, 0},  // "000": what the columns show
      {{1, 0, 16}, "    1000 Hz     ", count, std::nullopt},
      {{1, 0, 8}, "    1000 Hz     ", count, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.field.value(c.row1, c.row2), c.want) << c.field.text() << " of '" << c.row1 << "' '" << c.row2 << "'";
  EXPECT_EQ(kField.text(), "row 2 columns 4-11");
  EXPECT_EQ((ValueField{1, 3, 1}.text()), "row 1 column 3");
}

TEST(ValueField, IsGivenAsRowColumnWidthAndRefusedInOneLineOffTheDisplay) {
  EXPECT_EQ(parse_value_field("2:4:8"), kField);
  EXPECT_EQ(parse_value_field("1:0:16"), (ValueField{1, 0, 16}));
  const struct {
    const char* text;
    const char* says;
  } bad[] = {{"2:4", "is not ROW:COL:WIDTH"},
             {"2:4:8:1", "is not ROW:COL:WIDTH"},
             {"a:4:8", "is not ROW:COL:WIDTH"},
             {"2:-1:8", "is not ROW:COL:WIDTH"},
             {"3:4:8", "the display has rows 1 and 2"},
             {"2:16:1", "the display has columns 0 to 15"},
             {"2:10:7", "a field of 7 columns from column 10 does not fit in the 16 columns"},
             {"2:4:0", "a field of 0 columns"}};
  for (const auto& b : bad) {
    try {
      parse_value_field(b.text);
      ADD_FAILURE() << b.text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.text << ": " << e.what();
    }
  }
}

// A field that stops showing a number is noted once, at the first screen without one; a field that
// never showed one was not lost (the caption alone, before the first count).
TEST(ScreenLog, NotesTheFirstScreenWhoseFieldNoLongerShowsANumber) {
  ScreenLog log(kSettle, kField);
  log.text_changed(0, kCaption, std::string(16, ' '));
  log.settle(kSettle);
  EXPECT_FALSE(log.value_lost());
  log.text_changed(100 * kPsPerMs, kCaption, row2("1000"));
  log.text_changed(200 * kPsPerMs, kCaption, "    ERR         ");
  log.text_changed(300 * kPsPerMs, kCaption, row2("1000"));
  log.text_changed(400 * kPsPerMs, kCaption, std::string(16, ' '));
  log.settle(500 * kPsPerMs, true);
  EXPECT_EQ(log.value_lost(), 200 * kPsPerMs);
  ASSERT_EQ(log.values().size(), 2u);
}
