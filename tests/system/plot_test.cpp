// The real image's run as a plot and its end screen as a picture: what the lanes show is what the
// board saw (interrupt entries, the values on the display), read back from the SVG with expat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/cli/run_recorder.hpp"
#include "sim/trace/lcd_picture.hpp"
#include "tests/sim/trace/xml_tree.hpp"
#include "tests/system/firmware_board.hpp"

using namespace gcsim;
using namespace gcsim::test;

namespace {

struct PlotCase {
  const char* name;
  const char* signal;
  Picos seconds;
  std::size_t interrupts;
};

void PrintTo(const PlotCase& c, std::ostream* os) { *os << c.name; }

class PlotOfARun : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PlotOfARun, TicksEveryGateEndAndLabelsEveryValueShown) {
  const PlotCase& c = GetParam();
  auto b = firmware_board(parse_signal(c.signal));
  RunRecorder rec(*b);
  b->run_until(c.seconds);
  b->close_outputs();
  auto doc = test::parse_xml(run_plot_svg(rec.record()));
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  for (const char* lane : {"gate", "input", "interrupts", "display", "diagnostics"})
    EXPECT_NE(doc.root->by_id(std::string("lane-") + lane), nullptr) << lane;
  EXPECT_EQ(doc.root->by_id("lane-interrupts")->all("line", "irq").size(), c.interrupts);
  std::vector<std::string> want, labels;
  for (const DisplayedValue& v : b->values())
    if (want.empty() || want.back() != v.value.text()) want.push_back(v.value.text());
  for (const auto* t : doc.root->by_id("lane-display")->all("text", "value")) labels.push_back(t->text);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(labels, want) << screen(*b);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PlotOfARun,
                         ::testing::Values(PlotCase{"make_run_input", "square:1k", 6 * kSecond, 4},
                                           PlotCase{"a_step_in_frequency", "0s=square:1k;3.5s=square:2.5k", 8 * kSecond,
                                                    6}),
                         [](const auto& i) { return std::string(i.param.name); });

// An hour of device time (or as many gates of a shorter one): thousands of gates, drawn as
// summaries that still count every interrupt, in a file under RunPlot::kMaxBytes.
TEST(PlotOfAnHour, CountsEveryInterruptInAFileUnderTheBound) {
  auto b = firmware_board(square(1000));
  b->record_accesses(false);
  RunRecorder rec(*b);
  // An hour, or 3 272 gates (the hour's at 1.1 s) of a shorter gate: the cost is per gate end.
  const Picos end = std::min<Picos>(3600 * kSecond, reference_start() + gate_end(3271) + kShown);
  b->run_until(end);
  b->close_outputs();
  const RunRecord r = rec.record();
  const std::string svg = run_plot_svg(r);
  EXPECT_LT(svg.size(), RunPlot::kMaxBytes);
  auto doc = test::parse_xml(svg);
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  std::size_t counted = 0;
  for (const auto* bin : doc.root->by_id("lane-interrupts")->all("rect", "irq-bin"))
    counted += std::stoul(bin->child("title")->text);
  // One interrupt at each gate end within the run.
  const Picos first = reference_start() + gate_end(0);
  const std::size_t gate_ends = static_cast<std::size_t>((end - first) / kPeriod + 1);
  EXPECT_EQ(r.interrupts.size(), gate_ends) << "gate-end interrupts in " << Seconds{end} << ": "
                                            << times_summary(r.interrupts);
  EXPECT_EQ(counted, r.interrupts.size()) << "interrupts counted in the plot's bins";
}

TEST(ScreenOfARun, PictureShowsTheTextTheControllerHolds) {
  auto b = firmware_board(square(1000));
  b->run_until(3 * kSecond);
  LcdDots dots = lcd_dots(capture_lcd(b->lcd, b->now()));
  const std::string rows = b->lcd.row1() + b->lcd.row2();
  ASSERT_EQ(count_row(*b), design::value_row(1000)) << screen(*b);
  for (unsigned cell = 0; cell < 32; ++cell)
    EXPECT_EQ(dots[cell], lcd_rom_glyph(static_cast<std::uint8_t>(rows[cell]))) << "cell " << cell << screen(*b);
}

}  // namespace
