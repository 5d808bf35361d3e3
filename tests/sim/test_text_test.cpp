// The failure-message helpers: whatever the code under test produced, a message stays short and
// says where two results part.
#include "tests/sim/test_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gcsim::test {
namespace {

// bounded() keeps 266 characters from the start and 134 from the end, 400 in all, so 401
// characters is the shortest text that is cut and exactly 1 is reported as left out.
TEST(TestText, ALongTextKeepsItsStartAndEndAndSaysHowMuchIsLeftOut) {
  const struct {
    std::size_t length;
    bool cut;
  } cases[] = {{0, false}, {kShownChars, false}, {kShownChars + 1, true}, {201'000'000, true}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    // The guard matters for length 0, where front() and back() of an empty string are undefined.
    if (c.length > 0) text.front() = 'A', text.back() = 'Z';
    const std::string b = bounded(text);
    if (!c.cut) {
      EXPECT_EQ(b, text);
      continue;
    }
    // For 201 000 000 characters the message is 400 kept characters, 30 of fixed wording and the
    // 11 of "200 999 600", 441 in all, so 60 is room enough.
    EXPECT_LT(b.size(), kShownChars + 60) << c.length;
    EXPECT_EQ(b.front(), 'A');
    EXPECT_EQ(b.back(), 'Z');
    EXPECT_NE(b.find(grouped(c.length - kShownChars).append(" characters left out ")), std::string::npos) << b;
  }
}

TEST(TestText, AListOfTimesIsItsCountFirstLastAndFirstDifference) {
  std::vector<Picos> storm;
  // The last entry is 9 999 999 steps of 520 ns after the first: 2.229892 s + 5.19999948 s, which
  // prints as 7.429891 s.
  for (Picos t = 2'229'892'000'000; storm.size() < 10'000'000; t += 520'000) storm.push_back(t);
  EXPECT_EQ(times_summary(storm),
            "10 000 000 times, first 2.229892 s, last 7.429891 s, first difference 520 ns");
  EXPECT_EQ(times_summary({2'100'000'000'000, 3'200'000'000'000}),
            "2 times, first 2.100000 s, last 3.200000 s, first difference 1.1 s");
  EXPECT_EQ(times_summary({5 * kPsPerUs}), "1 time, at 0.000005 s");
  EXPECT_EQ(times_summary({}), "no times");
}

TEST(TestText, ListsAndTextsThatDifferSayWhereAndNotMore) {
  std::vector<Picos> a(1'000'000, kPsPerSecond), b = a;
  EXPECT_TRUE(same_times(a, b));
  b[700'000] = 2 * kPsPerSecond;
  const std::string m = same_times(a, b).message();
  EXPECT_NE(m.find("from entry 700000: 1.000000 s against 2.000000 s"), std::string::npos) << m;
  EXPECT_LT(m.size(), 300u);

  EXPECT_TRUE(same_text("a\nb\n", "a\nb\n"));
  const std::string t = same_text("a\nbcd\n" + std::string(100'000, 'x'), "a\nbce\n").message();
  EXPECT_NE(t.find("from line 2 on"), std::string::npos) << t;
  EXPECT_NE(t.find("got:  bcd\n  want: bce"), std::string::npos) << t;
  EXPECT_LT(t.size(), 300u);
}

}  // namespace
}  // namespace gcsim::test
