// The screen log: text changes become screens once they have stood still, a screen equal to the
// last one is not repeated, and the value row 2 shows is taken from each new screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/trace/screen_log.hpp"

using namespace gcsim;

namespace {

constexpr Picos kSettle = 10 * kPsPerMs;
const std::string kCaption = " Frequency[Hz]: ";

std::string row2(const char* digits) {
  std::string s(16, ' ');
  std::string d(digits);
  s.replace(12 - d.size(), d.size(), d);
  return s;
}

}  // namespace

TEST(ScreenLog, ChangesCloserThanTheSettlingTimeMakeOneScreen) {
  ScreenLog log(kSettle);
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
  ScreenLog log(kSettle);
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
  ScreenLog log(kSettle);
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
