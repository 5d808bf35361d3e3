// The run's summary as a person reads it: what each list is, and one instant written the same on
// the screen box and in the summary.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/core/text.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/summary.hpp"

using namespace gcsim;

namespace {

// One instant and the text expected for it, written out by hand rather than computed, so that the
// formatting code is not checked against itself. The name becomes part of the test's name, where
// gtest takes only letters, digits and underscores, and it must be unique in the suite.
struct Case {
  const char* name;
  Picos at;             // the instant of the first displayed value
  const char* seconds;  // how it reads
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OneInstant : public ::testing::TestWithParam<Case> {};

TEST_P(OneInstant, ReadsTheSameOnTheScreenAndInTheSummary) {
  const Case& c = GetParam();
  const std::string firmware = "fw.elf", row1 = " Frequency[Hz]: ", row2 = "        1000    ";
  // The same instant goes in three ways, as a screen, as a displayed value and as a diagnostic, so
  // that a place which rounds differently from the others shows up.
  const std::vector<LcdFrame> screens = {{c.at, row1, row2}};
  const std::vector<DisplayedValue> values = {{c.at, 1000}, {c.at + 3 * kPsPerSecond, 2000}};
  Diagnostics diag;
  diag.report({c.at, Severity::Warning, "board", "test", "a warning at the same instant"});
  const RunFacts run{.firmware = firmware,
                     .device_time = 6 * kPsPerSecond,
                     .wall_seconds = 0.5,
                     .instructions = 100,
                     .screens = screens,
                     .values = values,
                     .display_updates = 5,
                     .count_updates = 4,
                     .diag = diag,
                     .row1 = row1,
                     .row2 = row2,
                     .shown_value = 2000,
                     .stuck = std::nullopt};
  const std::string box = render_lcd_box(row1, row2, c.at), summary = summary_text(run);
  // Compares the whole first line of the box, up to the line break, so nothing may follow the time
  // there.
  EXPECT_EQ(box.substr(0, box.find('\n')), std::string("t = ") + c.seconds);
  // The second value is searched only as far as "2000 at ", since its own time, three seconds
  // later, is not the subject here.
  EXPECT_NE(summary.find(std::string("1000 at ") + c.seconds + ", 2000 at "), std::string::npos) << summary;
  EXPECT_NE(summary.find(std::string("    ") + c.seconds + "  board: a warning"), std::string::npos) << summary;
  EXPECT_EQ(seconds_text(c.at), c.seconds);
}

// The last digit shown is a microsecond, which is 1'000'000 ps. With 500'000 ps left over the time
// rounds up to 3.260047 s, and one picosecond less rounds down to 3.260046 s. In the last case
// 1.9999996 s has to carry through all six decimals into the seconds, giving 2.000000 s and not
// 1.1000000 s or the like.
INSTANTIATE_TEST_SUITE_P(Rounding, OneInstant,
                         ::testing::Values(Case{"HalfAMicrosecondRoundsUp", 3'260'046'500'000, "3.260047 s"},
                                           Case{"JustBelowHalfRoundsDown", 3'260'046'499'999, "3.260046 s"},
                                           Case{"ExactMicrosecond", 2'100'000'000'000, "2.100000 s"},
                                           Case{"UpIntoTheNextSecond", 1'999'999'600'000, "2.000000 s"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A run of six seconds with nothing in it but what a test puts there.
struct EmptyRun {
  // Both rows are 16 blanks, the full width of the display, so no number stands in the value field
  // until a test writes one.
  std::string firmware = "fw.elf", row1 = std::string(16, ' '), row2 = std::string(16, ' ');
  std::vector<LcdFrame> screens;
  std::vector<DisplayedValue> values;
  Diagnostics diag;
  std::size_t updates = 0, counts = 0;
  // Tests fill the members first and then call this; what only a few of them need, such as
  // value_lost or input_seed, they set on the RunFacts they get back. The value field is row 2,
  // starting at column 4 and 8 wide, which the summary writes as "columns 4-11".
  RunFacts facts() const {
    return RunFacts{.firmware = firmware,
                    .device_time = 6 * kPsPerSecond,
                    .wall_seconds = 1,
                    .instructions = 1,
                    .screens = screens,
                    .values = values,
                    .display_updates = updates,
                    .count_updates = counts,
                    .diag = diag,
                    .row1 = row1,
                    .row2 = row2,
                    .shown_value = std::nullopt,
                    .stuck = std::nullopt,
                    .value_field = {2, 4, 8}};
  }
};

TEST(Summary, SaysWhatItsListsAre) {
  EmptyRun one;
  one.values = {{2 * kPsPerSecond, 1000}};
  // Five updates but a single entry in the list: updates count every rewrite, while the list holds
  // changes of the value, so the two lines need not agree.
  one.updates = 5, one.counts = 4;
  const std::string four = summary_text(one.facts());
  // The line breaks at both ends pin the whole line, its indentation included.
  EXPECT_NE(four.find("\n  display updates   5, 4 of them showing a count\n"), std::string::npos) << four;
  EXPECT_NE(four.find("\n  displayed values  (each change) 1000 at 2.000000 s\n"), std::string::npos) << four;
  const std::string blank = summary_text(EmptyRun{}.facts());
  // The break straight after the 0 shows that the part about counts is dropped when there were no
  // updates.
  EXPECT_NE(blank.find("\n  display updates   0\n"), std::string::npos) << blank;
  EXPECT_NE(blank.find("\n  displayed values  (each change) none in row 2 columns 4-11\n"), std::string::npos)
      << "where the board looked for a number" << blank;
  EXPECT_EQ(four.find("value field"), std::string::npos) << "nothing to say while the field shows numbers" << four;
}

TEST(Summary, SaysOnceWhenTheValueFieldStopsShowingANumber) {
  EmptyRun r;
  // The field in columns 4 to 11 now reads "ERR" and blanks, which is no number, while the value
  // list still holds the 1000 shown before.
  r.row2 = "    ERR         ";
  r.values = {{2'231'872'000'000, 1000}};
  RunFacts run = r.facts();
  // Set by hand, since no screen log runs here; the summary only has to report the instant it is
  // given.
  run.value_lost = 3'331'872'000'000;
  const std::string said = summary_text(run);
  const std::string line = "\n  value field       row 2 columns 4-11 no longer show a number after 3.331872 s\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  // Looks again from one past the first match. Had there been no match, npos + 1 would wrap to 0
  // and this check would pass, so it counts only together with the one above.
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << "said once" << said;
  EXPECT_NE(said.find("(each change) 1000 at 2.231872 s\n"), std::string::npos) << said;
}

// The auto image's readings keep their decimal point and every digit, in the summary as in the
// JSON, where they stay numbers; a count reads as it always did.
TEST(Summary, WritesDecimalReadingsAsTheDisplayShowsThem) {
  EmptyRun r;
  // 440.0000 is listed twice in a row, at 2 s and 3 s. The summary names changes only, so the
  // expected text goes from 2 s straight to 4 s and has four values for five entries.
  r.values = {{1 * kPsPerSecond, Reading{500'000, 6}},
              {2 * kPsPerSecond, Reading{4'400'000, 4}},
              {3 * kPsPerSecond, Reading{4'400'000, 4}},
              {4 * kPsPerSecond, 30'000'000},
              {5 * kPsPerSecond, Reading{5'000'003, 5}}};
  RunFacts run = r.facts();
  // The value on the display at the end is a field of its own, which the JSON writes as
  // shown_value; facts() leaves it empty.
  run.shown_value = Reading{5'000'003, 5};
  const std::string said = summary_text(run);
  EXPECT_NE(said.find("(each change) 0.500000 at 1.000000 s, 440.0000 at 2.000000 s, 30000000 at 4.000000 s, "
                      "50.00003 at 5.000000 s\n"),
            std::string::npos)
      << said;
  std::ostringstream o;
  write_timeline_json(o, make_timeline(run), 0);
  const std::string json = o.str();
  // The comma or brace right after the last digit proves two things at once: the number is not in
  // quotes, and zeros at its end, as in 440.0000, are neither cut nor added to.
  for (const char* member : {"\"shown_value\":50.00003,", "\"value\":0.500000}", "\"value\":440.0000}",
                             "\"value\":30000000}", "\"value\":50.00003}"})
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json.substr(0, 300);
}

// A jittered input's seed is in the summary, which --quiet prints alone.
TEST(Summary, NamesTheSeedOfAJitteredInput) {
  const EmptyRun r;
  RunFacts run = r.facts();
  // Searches for the bare word, so this also fails if a seed line appears with an empty or zero
  // value.
  EXPECT_EQ(summary_text(run).find("seed"), std::string::npos) << "no jitter, no seed";
  run.input_seed = 1234567;
  // The line must give the seed twice, as a plain number and in the seed=1234567 form that goes
  // into the signal.
  const std::string said = summary_text(run);
  EXPECT_NE(said.find("\n  input seed        1234567 (seed=1234567 in the signal repeats its jitter edge for edge)\n"),
            std::string::npos)
      << said;
}

// x in a waveform viewer looks like a fault of the input: the summary says where and why.
TEST(Summary, NamesTheStretchesTheWaveformLeavesTheInputUndrawn) {
  const EmptyRun r;
  RunFacts run = r.facts();
  EXPECT_EQ(summary_text(run).find("waveform"), std::string::npos) << "nothing to say when all was drawn";
  // Each pair is the start and end of a stretch in picoseconds. The two do not touch, so both must
  // be named, in order and on a single line; 3'010'000'000'000 ps reads as 3.010000 s.
  run.input_not_drawn = {{0, 2 * kPsPerSecond}, {3 * kPsPerSecond, 3'010'000'000'000}};
  const std::string said = summary_text(run);
  EXPECT_NE(said.find("\n  waveform          PA15 not drawn, above 100 000 edges a second (counted all the same): "
                      "0.000000 s to 2.000000 s, 3.000000 s to 3.010000 s\n"),
            std::string::npos)
      << said;
}

}  // namespace
