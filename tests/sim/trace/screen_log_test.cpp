// The screen log: text changes become screens once they have stood still, a screen equal to the
// last one is not repeated, the value the field shows is taken from each new screen (a count or a
// reading with a decimal point, exactly), and the field is read where it is told to be.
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
    std::optional<Reading> want;
  } cases[] = {
      {kField, caption, count, 1000},
      {kField, caption, "    50.00003    ", Reading{5'000'003, 5}},
      {kField, caption, "    440.0000 Hz ", Reading{4'400'000, 4}},
      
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

// The field's text as a number: a count, or a reading with its decimal point kept as the display
// writes it; anything else is no number.
TEST(ScreenLog, ReadsCountsAndDecimalReadingsExactlyAndNothingElse) {
  const struct {
    const char* text;
    std::optional<Reading> want;  // units and decimals
    const char* reads;            // Reading::text()
  } cases[] = {
      {"    1000", Reading{1000, 0}, "1000"},
      {"12345678", Reading{12345678, 0}, "12345678"},
      {"       0", Reading{0, 0}, "0"},
      {"    0007", Reading{7, 0}, "7"},
      {"9999999999", Reading{9'999'999'999, 0}, "9999999999"},
      {" 50.00003 ", Reading{5'000'003, 5}, "50.00003"},
      {" 440.0000", Reading{4'400'000, 4}, "440.0000"},
      {" 9999.999", Reading{9'999'999, 3}, "9999.999"},
      {" 0.500000", Reading{500'000, 6}, "0.500000"},
      {"  0.000001", Reading{1, 6}, "0.000001"},
      {"999999.9999", Reading{9'999'999'999, 4}, "999999.9999"},
      {"99999999999", std::nullopt, ""},  // eleven digits
      {"00000000001", Reading{1, 0}, "1"},
      {"9999999999.9", std::nullopt, ""},
      {"1.2.3", std::nullopt, ""},
      {"   .   ", std::nullopt, ""},
      {" .5", std::nullopt, ""},
      {" 5.", std::nullopt, ""},
      {"-5", std::nullopt, ""},
      {"+5", std::nullopt, ""},
      {"-0.5", std::nullopt, ""},
      {"1e3", std::nullopt, ""},
      {"12a", std::nullopt, ""},
      {"12 345", std::nullopt, ""},
      {"50. 03", std::nullopt, ""},
      {"        ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = ScreenLog::parse_value(c.text);
    EXPECT_EQ(got, c.want) << "'" << c.text << "'";
    if (got && c.want) EXPECT_EQ(got->text(), c.reads) << "'" << c.text << "'";
  }
}

// Numbers compared as numbers, exactly, whatever their decimals: no double in between.
TEST(Reading, ComparesAndTakesTolerancesAsNumbersExactly) {
  EXPECT_EQ(compare(Reading{4'400'000, 4}, 440), std::strong_ordering::equal);
  EXPECT_NE(Reading(4'400'000, 4), Reading(440)) << "the same number, other digits";
  EXPECT_EQ(compare(Reading{5'000'003, 5}, Reading{50'000'029, 6}), std::strong_ordering::greater);
  EXPECT_EQ(compare(Reading{9'999'999, 3}, 10'000), std::strong_ordering::less);
  EXPECT_EQ(compare(Reading{-35, 1}, Reading{-3, 0}), std::strong_ordering::less);
  // 0.1 + 0.2 is no problem here: the tolerance is exact at any count of decimals.
  const struct {
    Reading value, expected, tolerance;
    bool within;
  } cases[] = {
      {{5'000'003, 5}, {5'000'000, 5}, {3, 5}, true},
      {{5'000'003, 5}, 50, {3, 5}, true},
      {{5'000'004, 5}, 50, {3, 5}, false},
      {{4'999'997, 5}, 50, {3, 5}, true},
      {{3, 1}, {1, 1}, {2, 1}, true},
      {{3, 1}, {1, 1}, {19, 2}, false},
      {1003, 1000, 3, true},
      {1004, 1000, 3, false},
      {1001, 1000, {15, 1}, true},  // 1 % of 150, and so on: a share need not be whole
      {9'999'999'999, 0, 9'999'999'999, true},
      {{2, 18}, 0, {1, 18}, false},
      {{1, 18}, 0, {1, 18}, true},
      {9'999'999'999, {99'999'999'990, 1}, {1, 18}, true},
      {9'999'999'999, {99'999'999'991, 1}, {1, 18}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(within(c.value, c.expected, c.tolerance), c.within)
        << c.value << " vs " << c.expected << " ± " << c.tolerance;
  EXPECT_EQ(scaled_product(Reading{1, 1}, Reading{5'000'000, 5}, 2), Reading(5, 2)) << "0.1 % of 50.00000";
  EXPECT_EQ(scaled_product(5, 10'000'000, 6), Reading(50)) << "5 ppm of 10 000 000";
  EXPECT_EQ(scaled_product(1, 150, 2), Reading(15, 1)) << "1 % of 150";
  EXPECT_EQ(scaled_product(Reading{1, 18}, Reading{1, 9}, 6), std::nullopt) << "33 decimals";
}
