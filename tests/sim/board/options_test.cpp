// The command line of gatecount-sim: what it accepts and the one line it gives for what it refuses.
#include <gtest/gtest.h>

#include "sim/board/options.hpp"

using namespace gcsim;

namespace {

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(Options, AcceptsEveryOption) {
  SimOptions o = parse_options(words(
      "--signal square:1k --seconds 2.5 --vcd a.vcd --trace a.txt --json a.json --no-crystal --ppm -20.5 "
      "--realtime --no-fast-forward --lenient --quiet fw.elf"));
  EXPECT_EQ(o.firmware, "fw.elf");
  EXPECT_EQ(o.signal, "square:1k");
  EXPECT_FALSE(o.freq.has_value());
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.vcd, "a.vcd");
  EXPECT_EQ(o.trace, "a.txt");
  EXPECT_EQ(o.json, "a.json");
  EXPECT_TRUE(o.no_crystal);
  EXPECT_DOUBLE_EQ(o.ppm, -20.5);
  EXPECT_TRUE(o.realtime);
  EXPECT_FALSE(o.fast_forward);
  EXPECT_TRUE(o.lenient);
  EXPECT_TRUE(o.quiet);
}

TEST(Options, DefaultsAndHelp) {
  SimOptions o = parse_options(words("fw.elf"));
  EXPECT_DOUBLE_EQ(o.seconds, 6.0);
  EXPECT_TRUE(o.fast_forward);
  EXPECT_FALSE(o.no_crystal);
  EXPECT_TRUE(parse_options(words("--help")).help);
  EXPECT_NE(usage_text().find("--signal"), std::string::npos);
}

struct Bad {
  const char* args;
  const char* message;
};

void PrintTo(const Bad& b, std::ostream* os) { *os << "'" << b.args << "'"; }

class BadCommandLine : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCommandLine, IsRefusedWithOneLine) {
  try {
    parse_options(words(GetParam().args));
    FAIL() << "accepted: " << GetParam().args;
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(Bad{"--bogus fw.elf", "unknown option '--bogus' (see --help)"},
                      Bad{"", "no firmware file given (see --help)"},
                      Bad{"a.elf b.elf", "more than one firmware file given ('a.elf' and 'b.elf')"},
                      Bad{"--freq 1k --signal const:0 fw.elf", "--freq and --signal exclude each other"},
                      Bad{"fw.elf --seconds", "--seconds needs a value"},
                      Bad{"--seconds abc fw.elf", "--seconds: 'abc' is not a number"},
                      Bad{"--seconds -1 fw.elf", "--seconds: -1 is out of range (0 to 1e+06)"},
                      Bad{"--ppm 1e9 fw.elf", "--ppm: 1e9 is out of range (-10000 to 10000)"}));

}  // namespace
