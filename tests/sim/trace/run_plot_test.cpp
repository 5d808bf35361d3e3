// The run plot read back as XML: its lanes, the marks in each, readable time ticks, tooltips, and a
// file that stays small however long the run was.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim/trace/run_plot.hpp"
#include "tests/sim/trace/xml_tree.hpp"

using namespace gcsim;
using gcsim::test::Element;

namespace {

// Shorthands for instants written as a count times a unit: 3 * kS is three seconds in picoseconds,
// the unit of the times in a RunRecord.
constexpr Picos kS = kPsPerSecond, kMs = kPsPerMs;

// The firmware's rhythm over `seconds`: PB1 high from 0.0557 s, low for each 1 s gate every 1.1 s
// after 1.1 s, the interrupt at each gate end, a screen 4.3 ms after it whose value moves with
// `value(k)`, and a diagnostic every `diag_every` gates.
RunRecord firmware_like(Picos seconds, std::int64_t (*value)(std::size_t), std::size_t diag_every = 0) {
  RunRecord r;
  r.end = seconds * kS;
  r.input = {{0, Waveform::square(hz(1000))}};
  const Picos start = 55'600 * kPsPerUs, period = 1'100 * kMs;
  r.gate.push_back({start, true});
  // The first screen carries no number, so the display log has one entry more than there are
  // interrupts.
  r.display.push_back({start, std::nullopt});
  for (std::size_t k = 0;; ++k) {
    Picos open = start + (k + 1) * period, close = open + 1'000 * kMs;
    if (open >= r.end) break;
    r.gate.push_back({open, false});
    // Leaving between the two edges keeps a gate that is still open at the end: its falling edge
    // is logged, but no rising edge, interrupt or value follows.
    if (close >= r.end) break;
    r.gate.push_back({close, true});
    r.interrupts.push_back(close);
    r.display.push_back({close + 4'300 * kPsPerUs, value(k)});
    // The test for zero comes first because it also guards the remainder against division by zero;
    // zero means no diagnostics at all.
    if (diag_every != 0 && k % diag_every == 0)
      r.diagnostics.push_back({close, Severity::Violation, "HD44780", "busy", "data 0x31 '1' while busy"});
  }
  return r;
}

std::int64_t steady(std::size_t) { return 1000; }
// Runs through 1000 to 1006 and starts again, so neighbouring values always differ and none can be
// merged as a repeat. The long-run test checks its labels against these bounds.
std::int64_t moving(std::size_t k) { return 1000 + static_cast<std::int64_t>(k % 7); }

// A parse error is recorded as a failure but does not stop the test, so the document returned may
// have no root. Only the first 2000 characters of the SVG go into the message.
test::Document parse(const std::string& svg) {
  auto d = test::parse_xml(svg);
  EXPECT_TRUE(d.error.empty()) << d.error << "\n" << svg.substr(0, 2000);
  return d;
}

// Finds a lane by its id, "lane-" plus the name. A missing root or lane fails the test and yields
// an empty static element, so the caller's lookups go on without a null pointer. Otherwise the
// reference points into the document, which must outlive it: keep the parsed document in a
// variable.
const Element& lane(const test::Document& d, const std::string& name) {
  static const Element none;
  const Element* e = d.root ? d.root->by_id("lane-" + name) : nullptr;
  EXPECT_NE(e, nullptr) << "no lane " << name;
  return e ? *e : none;
}

std::vector<std::string> texts(const std::vector<const Element*>& es) {
  std::vector<std::string> out;
  for (const Element* e : es) out.push_back(e->text);
  return out;
}

// The tooltip of a mark is the text of its title child; a mark without one gives an empty string,
// so a comparison fails instead of crashing.
std::string title_of(const Element* e) {
  const Element* t = e->child("title");
  return t ? t->text : std::string();
}

}  // namespace

TEST(RunPlot, HasEveryLaneWithItsTitle) {
  // No diagnostics are asked for here, so the diagnostics lane has to be present even when it has
  // nothing to mark.
  auto d = parse(run_plot_svg(firmware_like(6, steady)));
  ASSERT_TRUE(d.root);
  EXPECT_EQ(d.root->name, "svg");
  for (const char* name : {"gate", "input", "interrupts", "display", "diagnostics"}) {
    const Element& l = lane(d, name);
    EXPECT_EQ(l.attr("class"), "lane") << name;
    EXPECT_EQ(l.all("text", "lane-title").size(), 1u) << name;
  }
}

TEST(RunPlot, DrawsEachGateInterruptAndValueOfAShortRun) {
  RunRecord r = firmware_like(6, moving);
  // Put at the front to keep the log in time order. The low level from 1.7 ms to the rise at 55.6
  // ms is no gate, so it must come out as "pin-low" and not add to the gate bands.
  r.gate.insert(r.gate.begin(), {1'700 * kPsPerUs, false});  // the pin set low before the timer runs
  auto d = parse(run_plot_svg(r));
  auto idle = lane(d, "gate").all("rect", "pin-low");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(title_of(idle[0]), "PB1 low from 0.001700 s to 0.055600 s, before the timer drives it");
  auto bands = lane(d, "gate").all("rect", "gate-open");
  EXPECT_EQ(bands.size(), 5u);  // four whole gates and the one open at the end
  EXPECT_EQ(title_of(bands[0]), "PB1 low (gate open) from 1.155600 s to 2.155600 s (1.000000 s)");
  auto ticks = lane(d, "interrupts").all("line", "irq");
  ASSERT_EQ(ticks.size(), 4u);
  // The fourth gate opens at 0.0556 + 4 * 1.1 = 4.4556 s and ends one second later, at 5.4556 s.
  EXPECT_EQ(title_of(ticks[3]), "gate-end interrupt at 5.455600 s");
  std::vector<std::string> labels;
  for (const Element* e : lane(d, "display").all("text", "value")) labels.push_back(e->text);
  EXPECT_EQ(labels, (std::vector<std::string>{"1000", "1001", "1002", "1003"}));
}

TEST(RunPlot, DisplayLaneMergesRepeatsAndLeavesScreensWithoutANumberUnlabelled) {
  RunRecord r;
  r.end = 10 * kS;
  // Seven screens make three labels: the 1000 at 3 s and the 2000 at 6 s repeat what stands, the
  // two screens without a number get no label, and the 1000 at 7 s is labelled again because 2000
  // came between.
  r.display = {{1 * kS, std::nullopt}, {2 * kS, 1000}, {3 * kS, 1000}, {4 * kS, std::nullopt},
               {5 * kS, 2000},         {6 * kS, 2000}, {7 * kS, 1000}};
  auto d = parse(run_plot_svg(r));
  std::vector<std::string> labels;
  for (const Element* e : lane(d, "display").all("text", "value")) labels.push_back(e->text);
  EXPECT_EQ(labels, (std::vector<std::string>{"1000", "2000", "1000"}));
}

// Readings with a decimal point are labelled as the display wrote them and placed by their value
// among the counts: 0.5 lowest, the count 12000 highest, 440 above 50.
TEST(RunPlot, DisplayLaneDrawsDecimalReadingsWhereTheirNumbersPutThem) {
  RunRecord r;
  r.end = 10 * kS;
  // A Reading is its digits as an integer and the count of decimals: 5'000'003 with 5 decimals is
  // 50.00003. Ordered by the integers alone, the plain count 12'000 would be the lowest of all,
  // which is the mistake this data would expose.
  r.display = {{1 * kS, Reading{500'000, 6}},
               {3 * kS, Reading{5'000'003, 5}},
               {5 * kS, Reading{4'400'000, 4}},
               {7 * kS, 12'000},
               {9 * kS, Reading{4'400'000, 4}}};
  auto d = parse(run_plot_svg(r));
  std::vector<std::string> labels;
  std::vector<double> ys;
  for (const Element* e : lane(d, "display").all("text", "value")) {
    labels.push_back(e->text);
    ys.push_back(std::stod(e->attr("y")));
  }
  // Has to be an ASSERT: the height checks below index five entries.
  ASSERT_EQ(labels, (std::vector<std::string>{"0.500000", "50.00003", "440.0000", "12000", "440.0000"}));
  // In SVG y grows downwards, so the lower reading has the greater y.
  EXPECT_GT(ys[0], ys[1]) << "0.5 below 50";
  EXPECT_GT(ys[1], ys[2]) << "50 below 440";
  EXPECT_GT(ys[2], ys[3]) << "440 below 12 000";
  EXPECT_EQ(ys[2], ys[4]) << "the same reading at the same height";
  // The axis names the two extremes, highest first, in the digits of the readings themselves.
  EXPECT_EQ(texts(lane(d, "display").all("text", "axis")), (std::vector<std::string>{"12000", "0.500000"}));
}

// Past kMaxItems the lane draws each stretch's range: lowest and highest by number, not by digits
// (440.00001 has more units than 440.0003 and is the smaller).
TEST(RunPlot, DisplayLaneRangesOfDecimalReadingsAreOrderedByNumber) {
  RunRecord r;
  r.end = 1000 * kS;
  // Twice the limit forces the summarised drawing. Even seconds show 440.0003 and odd ones
  // 440.00001, so neighbouring entries always differ.
  for (std::size_t k = 0; k < 2 * RunPlot::kMaxItems; ++k)
    r.display.push_back({k * kS, k % 2 ? Reading{44'000'001, 5} : Reading{4'400'003, 4}});
  auto d = parse(run_plot_svg(r));
  std::size_t both = 0;
  for (const Element* e : lane(d, "display").all("rect", "envelope")) {
    const Element* t = e->children.empty() ? nullptr : e->children.front().get();
    ASSERT_NE(t, nullptr);
    // A search with rfind from position 0 matches only at the start of the text. The space after
    // 440.0003 makes sure that the number ends there.
    if (t->text.rfind("values 440.00001 to 440.0003 ", 0) == 0) ++both;
    EXPECT_EQ(t->text.find("440.0003 to 440.00001"), std::string::npos) << t->text;
  }
  // Only a majority is asked for, as a stretch that holds just one of the two readings has no such
  // range; the reversed order is refused in every stretch.
  EXPECT_GT(both, RunPlot::kBins / 2);
}

TEST(RunPlot, InputLaneLabelsEachSegmentWithItsUnit) {
  RunRecord r;
  r.end = 6 * kS;
  r.input = {
      {0, Waveform::square(hz(1000))}, {3 * kS, Waveform::square(hz(21'000'000))}, {5 * kS, Waveform::constant(false)}};
  auto d = parse(run_plot_svg(r));
  const Element& l = lane(d, "input");
  // Frequencies stay in whole hertz, even at 21 MHz, and a level that never changes is named in
  // words instead of as 0 Hz.
  EXPECT_EQ(texts(l.all("text", "freq")), (std::vector<std::string>{"1000 Hz", "21000000 Hz", "constant low"}));
  EXPECT_EQ(l.all("path", "step").size(), 1u);
}

TEST(RunPlot, InputLaneWithManySegmentsShowsTheRangeOfEachStretch) {
  RunRecord r;
  r.end = 400 * kS;
  // Even seconds run at 1000 Hz and odd ones at 2000 Hz. Every bin below is expected to show both,
  // so each must overlap an even and an odd second; a change to kBins or to the one-second
  // segments has to keep that true.
  for (Picos k = 0; k < 400; ++k) r.input.push_back({k * kS, Waveform::square(hz(k % 2 ? 2000 : 1000))});
  auto d = parse(run_plot_svg(r));
  const Element& l = lane(d, "input");
  EXPECT_TRUE(l.all("path", "step").empty());
  auto ranges = l.all("rect", "envelope");
  ASSERT_EQ(ranges.size(), RunPlot::kBins);
  for (const Element* e : ranges) EXPECT_EQ(title_of(e).rfind("input 1000 Hz to 2000 Hz from ", 0), 0u) << title_of(e);
}

TEST(RunPlot, DiagnosticsAreMarkedAtTheirTimesWithTheirTextAsTooltip) {
  RunRecord r;
  r.end = 6 * kS;
  // The first message holds <, > and &, which must survive the trip through the SVG and the parser
  // unchanged. The Info entry is the one of the four that gets no mark.
  r.diagnostics = {{1'723 * kPsPerUs, Severity::Warning, "HD44780", "power-on-wait", "first transfer <40 ms> & early"},
                   {2 * kS, Severity::Violation, "HD44780", "busy", "data 0x31 while busy"},
                   {3 * kS, Severity::Info, "RCC", "pll", "not drawn"},
                   {4 * kS, Severity::Fault, "CPU", "hardfault", "bus fault at 0x40008000"}};
  auto d = parse(run_plot_svg(r));
  auto marks = lane(d, "diagnostics").all("circle");
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0]->attr("class"), "warning");
  EXPECT_EQ(title_of(marks[0]), "0.001723 s warning HD44780: first transfer <40 ms> & early");
  EXPECT_EQ(marks[1]->attr("class"), "violation");
  EXPECT_EQ(marks[2]->attr("class"), "fault");
  EXPECT_EQ(title_of(marks[2]), "4.000000 s fault CPU: bus fault at 0x40008000");
}

TEST(RunPlot, LanesShowWhereTheirLogsStoppedAndCountWhatWasNotKept) {
  RunRecord r = firmware_like(6, steady);
  // Cutting at 3.5 s leaves the falling edge at 3.3556 s as the last entry, so the log stops with
  // a gate open. That is the hard case: its band must not run on into the stretch where nothing
  // was recorded.
  const Picos cut = 3'500 * kMs;
  while (r.gate.back().time > cut) r.gate.pop_back();
  r.gate_until = r.gate.back().time;
  // 250 reports that were only counted, the last of them at 5 s. With the one kept report added
  // below, the lane title must say 251, while only two marks are drawn.
  r.unkept.push_back({"HD44780", "busy", Severity::Violation, 250, 5 * kS});
  r.diagnostics.push_back({1 * kS, Severity::Violation, "HD44780", "busy", "data 0x31 while busy"});
  auto d = parse(run_plot_svg(r));
  const Element& gate = lane(d, "gate");
  auto gap = gate.all("rect", "unrecorded");
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(title_of(gap[0]), "PB1 not recorded after 3.355600 s: the log keeps its first entries only");
  const double gap_x = std::stod(gap[0]->attr("x"));
  // The right edge of each band may pass the start of the gap by no more than 0.1, which leaves
  // room for rounded coordinates.
  for (const Element* band : gate.all("rect", "gate-open"))
    EXPECT_LE(std::stod(band->attr("x")) + std::stod(band->attr("width")), gap_x + 0.1) << title_of(band);
  EXPECT_TRUE(lane(d, "interrupts").all("rect", "unrecorded").empty());
  const Element& diag = lane(d, "diagnostics");
  EXPECT_EQ(diag.all("text", "lane-title")[0]->text, "diagnostics (251)");
  auto marks = diag.all("circle");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(title_of(marks[1]), "250 more violation reports of HD44780 busy (not kept), the last at 5.000000 s");
}

struct TickCase {
  const char* name;
  Picos end;
  std::vector<std::string> labels;
};

class RunPlotTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(RunPlotTicks, AreRoundSecondsAtMostElevenOfThem) {
  // Nothing but the length is set, so the ticks must follow from it alone, with every log empty.
  RunRecord r;
  r.end = GetParam().end;
  auto d = parse(run_plot_svg(r));
  ASSERT_TRUE(d.root);
  EXPECT_EQ(texts(d.root->all("text", "tick-label")), GetParam().labels);
}

// An hour gets steps of 500 s, and its last tick is 3500 s because 3600 is no multiple of the
// step. Twenty seconds in steps of 2 s reach the most allowed, eleven; steps of 1 s would need 21.
// Below a second, all labels share the same number of decimals.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RunPlotTicks,
    ::testing::Values(
        TickCase{"six_seconds", 6 * kS, {"0 s", "1 s", "2 s", "3 s", "4 s", "5 s", "6 s"}},
        TickCase{"an_hour", 3600 * kS, {"0 s", "500 s", "1000 s", "1500 s", "2000 s", "2500 s", "3000 s", "3500 s"}},
        TickCase{"a_quarter_second", 250 * kMs, {"0.00 s", "0.05 s", "0.10 s", "0.15 s", "0.20 s", "0.25 s"}},
        TickCase{"twenty_seconds",
                 20 * kS,
                 {"0 s", "2 s", "4 s", "6 s", "8 s", "10 s", "12 s", "14 s", "16 s", "18 s", "20 s"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The length is in plain seconds, as firmware_like takes it, whereas TickCase::end is in
// picoseconds.
struct LongRun {
  const char* name;
  Picos seconds;
};

class RunPlotLong : public ::testing::TestWithParam<LongRun> {};

// Thousands of gates, interrupts, values and violations: the lanes turn into summaries that still
// add up to the whole run, and the file stays under RunPlot::kMaxBytes.
TEST_P(RunPlotLong, SummarisesEveryLaneAndStaysSmall) {
  RunRecord r = firmware_like(GetParam().seconds, moving, 1);
  // Guards the premise: with fewer interrupts than this the lane could draw each one, and the
  // checks on the summaries would test nothing. An hour gives 3271.
  ASSERT_GT(r.interrupts.size(), RunPlot::kMaxItems);
  const std::string svg = run_plot_svg(r);
  EXPECT_LT(svg.size(), RunPlot::kMaxBytes);
  auto d = parse(svg);
  EXPECT_TRUE(lane(d, "interrupts").all("line", "irq").empty());
  std::size_t counted = 0;
  // stoul reads the digits at the start of the tooltip, so an irq-bin title must begin with its
  // count; one that began with a word would throw.
  for (const Element* b : lane(d, "interrupts").all("rect", "irq-bin")) counted += std::stoul(title_of(b));
  EXPECT_EQ(counted, r.interrupts.size()) << "the bins hold every interrupt";
  auto gate = lane(d, "gate").all("rect", "gate-open");
  EXPECT_LE(gate.size(), RunPlot::kBins);
  // Away from the start, a bin holds whole periods and parts: about 1.0 / 1.1 of it open.
  EXPECT_NE(title_of(gate[gate.size() / 2]).find("PB1 low (gate open) 9"), std::string::npos)
      << title_of(gate[gate.size() / 2]);
  // The labels may be a selection, so only a minimum number and the range of moving() are checked.
  auto values = lane(d, "display").all("text", "value");
  EXPECT_GE(values.size(), 5u);
  for (const Element* v : values) EXPECT_TRUE(std::stol(v->text) >= 1000 && std::stol(v->text) <= 1006) << v->text;
  std::size_t marked = 0;
  // The sum works only if every marker leads with its count. A lone diagnostic's tooltip starts
  // with its time, and "0.001723 s" would be read as 0.
  for (const Element* m : lane(d, "diagnostics").all("circle")) marked += std::stoul(title_of(m));
  EXPECT_EQ(marked, r.diagnostics.size()) << "the markers count every violation";
}

INSTANTIATE_TEST_SUITE_P(Lengths, RunPlotLong, ::testing::Values(LongRun{"an_hour", 3600}, LongRun{"ten_hours", 36000}),
                         [](const auto& i) { return std::string(i.param.name); });
