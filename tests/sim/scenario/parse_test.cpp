// Reading scenario files: the timetable a file stands for, and a one-line error with its place in
// the file for every kind of bad file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim/scenario/scenario.hpp"

using namespace gcsim;
using namespace gcsim::scenario;

namespace {

// With load_image off, the image paths are only worked out and no ELF file has to exist, so the
// parser can be tested without a firmware build.
ReadOptions without_image() {
  ReadOptions o;
  o.default_image = "unused.elf";
  o.build_dir = "build";
  o.load_image = false;
  return o;
}

// "f.yaml" is just the name used in messages; the text comes from memory. A ScenarioError is not
// caught here, so a text that should parse but doesn't fails the test that called.
Scenario parse(const std::string& text) { return parse_scenario("f.yaml", text, without_image()); }

// The error a text gives, or "" when it parses.
std::string error_of(const std::string& text, const ReadOptions& o = without_image()) {
  // Only ScenarioError counts as a reported error. An exception of another type, say one escaping
  // from a library, passes through and fails the test.
  try {
    parse_scenario("f.yaml", text, o);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

constexpr Picos ms(std::uint64_t n) { return n * kPsPerMs; }

const char* const kIssueExample = R"(name: a step from 1 kHz to 2 kHz
signal: square:1k
seconds: 8
steps:
  - expect-lcd: {row: 1, text: "Frequency[Hz]:", by: 0.5s}
  - expect-value: {value: 1000, by: 2.5s}
  - expect-pin: {pin: PB1, level: low, at: 1.5s}
  - set-signal: {at: 3s, signal: "square:2k"}
  - expect-value: {value: 2000, by: 5.5s}
  - screenshot: {at: 6s, file: step.png}
  - expect-no: [violations, faults]
)";

}  // namespace

TEST(ScenarioFile, EachStepOfTheShortFormGetsItsWindowFromThePreviousStepsTime) {
  const Scenario sc = parse(kIssueExample);
  EXPECT_EQ(sc.name, "a step from 1 kHz to 2 kHz");
  EXPECT_EQ(sc.end, ms(8000));
  struct Expect {
    Step::Kind kind;
    Window::Kind when;
    Picos from, to;
  };
  // A by: window opens at the time of the previous timed step, or at 0 for the first. Step 2
  // therefore runs from 0.5 s to 2.5 s, and step 5 from the signal change at 3 s to 5.5 s. An at:
  // time is absolute and may fall inside the window before it, as 1.5 s does here. expect-no has
  // no time of its own and covers the run from 0 to seconds:.
  const Expect want[] = {
      {Step::Kind::ExpectLcd, Window::Kind::By, 0, ms(500)},
      {Step::Kind::ExpectValue, Window::Kind::By, ms(500), ms(2500)},
      {Step::Kind::ExpectPin, Window::Kind::At, ms(1500), ms(1500)},
      {Step::Kind::SetSignal, Window::Kind::At, ms(3000), ms(3000)},
      {Step::Kind::ExpectValue, Window::Kind::By, ms(3000), ms(5500)},
      {Step::Kind::Screenshot, Window::Kind::At, ms(6000), ms(6000)},
      {Step::Kind::ExpectNo, Window::Kind::Run, 0, ms(8000)},
  };
  // Stops on a wrong count, since the loop indexes `want` by the scenario's steps.
  ASSERT_EQ(sc.steps.size(), std::size(want));
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    SCOPED_TRACE(describe(s));
    EXPECT_EQ(s.number, static_cast<int>(i) + 1);
    EXPECT_EQ(s.place.line, static_cast<int>(i) + 5);
    EXPECT_EQ(s.kind, want[i].kind);
    EXPECT_EQ(s.window.kind, want[i].when);
    EXPECT_EQ(s.window.from, want[i].from);
    EXPECT_EQ(s.window.to, want[i].to);
  }
  EXPECT_EQ(describe(sc.steps[1]), "expect-value 1000 by 2.5 s");
  // The window is spelled out for a step that gives no time, so a report shows which span was
  // covered.
  EXPECT_EQ(describe(sc.steps[6]), "expect-no violations, faults from 0 s to 8 s");
}

TEST(ScenarioFile, RelativeTimesCountFromThePreviousTimedStepAndTheEndIsTheLatestStep) {
  // There is no seconds: header, so the end is the latest time a step names, 2.5 s. The bare 2.5
  // in the sixth step is in seconds, like the times with an s.
  const Scenario sc = parse(R"(steps:
  - expect-value: {value: 5, at: 1s}
  - expect-value: {value: 5, after: 200ms}
  - expect-value: {value: 5, within: 300ms}
  - expect-no: [warnings]
  - expect-value: {value: 5, for: 1s}
  - expect-value: {value: 5, from: 0.25s, until: 2.5}
  - screenshot: {file: end.svg}
)");
  EXPECT_EQ(sc.end, ms(2500));
  // Traced from the first step at 1 s: after 200 ms gives 1.2 s, and within 300 ms gives 1.2 to
  // 1.5 s. The untimed expect-no spans the run and does not move the reference, so for 1 s gives
  // 1.5 to 2.5 s. from: and until: are absolute, and may start before the previous step. The
  // screenshot without a time is taken at the end.
  const std::pair<Picos, Picos> want[] = {{ms(1000), ms(1000)}, {ms(1200), ms(1200)}, {ms(1200), ms(1500)},
                                          {0, ms(2500)},        {ms(1500), ms(2500)}, {ms(250), ms(2500)},
                                          {ms(2500), ms(2500)}};
  ASSERT_EQ(sc.steps.size(), std::size(want));
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    SCOPED_TRACE(describe(sc.steps[i]));
    EXPECT_EQ(sc.steps[i].window.from, want[i].first);
    EXPECT_EQ(sc.steps[i].window.to, want[i].second);
  }
  // for: is stored as the same kind of window as until:, with its end already worked out.
  EXPECT_EQ(sc.steps[4].window.kind, Window::Kind::Until);
  // The picture format follows from the file name's ending.
  EXPECT_EQ(sc.steps[6].screenshot.format, PictureFormat::Svg);
}

TEST(ScenarioFile, ATextMatchesTrimmedExactlyOrByARegularExpression) {
  const Scenario sc = parse(R"(steps:
  - expect-lcd: {row: 1, text: " Frequency[Hz]:", at: 1s}
  - expect-lcd: {row: 2, exact: "        1000", at: 1s}
  - expect-lcd: {row: 2, regex: "^ +1000 +$", at: 1s}
  - expect-lcd: {row: both, text: ["Frequency[Hz]:", ""], at: 1s}
)");
  // Both rows are the full 16 characters with their padding, as the patterns get them.
  const std::string row1 = " Frequency[Hz]: ", row2 = "        1000    ";
  // With text: the padding at the end of the row doesn't matter, but the rest must match in full:
  // one extra x is enough to fail.
  EXPECT_TRUE(sc.steps[0].lcd.texts[0].matches(row1));
  EXPECT_FALSE(sc.steps[0].lcd.texts[0].matches(" Frequency[Hz]:x"));
  // With exact: the leading spaces count. The expected text has eight, so the same number one
  // column further left is refused, though the blanks after it may be left out.
  EXPECT_TRUE(sc.steps[1].lcd.texts[0].matches(row2));
  EXPECT_FALSE(sc.steps[1].lcd.texts[0].matches("       1000     "));
  // A regular expression sees the padded row, which is why this one has to allow for spaces after
  // the number. In 10000 a fifth digit stands where the pattern wants a space.
  EXPECT_TRUE(sc.steps[2].lcd.texts[0].matches(row2));
  EXPECT_FALSE(sc.steps[2].lcd.texts[0].matches("        10000   "));
  // A list for both rows gives one text per row, in order; the empty text stands for a blank row.
  ASSERT_EQ(sc.steps[3].lcd.texts.size(), 2u);
  EXPECT_TRUE(sc.steps[3].lcd.texts[1].matches(std::string(16, ' ')));
}

// The expected value as the display writes it, a count or a reading with its decimal point, and a
// tolerance in its units or as a share of it, worked out exactly.
TEST(ScenarioFile, AToleranceIsInTheValuesUnitsOrAShareOfTheValue) {
  // A Reading is written here as its digits and the number of them after the point: 440.0000 is
  // {4'400'000, 4}. A share may need more places than the value has: 1% of 150 is 1.5, or {15, 1},
  // and 1% of 50.00003 is 0.5000003, or {5'000'003, 7}. 20 ppm of 440 is 0.0088, or {88, 4}. A
  // plain tolerance is in whole units of the value, not in its last digit, so 2 beside 0.500000
  // means 2.
  const struct {
    const char* value;
    const char* tolerance;
    Reading want, within;
  } cases[] = {
      {"1000", "3", 1000, 3},
      {"10000000", "0.1%", 10'000'000, 10'000},
      {"10000000", "5ppm", 10'000'000, 50},
      {"150", "1%", 150, {15, 1}},
      {"440.0000", "0.0005", {4'400'000, 4}, {5, 4}},
      {"440.0000", "20ppm", {4'400'000, 4}, {88, 4}},
      {"50.00003", "1%", {5'000'003, 5}, {5'000'003, 7}},
      {"0.500000", "2", {500'000, 6}, 2},
      {"-5", "0", -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " ± " + c.tolerance);
    const Scenario sc = parse(std::string("steps:\n  - expect-value: {value: ") + c.value + ", tolerance: \"" +
                              c.tolerance + "\", at: 1s}\n");
    EXPECT_EQ(sc.steps[0].value.value, c.want);
    EXPECT_EQ(sc.steps[0].value.tolerance, c.within);
  }
  // The zeros after the point survive into the description, so a report shows the value with the
  // digits the display would have.
  EXPECT_EQ(describe(parse("steps:\n  - expect-value: {value: 440.0000, tolerance: 0.0005, by: 2.5s}\n").steps[0]),
            "expect-value 440.0000 ± 0.0005 by 2.5 s");
}

TEST(ScenarioFile, ABadFileIsOneLineWithItsPlaceAndWhatIsWrong) {
  // An unknown or misplaced key is reported at the key, a bad value at the value, and something
  // the step lacks at the step's name. In "  - expect-value: {value: 1, tol: 2" the value 1 is at
  // column 27 and tol at 30. Some cases sit just past a limit: a text of 17 characters for a row
  // of 16, a value of 11 digits where 10 are allowed, and a glitch of 600 us in a 1 kHz square
  // wave, whose half period is 500 us.
  const struct {
    const char* what;
    const char* text;
    const char* place;    // "LINE:COLUMN"
    const char* message;  // part of what follows
  } cases[] = {
      {"malformed YAML", "steps:\n  - expect-lcd: {row: 1, text: \"a\", by: 1s\n", "3:1", "end of map flow not found"},
      {"a list at the top", "- expect-lcd: {}\n", "1:1", "must be a map"},
      {"an unknown header key", "name: x\nsecond: 3\nsteps: []\n", "2:1", "unknown key 'second' in the scenario"},
      {"no steps", "name: x\n", "1:1", "has no steps"},
      {"an empty list of steps", "steps: []\n", "1:8", "expected a list of steps"},
      {"an unknown step", "steps:\n  - expect-led: {at: 1s}\n", "2:5", "unknown step 'expect-led'"},
      {"two steps in one item", "steps:\n  - {expect-lcd: {}, expect-value: {}}\n", "2:5", "one step name"},
      {"an unknown step key", "steps:\n  - expect-value: {value: 1, tol: 2, at: 1s}\n", "2:30", "unknown key 'tol'"},
      {"a key given twice", "steps:\n  - expect-value: {value: 1, value: 2, at: 1s}\n", "2:30", "given twice"},
      {"an unknown pin", "steps:\n  - expect-pin: {pin: PF3, level: low, at: 1s}\n", "2:23", "unknown pin 'PF3'"},
      {"a pin past 15", "steps:\n  - expect-pin: {pin: PB16, level: low, at: 1s}\n", "2:23", "unknown pin 'PB16'"},
      {"a bad level", "steps:\n  - expect-pin: {pin: PB1, level: hi, at: 1s}\n", "2:35", "'hi' is not one of"},
      {"falling edges of the input", "steps:\n  - expect-pin: {pin: PA15, falling: 3, until: 1s}\n", "2:38",
       "count its rising: edges"},
      {"a time without a unit it knows", "steps:\n  - expect-value: {value: 1, at: 1.5x}\n", "2:34", "unknown unit"},
      {"a negative time", "steps:\n  - expect-value: {value: 1, at: -1s}\n", "2:34", "is negative"},
      {"a time that is no number", "steps:\n  - expect-value: {value: 1, at: soon}\n", "2:34", "is not a number"},
      {"no time", "steps:\n  - expect-value: {value: 1}\n", "2:5", "needs a time"},
      {"two times", "steps:\n  - expect-value: {value: 1, at: 1s, by: 2s}\n", "2:38", "give one time"},
      {"a deadline before its start",
       "steps:\n  - expect-value: {value: 1, at: 2s}\n  - expect-value: {value: 1, by: 1s}\n", "3:34",
       "comes before the window's start 2 s"},
      {"a step after the end", "seconds: 2\nsteps:\n  - expect-value: {value: 1, at: 3s}\n", "3:30",
       "after the end of the run (seconds: 2 s)"},
      {"a window for an action", "steps:\n  - set-signal: {signal: const:0, by: 1s}\n", "2:35", "takes at: or after:"},
      {"edges without a window", "steps:\n  - expect-pin: {pin: PB1, rising: 3, at: 1s}\n", "2:39", "needs a window"},
      {"a bad header signal", "signal: square:abc\nsteps:\n  - expect-value: {value: 1, at: 1s}\n", "1:9",
       "frequency \"abc\" is not a number"},
      {"a bad step signal", "steps:\n  - set-signal: {at: 1s, signal: \"sqare:1k\"}\n", "2:34", "unknown waveform"},
      {"a glitch that does not fit", "signal: square:1k,glitch=600us\nsteps:\n  - expect-value: {value: 1, at: 1s}\n",
       "1:9", "glitch"},
      {"a bad tolerance", "steps:\n  - expect-value: {value: 1, tolerance: lots, at: 1s}\n", "2:41", "tolerance"},
      {"a negative tolerance", "steps:\n  - expect-value: {value: 1, tolerance: -1, at: 1s}\n", "2:41",
       "tolerance: '-1' is not a number of counts, a percentage or ppm"},
      {"a value with two points", "steps:\n  - expect-value: {value: 1.2.3, at: 1s}\n", "2:27",
       "value: '1.2.3' is not a number of at most 10 digits with at most one decimal point (1000, 440.0000)"},
      {"a value with a point alone", "steps:\n  - expect-value: {value: \".\", at: 1s}\n", "2:27",
       "value: '.' is not a number"},
      {"a value without a whole part", "steps:\n  - expect-value: {value: .5, at: 1s}\n", "2:27",
       "value: '.5' is not a number"},
      {"a value with a plus", "steps:\n  - expect-value: {value: +5, at: 1s}\n", "2:27", "value: '+5' is not a number"},
      {"a value in letters", "steps:\n  - expect-value: {value: 4k, at: 1s}\n", "2:27", "value: '4k' is not a number"},
      {"a value of more digits than a field", "steps:\n  - expect-value: {value: 1234567.8901, at: 1s}\n", "2:27",
       "is not a number of at most 10 digits"},
      {"a bad regular expression", "steps:\n  - expect-lcd: {row: 1, regex: \"(\", at: 1s}\n", "2:33",
       "not a regular expression"},
      {"a row that is not there", "steps:\n  - expect-lcd: {row: 3, text: a, at: 1s}\n", "2:23",
       "'3' is not one of 1, 2, both"},
      {"a text longer than a row", "steps:\n  - expect-lcd: {row: 1, text: 12345678901234567, at: 1s}\n", "2:32",
       "longer than a row"},
      {"an unknown diagnostic kind", "steps:\n  - expect-no: [violatons]\n", "2:17",
       "unknown diagnostic kind 'violatons'"},
      {"a gate that closes first", "steps:\n  - expect-gate: {opens: 2s, closes: 1s}\n", "2:38",
       "closes before it opens"},
      {"a picture of another kind", "steps:\n  - screenshot: {file: a.jpg, at: 1s}\n", "2:24",
       "must end in .png or .svg"},
      {"a timing that does not exist", "timing: quick\nsteps:\n  - expect-value: {value: 1, at: 1s}\n", "1:9",
       "'quick'"},
      {"a second document", "steps:\n  - expect-no: [faults]\n---\nname: b\n", "4:1", "a second document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = error_of(c.text);
    // The place must open the message, right after the file name, whereas the explanation may
    // stand anywhere in what follows.
    EXPECT_EQ(e.rfind(std::string("f.yaml:") + c.place + ": ", 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    // Errors from the YAML and regular expression parsers have to fit on the one line too.
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
  // An empty text has no place to point to, so the message carries the file name without a line
  // and column.
  EXPECT_EQ(error_of(""), "f.yaml: the file is empty (a scenario has name:, steps: ...)");
}

TEST(ScenarioFile, AMissingFileOrImageIsNamedInOneLine) {
  try {
    // Goes through read_scenario because the file itself is missing; error_of only takes text
    // already in memory. FAIL is reached only if nothing was thrown.
    read_scenario(::testing::TempDir() + "no-such.yaml", without_image());
    FAIL() << "a missing file was read";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such.yaml: cannot read the scenario: No such file or directory"),
              std::string::npos)
        << e.what();
  }
  // Turns image loading back on, so that a path which can't be opened becomes an error of the
  // scenario.
  ReadOptions o = without_image();
  o.load_image = true;
  o.default_image = ::testing::TempDir() + "no-such.elf";
  EXPECT_NE(error_of("image: /nonexistent/fw.elf\nseconds: 1\nsteps:\n  - expect-no: [faults]\n", o)
                .find("f.yaml:1:8: image: /nonexistent/fw.elf"),
            std::string::npos);
  // The default image comes from the options and not from the text, so there is no line or column
  // to give, and the message says which image is meant.
  EXPECT_NE(error_of("steps:\n  - expect-value: {value: 1, at: 1s}\n", o).find("f.yaml: the default image: "),
            std::string::npos);
}

TEST(ScenarioFile, AnImageNamedWithoutAPathIsOneThisBuildMade) {
  // A bare name becomes a folder under build_dir with gatecount.elf inside it. seconds: stands
  // after steps: here, so the order of the header keys must not matter.
  const Scenario sc = parse("image: firmware-etr-filter\nsteps:\n  - expect-no: [faults]\nseconds: 1\n");
  EXPECT_EQ(sc.image_path, "build/firmware-etr-filter/gatecount.elf");
  // A slash makes it a path, which is kept as written and not put under the build folder.
  EXPECT_EQ(parse("image: ./my.elf\nseconds: 1\nsteps:\n  - expect-no: [faults]\n").image_path, "./my.elf");
}
