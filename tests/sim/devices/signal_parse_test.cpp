// Command-line signal descriptions: the accepted forms and one clear message for each bad one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/signal.hpp"

using namespace gcsim;

namespace {
// Duties and phases are whole numbers of parts of one turn. The case duty=0.33333 giving
// 11'999'880 puts a turn at 36'000'000 parts, so a quarter, a tenth and a two-hundredth of a turn
// divide without remainder and the tables below can compare for equality.
constexpr std::uint64_t kTurn = Waveform::kTurn;

// Turns the outcome of a parse into text, so that a rejection can be checked with one string
// comparison. Only std::invalid_argument is caught; another exception type escapes to the test
// framework and fails the case.
std::string error_of(std::string_view text) {
  try {
    parse_signal(text);
  } catch (const std::invalid_argument& e) {
    // The message is copied into the returned string here, because what() points into an exception
    // object that is gone once the handler ends.
    return e.what();
  }
  // Each expected message in the Rejected table begins with "bad signal", so this text matches
  // none of them, and an input accepted by mistake fails with a readable difference.
  return "(accepted)";
}
}  // namespace

// One description and the full segment list it must give. Start times are in picoseconds and the
// list begins at time 0. When the text starts later, as "10ns=const:1" does, a constant low
// segment is expected in front to cover the gap.
struct Accepted {
  const char* text;
  std::vector<SignalSegment> segments;
};

// Test names must not carry ';' (a list separator for ctest).
std::string printable(const char* text) {
  // Works on a copy: the parser must still get the original text, where ';' separates the segments
  // of a schedule.
  std::string s = text;
  for (char& c : s)
    if (c == ';') c = '|';
  return s;
}
// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of its type. Without it the parameter would be shown as raw bytes, pointer values included,
// which can differ from run to run.
void PrintTo(const Accepted& c, std::ostream* os) { *os << printable(c.text); }

class SignalParse : public ::testing::TestWithParam<Accepted> {};

TEST_P(SignalParse, Accepts) {
  const Accepted& c = GetParam();
  SignalGenerator g = parse_signal(c.text);
  // Compares the whole list, so a missing or extra segment fails as well as a wrong start time,
  // wave or fault setting. The description is added because it is easier to read than the segment
  // values.
  EXPECT_EQ(g.segments(), c.segments) << c.text << " parsed as " << g.describe();
}

// Expected values are exact integers. A plain number passed to square() is in millihertz: 0.001 Hz
// is 1 and 1000.5 Hz is 1'000'500. Phases wrap into one turn, so -90 becomes three quarters and
// 450 one quarter. A pulse width becomes a duty: 5 ns of the 1 us period at 1 MHz is 1/200 of a
// turn. A glitch without a position goes to the middle of the low phase: with duty 0.5 that phase
// runs from 180 to 360 degrees, hence 270, or kTurn / 4 * 3.
INSTANTIATE_TEST_SUITE_P(
    SignalParseTest, SignalParse,
    ::testing::Values(
        Accepted{"const:0", {{0, Waveform::constant(false)}}}, Accepted{"const:1", {{0, Waveform::constant(true)}}},
        Accepted{"const:high", {{0, Waveform::constant(true)}}},
        // 0 Hz means what --freq 0 means: the generator's output off.
        Accepted{"square:0", {{0, Waveform::constant(false)}}},
        Accepted{"square:0,duty=0.9,phase=45", {{0, Waveform::constant(false)}}},
        Accepted{"square:1000", {{0, Waveform::square(hz(1000))}}},
        Accepted{"square:1000Hz", {{0, Waveform::square(hz(1000))}}},
        Accepted{"square:12.5k", {{0, Waveform::square(hz(12'500))}}},
        Accepted{"square:21M", {{0, Waveform::square(hz(21'000'000))}}},
        Accepted{"square:21MHz", {{0, Waveform::square(hz(21'000'000))}}},
        Accepted{"square:100M", {{0, Waveform::square(hz(100'000'000))}}},
        Accepted{"square:0.001", {{0, Waveform::square(1)}}},
        Accepted{"square:1000.5", {{0, Waveform::square(1'000'500)}}},
        Accepted{"square:1000,duty=0.25,phase=90", {{0, Waveform::square(hz(1000), kTurn / 4, kTurn / 4)}}},
        Accepted{"square:1k, duty=25%, phase=0.25turn", {{0, Waveform::square(hz(1000), kTurn / 4, kTurn / 4)}}},
        Accepted{"square:1k,phase=-90deg", {{0, Waveform::square(hz(1000), kTurn / 2, kTurn / 4 * 3)}}},
        Accepted{"square:1k,phase=450", {{0, Waveform::square(hz(1000), kTurn / 2, kTurn / 4)}}},
        Accepted{"square:1k,duty=0.33333", {{0, Waveform::square(hz(1000), 11'999'880)}}},
        Accepted{"0s=square:1k;3s=square:2k;5s=const:0",
                 {{0, Waveform::square(hz(1000))},
                  {3 * kPsPerSecond, Waveform::square(hz(2000))},
                  {5 * kPsPerSecond, Waveform::constant(false)}}},
        Accepted{"0s=const:0; 1.5ms=square:1k,duty=0.1 ;2500us=const:1",
                 {{0, Waveform::constant(false)},
                  {1'500'000'000, Waveform::square(hz(1000), kTurn / 10)},
                  {2'500'000'000, Waveform::constant(true)}}},
        Accepted{"pulse:1M,width=5ns", {{0, Waveform::square(hz(1'000'000), kTurn / 200)}}},
        Accepted{"pulse:1M, width=250ns, phase=90", {{0, Waveform::square(hz(1'000'000), kTurn / 4, kTurn / 4)}}},
        Accepted{"square:1k,jitter=2ns,seed=7",
                 {{0, Waveform::square(hz(1000)).with({.jitter_rms = 2000, .seed = 7})}}},
        Accepted{"square:1k,glitch=50ns",
                 {{0, Waveform::square(hz(1000)).with({.glitch_width = 50'000, .glitch_phase = kTurn / 4 * 3})}}},
        Accepted{"pulse:1k,width=100us,glitch=1us@180,every=4",
                 {{0, Waveform::square(hz(1000), kTurn / 10)
                          .with({.glitch_width = 1'000'000, .glitch_phase = kTurn / 2, .glitch_every = 4})}}},
        Accepted{"10ns=const:1;10001ps=const:0",
                 {{0, Waveform::constant(false)},
                  {10'000, Waveform::constant(true)},
                  {10'001, Waveform::constant(false)}}}));

// A description that must fail, paired with the exact text of the exception. The message quotes
// the input first, so changing one string means changing the other.
struct Rejected {
  const char* text;
  const char* message;  // the whole line
};

void PrintTo(const Rejected& c, std::ostream* os) { *os << printable(c.text); }

// A fixture of its own is needed because a parameterised fixture is bound to one parameter type.
class SignalParseError : public ::testing::TestWithParam<Rejected> {};

TEST_P(SignalParseError, RejectsWithOneClearLine) {
  const Rejected& c = GetParam();
  // The comparison covers the complete message, so rewording an error in the parser means updating
  // its rows here.
  EXPECT_EQ(error_of(c.text), c.message);
}

// Several rows sit right at a limit. 100000000.001 Hz is one millihertz too high, and a 1 us pulse
// at 1 MHz equals its period, where it must be shorter. Six times 100 ns of jitter is 600 ns, more
// than the 500 ns half period at 1 MHz. A 300 us glitch starting at 270 degrees of a 1 ms period
// would run from 750 us to 1050 us, past the next rising edge. In "0x10" the number ends after the
// 0, which leaves "x10" to be refused as a unit.
INSTANTIATE_TEST_SUITE_P(
    SignalParseTest, SignalParseError,
    ::testing::Values(
        Rejected{"", "bad signal \"\": the description is empty"},
        Rejected{"saw:1k",
                 "bad signal \"saw:1k\": unknown waveform \"saw\" (expected const:LEVEL, square:FREQ or "
                 "pulse:FREQ,width=TIME)"},
        Rejected{"square", "bad signal \"square\": waveform \"square\" needs a value after \":\""},
        Rejected{"const:2", "bad signal \"const:2\": constant level \"2\" is not 0, 1, low or high"},
        Rejected{"square:200M", "bad signal \"square:200M\": frequency \"200M\" is out of range 0 to 100 MHz"},
        Rejected{"square:100000000.001",
                 "bad signal \"square:100000000.001\": frequency \"100000000.001\" is out of range 0 to 100 MHz"},
        Rejected{"square:-5", "bad signal \"square:-5\": frequency \"-5\" is negative"},
        Rejected{"square:abc", "bad signal \"square:abc\": frequency \"abc\" is not a number"},
        Rejected{"square:5G", "bad signal \"square:5G\": frequency \"5G\" has an unknown unit (use Hz, k or M)"},
        Rejected{"square:0.0001",
                 "bad signal \"square:0.0001\": frequency \"0.0001\" is not a whole number of millihertz"},
        Rejected{"square:1k,duty=1", "bad signal \"square:1k,duty=1\": duty \"1\" must lie strictly between 0 and 1"},
        Rejected{"square:1k,duty=0", "bad signal \"square:1k,duty=0\": duty \"0\" must lie strictly between 0 and 1"},
        Rejected{"square:1k,duty=100%",
                 "bad signal \"square:1k,duty=100%\": duty \"100%\" must lie strictly between 0 and 1"},
        Rejected{"square:1k,phase=90rad",
                 "bad signal \"square:1k,phase=90rad\": phase \"90rad\" has an unknown unit (use deg or turn)"},
        Rejected{"square:1k,dutty=0.5",
                 "bad signal \"square:1k,dutty=0.5\": unknown option \"dutty\" (expected duty, width, phase, jitter, "
                 "seed, glitch or every)"},
        Rejected{"square:1k,duty",
                 "bad signal \"square:1k,duty\": option \"duty\" needs a value (duty=, width=, phase=, jitter=, seed=, "
                 "glitch= or every=)"},
        Rejected{"0=const:1", "bad signal \"0=const:1\": time \"0\" needs a unit (s, ms, us, ns or ps)"},
        Rejected{"0s=const:1;3h=const:0",
                 "bad signal \"0s=const:1;3h=const:0\": time \"3h\" has an unknown unit (use s, ms, us, ns or ps)"},
        Rejected{"0s=const:1;0.5ps=const:0",
                 "bad signal \"0s=const:1;0.5ps=const:0\": time \"0.5ps\" is not a whole number of picoseconds"},
        Rejected{"3s=const:1;2s=const:0",
                 "bad signal \"3s=const:1;2s=const:0\": segment time \"2s\" does not come after 3 s"},
        Rejected{"0s=const:1;const:0",
                 "bad signal \"0s=const:1;const:0\": segment \"const:0\" needs a start time (\"TIME=waveform\")"},
        Rejected{"pulse:1M", "bad signal \"pulse:1M\": a pulse needs width=TIME"},
        Rejected{"pulse:1M,width=1us",
                 "bad signal \"pulse:1M,width=1us\": width 1 us must be shorter than the period of 1000000 Hz"},
        Rejected{"pulse:1M,width=5ns,duty=0.1",
                 "bad signal \"pulse:1M,width=5ns,duty=0.1\": duty and width exclude each other"},
        Rejected{"square:1k,width=5ns",
                 "bad signal \"square:1k,width=5ns\": width= is for pulse:FREQ,width=TIME; a square wave takes duty="},
        Rejected{"square:1k,duty=0.2,duty=0.3", "bad signal \"square:1k,duty=0.2,duty=0.3\": option \"duty\" is given twice"},
        Rejected{"pulse:1k,width=1us,glitch=5ns,every=2,every=3",
                 "bad signal \"pulse:1k,width=1us,glitch=5ns,every=2,every=3\": option \"every\" is given twice"},
        // A line break pasted into the text is shown, not broken: the message stays one line.
        Rejected{"square:1k\n,duty=2", "bad signal \"square:1k\\x0a,duty=2\": duty \"2\" must lie strictly between 0 and 1"},
        Rejected{"square:0x10", "bad signal \"square:0x10\": frequency \"0x10\" has an unknown unit (use Hz, k or M)"},
        Rejected{"square:1k,every=3", "bad signal \"square:1k,every=3\": every= needs a glitch="},
        Rejected{"square:1k,seed=3", "bad signal \"square:1k,seed=3\": seed= needs a jitter="},
        Rejected{"square:1k,glitch=5ns,every=0",
                 "bad signal \"square:1k,glitch=5ns,every=0\": every \"0\" must be at least 1"},
        Rejected{"square:1k,glitch=5ns@90",
                 "bad signal \"square:1k,glitch=5ns@90\": the glitch at 90\u00B0 "
                 "is not in the low phase (180\u00B0 to 360\u00B0)"},
        Rejected{"square:1k,glitch=300us@270",
                 "bad signal \"square:1k,glitch=300us@270\": the glitch does not fit in "
                 "the low phase, clear of the edges around it"},
        Rejected{"square:1M,jitter=100ns,seed=1",
                 "bad signal \"square:1M,jitter=100ns,seed=1\": a jitter of 6 sigma = "
                 "600 ns would reorder edges: it must stay inside every phase"},
        Rejected{"square:1k,seed=x1,jitter=1ns",
                 "bad signal \"square:1k,seed=x1,jitter=1ns\": seed \"x1\" is not a number"},
        Rejected{"0s=const:1;;1s=const:0",
                 "bad signal \"0s=const:1;;1s=const:0\": the schedule has an empty segment"}));

// Expected results are in millihertz, so "0.5" is 500 and fractions of a hertz stay exact
// integers.
struct FrequencyCase {
  const char* text;
  MilliHz mhz;
};

// Calls parse_frequency directly, without a waveform around it. It takes the same units and upper
// limit as the frequency in a signal description.
TEST(SignalParseTest, FrequencyOption) {
  const FrequencyCase cases[] = {{"12345678", hz(12'345'678)}, {"0", 0},           {"12.5k", hz(12'500)},
                                 {"21M", hz(21'000'000)},      {"1kHz", hz(1000)}, {"0.5", 500},
                                 {"100M", hz(100'000'000)}};
  for (const auto& c : cases) EXPECT_EQ(parse_frequency(c.text), c.mhz) << c.text;
  // Written as try and catch because the wording is checked too, which EXPECT_THROW cannot do.
  // Unlike the signal errors, this message has no "bad signal" prefix, since there is no
  // surrounding description to quote.
  try {
    parse_frequency("101M");
    // Records a failure without leaving the test, so the checks below still run.
    ADD_FAILURE() << "101M accepted";
  } catch (const std::invalid_argument& e) {
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(e.what(), "frequency \"101M\" is out of range 0 to 100 MHz");
  }
  EXPECT_THROW(parse_frequency("12x"), std::invalid_argument);
  EXPECT_THROW(parse_frequency(""), std::invalid_argument);
}

// Without a seed, jitter takes one drawn for the run and shows it, so the run can be repeated.
TEST(SignalParseTest, JitterWithoutASeedShowsTheSeedItDrew) {
  SignalGenerator g = parse_signal("square:1k,jitter=1ns");
  // A description without start times gives a single segment at time 0, so index 0 holds the wave
  // with the drawn seed.
  std::uint64_t seed = g.segments()[0].wave.faults.seed;
  // The seed has to appear in full decimal form, because that text is what a user copies to repeat
  // the run.
  EXPECT_NE(g.describe().find("jitter 1 ns RMS (seed " + std::to_string(seed) + ")"), std::string::npos)
      << g.describe();
  // Feeds the seed back as an option. Equal segments show that the drawn value survives the trip
  // through text and that giving it explicitly changes nothing else in the wave.
  SignalGenerator again = parse_signal("square:1k,jitter=1ns,seed=" + std::to_string(seed));
  EXPECT_EQ(again.segments(), g.segments());
}

// A parsed description behaves as the wave it names.
TEST(SignalParseTest, ParsedScheduleCountsEdges) {
  SignalGenerator g = parse_signal("0s=square:1k;3s=square:2k;5s=const:0");
  // The edge at time 0 is not counted. The 1 kHz part gives edges at 1 ms to 2999 ms, which is
  // 2999. The 2 kHz part starts high at 3 s after a low phase, so that switch counts, and its 2 s
  // hold 4000 edges. The constant low from 5 s on adds none: 2999 + 4000 = 6999.
  EXPECT_EQ(g.rising_edges(0, 10 * kPsPerSecond), 6999u);
  // Segments are joined in time order, each with its start time. A schedule of one segment
  // starting at 0 is described without a time, as the cases of the next test show.
  EXPECT_EQ(g.describe(), "0 s: square 1000 Hz, duty 0.5; 3 s: square 2000 Hz, duty 0.5; 5 s: constant low");
}

// What the board says its input is: plain words, a phase in degrees within one turn.
TEST(SignalParseTest, DescriptionsArePlain) {
  // The duty is stated even when the input leaves it at the default 0.5, while a zero phase is
  // left out. Phases are reduced before printing: 400 becomes 40, -90 becomes 270 and 0.25turn
  // becomes 90, while the fraction in 22.5 is kept.
  const struct {
    const char* given;
    const char* said;
  } cases[] = {{"const:0", "constant low"},
               {"const:1", "constant high"},
               {"square:1k", "square 1000 Hz, duty 0.5"},
               {"square:1k,phase=40", "square 1000 Hz, duty 0.5, phase 40\u00B0"},
               {"square:1k,phase=400", "square 1000 Hz, duty 0.5, phase 40\u00B0"},
               {"square:12.5k,duty=0.25,phase=22.5", "square 12500 Hz, duty 0.25, phase 22.5\u00B0"},
               {"square:1k,phase=-90", "square 1000 Hz, duty 0.5, phase 270\u00B0"},
               {"square:1k,phase=0.25turn", "square 1000 Hz, duty 0.5, phase 90\u00B0"}};
  for (const auto& c : cases) EXPECT_EQ(parse_signal(c.given).describe(), c.said) << c.given;
}
