// The command line of gatecount-sim: what it accepts and the one line it gives for what it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "sim/cli/options.hpp"

using namespace gcsim;

namespace {

// Cuts a command line at spaces. Neighbouring spaces give no empty words, and an empty string
// gives no words at all, which is how the table below reaches the case with no firmware file. A
// word can't hold a space, so tests of values with blanks build their list by hand.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    // After the last word there is no space to find. Without this, j + 1 would wrap from npos to 0
    // and the loop would start over for good.
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(Options, AcceptsEveryOption) {
  // The literals join into one string, so each needs its closing space: without it "-20.5" and
  // "--lcd-warm" would be one word. The value -20.5 also shows that a word starting with '-' is
  // taken as a value after an option that needs one.
  SimOptions o = parse_options(words(
      "--signal square:1k --seconds 2.5 --vcd a.vcd --trace a.txt --json a.json --no-crystal --ppm -20.5 "
      "--lcd-warm --lcd-supply 5 --timing fastest --lcd-clock slowest --realtime --no-fast-forward --lenient --strict "
      "--quiet fw.elf"));
  EXPECT_EQ(o.firmware, "fw.elf");
  EXPECT_EQ(o.input, "square:1k");
  EXPECT_EQ(o.board.signal.describe(), parse_signal("square:1k").describe());
  // 2.5 s is written as 2500 ms so that the expected picoseconds stay whole and the comparison
  // exact.
  EXPECT_EQ(o.seconds, 2500 * kPsPerMs);
  EXPECT_EQ(o.vcd, "a.vcd");
  EXPECT_EQ(o.trace, "a.txt");
  EXPECT_EQ(o.json, "a.json");
  EXPECT_FALSE(o.board.crystal);
  EXPECT_DOUBLE_EQ(o.board.ppm, -20.5);
  EXPECT_TRUE(o.board.lcd_warm);
  EXPECT_TRUE(o.board.lcd_5v);
  EXPECT_EQ(o.board.cpu.timing, Timing::Fastest);
  EXPECT_EQ(o.board.lcd_clock, Hd44780Timing::Clock::Slowest);
  EXPECT_TRUE(o.realtime);
  EXPECT_FALSE(o.board.cpu.fast_forward);
  EXPECT_TRUE(o.board.cpu.lenient);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.strict);
  // Parsed on its own line with --gdb, because --checkpoint-memory is refused without it.
  EXPECT_EQ(parse_options(words("--gdb 0 --checkpoint-memory 64 fw.elf")).checkpoint_mib, 64u);
}

// The parameter is the spelling with a space; the test makes the other one from it, so each entry
// must hold a space.
class OptionValue : public ::testing::TestWithParam<const char*> {};

// Both spellings of a value give the same options, and a value may itself hold '=' or start with '-'.
TEST_P(OptionValue, FollowsAsTheNextWordOrAfterAnEqualsSign) {
  const std::string spaced = GetParam();
  std::string joined = spaced;
  // Only the first space changes: "--vcd a=b.vcd" becomes "--vcd=a=b.vcd", which the parser has to
  // split at the first '=' to keep a=b.vcd whole.
  joined[joined.find(' ')] = '=';
  SimOptions a = parse_options(words(spaced + " fw.elf"));
  SimOptions b = parse_options(words(joined + " fw.elf"));
  // Every field is compared for every entry. Those the option doesn't set hold their defaults in
  // both results, so a value landing in the wrong field for one spelling shows up too.
  EXPECT_EQ(a.input, b.input) << joined;
  EXPECT_EQ(a.board.signal.describe(), b.board.signal.describe()) << joined;
  EXPECT_EQ(a.seconds, b.seconds) << joined;
  EXPECT_EQ(a.board.ppm, b.board.ppm) << joined;
  EXPECT_EQ(a.vcd, b.vcd) << joined;
  EXPECT_EQ(a.trace, b.trace) << joined;
  EXPECT_EQ(a.json, b.json) << joined;
  EXPECT_EQ(b.firmware, "fw.elf");
}

INSTANTIATE_TEST_SUITE_P(Table, OptionValue,
                         ::testing::Values("--freq 5k", "--signal 0s=square:1k;3s=const:0", "--seconds 3", "--ppm -20",
                                           "--vcd a=b.vcd", "--trace t.txt", "--json j.json"));

TEST(Options, ValuesAfterAnEqualsSignReachTheirFields) {
  SimOptions o = parse_options(words("--seconds=3 --freq=5k --ppm=-1.5 --json=run.json fw.elf"));
  EXPECT_EQ(o.seconds, 3 * kPsPerSecond);
  // input keeps the words as typed, while board.signal holds what was made of them: 5k is 5000 Hz.
  EXPECT_EQ(o.input, "5k");
  EXPECT_EQ(o.board.signal.describe(), SignalGenerator(Waveform::square(hz(5000))).describe());
  EXPECT_DOUBLE_EQ(o.board.ppm, -1.5);
  EXPECT_EQ(o.json, "run.json");
  EXPECT_EQ(parse_options(words("--signal=0s=square:1k;3s=const:0 fw.elf")).input, "0s=square:1k;3s=const:0");
}

// The README's option table: every option the parser knows, spelled as --help spells it, and no other.
TEST(Options, TheReadmeTableMatchesHelp) {
  std::ifstream in(GATECOUNT_README);
  ASSERT_TRUE(in) << GATECOUNT_README;
  const std::string help = usage_text();
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `--", 0) != 0) continue;
    // The name starts at index 3, after the bar, the space and the backtick. For "--freq HZ" the
    // closing backtick is at 12, so the cell is 12 - 3 = 9 characters long.
    const std::string cell = line.substr(3, line.find('`', 3) - 3);  // "--freq HZ"
    // An option without a value has no space in its cell; find then gives npos and substr keeps
    // the whole cell.
    listed.insert(cell.substr(0, cell.find(' ')));
    // The line start and indent before the cell and the space after it anchor the match, so a row
    // for --vcd can't be satisfied by the help line of --vcd-timescale.
    EXPECT_NE(help.find("\n  " + cell + " "), std::string::npos) << "README row '" << cell << "' is not in --help:\n"
                                                                 << help;
  }
  // The other direction: the loop above checks rows against the help text, this one checks that no
  // option of the parser lacks a row.
  for (const std::string& name : option_names())
    EXPECT_EQ(listed.count(name), 1u) << name << " has no row in the README's option table";
}

TEST(Options, DefaultsAndHelp) {
  // With nothing but the firmware given, every field read below holds its default.
  SimOptions o = parse_options(words("fw.elf"));
  EXPECT_EQ(o.seconds, 6 * kPsPerSecond);
  EXPECT_TRUE(o.board.cpu.fast_forward);
  EXPECT_TRUE(o.board.crystal);
  EXPECT_FALSE(o.board.lcd_warm);
  EXPECT_FALSE(o.board.lcd_5v);
  EXPECT_EQ(o.board.cpu.timing, Timing::Typical);
  EXPECT_EQ(o.board.lcd_clock, Hd44780Timing::Clock::Typical);
  EXPECT_EQ(o.board.signal.describe(), SignalGenerator(Waveform::square(hz(1000))).describe());
  // --help is accepted without a firmware file, though an empty command line is refused.
  EXPECT_TRUE(parse_options(words("--help")).help);
  EXPECT_NE(usage_text().find("--signal"), std::string::npos);
}

// args is split by words(); message is the complete text expected, not a part of it.
struct Bad {
  const char* args;
  const char* message;
};

// Found by googletest through the argument's namespace, so it has to stay beside Bad. It makes a
// failing case show its command line.
void PrintTo(const Bad& b, std::ostream* os) { *os << "'" << b.args << "'"; }

class BadCommandLine : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCommandLine, IsRefusedWithOneLine) {
  // The catch gives access to the text of the error. FAIL() returns from the test when nothing is
  // thrown, and an exception of another type escapes to googletest, which reports it as a failure.
  try {
    parse_options(words(GetParam().args));
    FAIL() << "accepted: " << GetParam().args;
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Messages quote the value as typed, and both spellings of an option give the same one. Limits
// apply after the unit: 2e9ms is 2 000 000 s, above 1e+06. Some rows rest on defaults, such as
// --screenshot-at 7s, which is late only because a run lasts 6 s unless told otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(
        Bad{"--bogus fw.elf", "unknown option '--bogus' (see --help)"}, Bad{"", "no firmware file given (see --help)"},
        Bad{"a.elf b.elf", "more than one firmware file given ('a.elf' and 'b.elf')"},
        Bad{"--freq 1k --signal const:0 fw.elf", "--freq and --signal exclude each other"},
        Bad{"fw.elf --seconds", "--seconds needs a value"},
        Bad{"--seconds abc fw.elf", "--seconds: 'abc' is not a number"},
        Bad{"--seconds=abc fw.elf", "--seconds: 'abc' is not a number"},
        Bad{"--seconds= fw.elf", "--seconds needs a value"}, Bad{"--quiet=1 fw.elf", "--quiet takes no value"},
        Bad{"--bogus=3 fw.elf", "unknown option '--bogus' (see --help)"},
        Bad{"--freq=1k --signal=const:0 fw.elf", "--freq and --signal exclude each other"},
        Bad{"--seconds -1 fw.elf", "--seconds: -1 is out of range (0 to 1e+06)"},
        Bad{"--seconds 5h fw.elf", "--seconds: '5h' has an unknown unit (use s, ms or us)"},
        Bad{"--seconds ms fw.elf", "--seconds: 'ms' is not a number"},
        Bad{"--seconds=2e9ms fw.elf", "--seconds: 2e9ms is out of range (0 to 1e+06)"},
        Bad{"--ppm 1e9 fw.elf", "--ppm: 1e9 is out of range (-10000 to 10000)"},
        Bad{"--lcd-supply=12 fw.elf", "--lcd-supply: '12' is not a supply of the display (3.3 or 5)"},
        Bad{"--timing fast fw.elf", "--timing: 'fast' is not a timing (typical, fastest or slowest)"},
        Bad{"--lcd-clock=270k fw.elf", "--lcd-clock: '270k' is not a display clock (typical, slowest or fastest)"},
        Bad{"--screenshot lcd.jpg fw.elf", "--screenshot: 'lcd.jpg' must end in .png or .svg"},
        Bad{"--screenshot-at 2s fw.elf", "--screenshot-at needs --screenshot FILE to name its pictures"},
        Bad{"--screenshot a.png --screenshot-at 7s fw.elf", "--screenshot-at: 7 s is after the end of the run (6 s)"},
        Bad{"--lcd-colour red fw.elf", "--lcd-colour: 'red' is not a panel colour (green or blue)"},
        Bad{"--plot run.png fw.elf", "--plot: 'run.png' must end in .svg"},
        // One number syntax: no hex, no infinity; each option once; a modifier needs what it modifies.
        Bad{"--seconds 0x10 fw.elf", "--seconds: '0x10' is not a number"},
        Bad{"--seconds inf fw.elf", "--seconds: 'inf' is not a number"},
        Bad{"--ppm nan fw.elf", "--ppm: 'nan' is not a number"},
        Bad{"--ppm 1e fw.elf", "--ppm: '1e' is not a number"},
        Bad{"--freq 1k --freq 2k fw.elf", "--freq is given twice (once is the most; which should hold?)"},
        Bad{"--seconds=1 --seconds 2 fw.elf", "--seconds is given twice (once is the most; which should hold?)"},
        Bad{"--quiet --quiet fw.elf", "--quiet is given twice (once is the most; which should hold?)"},
        Bad{"--vcd-timescale 10ns fw.elf", "--vcd-timescale needs --vcd FILE (the waveform it sets)"},
        Bad{"--lcd-colour blue fw.elf", "--lcd-colour needs --screenshot FILE (the pictures it colours)"},
        Bad{"--checkpoint-memory 64 fw.elf", "--checkpoint-memory needs --gdb (it is the budget for going back)"},
        Bad{"--gdb 0 --checkpoint-memory 1.5 fw.elf", "--checkpoint-memory: '1.5' is not a whole number of MiB"},
        Bad{"--gdb 0 --checkpoint-memory 2000000 fw.elf", "--checkpoint-memory: 2000000 is out of range (0 to 65536)"}));

// Values with spaces, which a shell passes as one word: a number is digits, not digits and blanks.
TEST(Options, ANumberWithABlankIsRefusedWhereverTheBlankIs) {
  for (const char* option : {"--seconds", "--ppm", "--freq"})
    for (const char* value : {" 6", "6 ", "6\t"}) {
      try {
        // The list is built directly, since words() would cut the value at its space.
        parse_options({option, value, "fw.elf"});
        // ADD_FAILURE notes the failure and goes on, so one run reports every pair of option and
        // value that was accepted.
        ADD_FAILURE() << option << " '" << value << "' accepted";
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(option) + ": '" + value + "' is not a number");
      }
    }
}

TEST(Options, ZeroHertzIsTheGeneratorOffWhicheverWayItIsGiven) {
  // At 0 Hz there is no period to divide into high and low, so the expected signal is a constant
  // low. The duty of 0.9 below must not turn it into a high level.
  const std::string low = SignalGenerator(Waveform::constant(false)).describe();
  EXPECT_EQ(parse_options(words("--freq 0 fw.elf")).board.signal.describe(), low);
  EXPECT_EQ(parse_options(words("--signal square:0 fw.elf")).board.signal.describe(), low);
  EXPECT_EQ(parse_options(words("--signal square:0,duty=0.9 fw.elf")).board.signal.describe(), low);
}

TEST(Options, OnlyScreenshotTimesMayRepeat) {
  // Each repeat adds a time to the list, where a second --freq or --seconds would be refused.
  SimOptions o = parse_options(words("--screenshot a.png --screenshot-at 1s --screenshot-at 2s fw.elf"));
  EXPECT_EQ(o.screenshot_at.size(), 2u);
}

TEST(Options, PicturesAndTheirNames) {
  SimOptions o = parse_options(words(
      "--screenshot out/lcd.PNG --screenshot-at 2.5s --screenshot-at=300ms --lcd-colour blue --plot r.svg fw.elf"));
  EXPECT_EQ(o.screenshot, "out/lcd.PNG");
  // The times stay in the order given, 2.5 s before 0.3 s, and both spellings add to the same
  // list.
  EXPECT_EQ(o.screenshot_at, (std::vector<Picos>{2500 * kPsPerMs, 300 * kPsPerMs}));
  EXPECT_EQ(o.lcd_colour, LcdColour::Blue);
  EXPECT_EQ(o.plot, "r.svg");
  EXPECT_EQ(parse_options(words("fw.elf")).lcd_colour, LcdColour::Green);
  // The time goes in before the extension, in seconds without trailing zeros, and the extension
  // keeps its case.
  EXPECT_EQ(screenshot_path("out/lcd.PNG", 2500 * kPsPerMs), "out/lcd-2.5s.PNG");
  EXPECT_EQ(screenshot_path("lcd.svg", 300 * kPsPerMs), "lcd-0.3s.svg");
  // The dot of the directory a.b is not mistaken for the start of the extension, and time 0 still
  // gets its mark.
  EXPECT_EQ(screenshot_path("a.b/lcd.png", 0), "a.b/lcd-0s.png");
}

struct Duration {
  const char* text;
  // Held in picoseconds, as Picos always are, whatever unit the text uses.
  Picos seconds;
};

class SecondsWithUnit : public ::testing::TestWithParam<Duration> {};

TEST_P(SecondsWithUnit, AreDeviceSeconds) {
  EXPECT_EQ(parse_options(words(std::string("--seconds ") + GetParam().text + " fw.elf")).seconds,
            GetParam().seconds);
}

// A bare number means seconds, so "6" and a text ending in s are read on the same scale. The
// fractions are whole numbers of a smaller unit here, which keeps the comparison exact.
INSTANTIATE_TEST_SUITE_P(Table, SecondsWithUnit,
                         ::testing::Values(Duration{"6", 6 * kPsPerSecond}, Duration{"2s", 2 * kPsPerSecond},
                                           Duration{"500ms", 500 * kPsPerMs}, Duration{"2.5s", 2500 * kPsPerMs},
                                           Duration{"250us", 250 * kPsPerUs}));

}  // namespace
