// The plot's record of a run: bounded however fast the firmware moves the gate pin, and honest
// about where it stopped keeping changes.
#include <gtest/gtest.h>

#include <string>

#include "sim/cli/run_recorder.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;

namespace {

// name becomes the end of the test's name, so it may hold only letters, digits and underscores.
struct Toggling {
  const char* name;
  Picos run;
};

class RunRecorderOfAToggledPin : public ::testing::TestWithParam<Toggling> {};

TEST_P(RunRecorderOfAToggledPin, KeepsTheFirstChangesAndSaysUpToWhenTheGateIsKnown) {
  Board b;
  b.load(std::string(GCSIM_TEST_PROGRAMS) + "/toggle_pb1.elf");
  // The recorder is made before the run starts, so that it is there for the pin's first change.
  RunRecorder rec(b);
  b.run_until(GetParam().run);
  const RunRecord r = rec.record();
  ASSERT_EQ(r.gate.size(), RunRecorder::kLimit) << "a bounded log, the same for every run length";
  // Once the log is full, the gate is known only up to its last kept change, which has to lie
  // before the end of the run.
  EXPECT_EQ(r.gate_until, r.gate.back().time);
  EXPECT_LT(r.gate_until, r.end);
  const std::string svg = run_plot_svg(r);
  EXPECT_LT(svg.size(), RunPlot::kMaxBytes);
  EXPECT_NE(svg.find("<title>PB1 not recorded after "), std::string::npos);
}

// The second run is twice as long, yet must keep the same number of changes.
INSTANTIATE_TEST_SUITE_P(Lengths, RunRecorderOfAToggledPin,
                         ::testing::Values(Toggling{"twenty_ms", 20 * kPsPerMs}, Toggling{"forty_ms", 40 * kPsPerMs}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RunRecorder, AHealthyRunIsCompleteAndTicksEachGateEnd) {
  Board b;
  b.load(GATECOUNT_ELF);
  RunRecorder rec(b);
  b.run_until(4 * kPsPerSecond);
  const RunRecord r = rec.record();
  // kNever here means that no change was dropped, so the plot must carry no note about a part not
  // recorded.
  EXPECT_EQ(r.gate_until, kNever);
  EXPECT_EQ(r.interrupts_until, kNever);
  EXPECT_EQ(r.interrupts.size(), 2u) << "gate-end interrupts in 4 s of device time: "
                                     << gcsim::test::times_summary(r.interrupts);
  EXPECT_TRUE(r.unkept.empty());
  EXPECT_EQ(run_plot_svg(r).find("not recorded"), std::string::npos);
}

}  // namespace
