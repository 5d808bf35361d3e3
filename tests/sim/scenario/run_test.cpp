// Scenarios run on the real image: what passes, what must fail and how the failure reads, and
// that the timetable leaves the board's fast-forward and exact time alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim/board/board.hpp"
#include "sim/scenario/report.hpp"
#include "sim/scenario/run.hpp"
#include "tests/sim/trace/xml_tree.hpp"

using namespace gcsim;
using namespace gcsim::scenario;

namespace {

Scenario scenario(const std::string& text, const std::string& file, const std::string& image) {
  ReadOptions o;
  o.default_image = image;
  return parse_scenario(file, text, o);
}

ScenarioResult run(const std::string& text, const std::string& file = "s.yaml",
                   const std::string& image = GATECOUNT_ELF) {
  RunOptions o;
  o.picture_dir = ::testing::TempDir();
  return run_scenario(scenario(text, file, image), o);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_png(const std::string& path) { return file_bytes(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

}  // namespace

TEST(ScenarioRun, TheShortFormPassesStepByStepAtTheTimesTheBoardShowsThem) {
  const std::string shot = ::testing::TempDir() + "step.png";
  const ScenarioResult r = run(R"(name: a step from 1 kHz to 2 kHz
signal: square:1k
seconds: 8
steps:
  - expect-lcd: {row: 1, text: "Frequency[Hz]:", by: 0.5s}
  - expect-value: {value: 1000, by: 2.5s}
  - expect-pin: {pin: PB1, level: low, at: 1.5s}
  - set-signal: {at: 3s, signal: "square:2k"}
  - expect-value: {value: 2000, by: 5.5s}
  - screenshot: {at: 6s, file: ")" +
                               shot + R"("}
  - expect-no: [violations, faults]
)");
  const std::string text = report_text(r);
  ASSERT_TRUE(r.passed()) << text;
  ASSERT_EQ(r.steps.size(), 7u) << text;
  // The caption comes after the display's power-on wait, the first count a gate and a period
  // after the timers start, the new input's count two gates after the change.
  EXPECT_GT(r.steps[0].time, 50 * kPsPerMs) << text;
  EXPECT_LT(r.steps[0].time, 300 * kPsPerMs) << text;
  EXPECT_GT(r.steps[1].time, 2100 * kPsPerMs) << text;
  EXPECT_LT(r.steps[4].time, 4700 * kPsPerMs) << text;
  EXPECT_GT(r.steps[4].time, 4200 * kPsPerMs) << text;
  EXPECT_EQ(r.steps[5].time, 6 * kPsPerSecond);
  // The run ends at the first instruction boundary at or after its end.
  EXPECT_GE(r.device_time, 8 * kPsPerSecond);
  EXPECT_LT(r.device_time, 8 * kPsPerSecond + kPsPerUs);
  EXPECT_TRUE(is_png(shot));
}

TEST(ScenarioRun, AWrongExpectationFailsNamingTheStepTheTimeAndBothValues) {
  const struct {
    const char* what;
    const char* steps;             // one failing step, the last
    std::uint64_t from_ms, to_ms;  // when it fails (the image's times move with the timing model)
    const char* expected;
    const char* shown;
  } cases[] = {
      {"wrong text", "  - expect-lcd: {row: 1, text: \"Frequency[kHz]:\", by: 0.5s}", 500, 500, "\"Frequency[kHz]:\"",
       "\" Frequency[Hz]: \""},
      {"too early by", "  - expect-value: {value: 1000, by: 2s}", 2000, 2000, "expect-value 1000 by 2 s",
       "no number shown"},
      {"a pin level not met", "  - expect-pin: {pin: PB1, level: high, at: 1.5s}", 1500, 1500, "PB1 high",
       "PB1 is low, its last edge falling at 1."},
      {"a value outside its tolerance", "  - expect-value: {value: 990, tolerance: 5, at: 3s}", 3000, 3000, "990 ± 5",
       "shown 1000"},
      {"a value that does not hold",
       "  - set-signal: {signal: square:1.5k, at: 3s}\n  - expect-value: {value: 1000, until: 4s}", 3200, 3500,
       "expect-value 1000 from 3 s until 4 s", "shown 1"},
      {"too few edges", "  - expect-pin: {pin: PB1, falling: 4, from: 1s, until: 4s}", 4000, 4000, "4 falling edges",
       "counted 3"},
      {"a gate off its time", "  - expect-gate: {opens: 1.4s, closes: 2.4s, tolerance: 1ms}", 2401, 2401,
       "opening at 1.4 s", "the nearest gate opened at 1."},
      {"a diagnostic of the kind",
       "  - set-signal: {signal: \"pulse:1.000037M,width=5ns\", at: 1s}\n  - expect-no: [warnings]", 2100, 2400,
       "expect-no warnings", "TIM2"},
      {"a processor that runs", "  - expect-exit: stuck", 4000, 4000, "expect-exit stuck", "the processor runs"},
      {"a diagnostic that never comes", "  - expect-diagnostic: [HD44780:busy]", 4000, 4000,
       "expect-diagnostic HD44780:busy", "none reported of HD44780:busy; the run reported nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScenarioResult r =
        run(std::string("seconds: 4\nsteps:\n  - expect-no: [faults]\n") + c.steps + "\n", "wrong.yaml");
    const std::string text = report_text(r);
    ASSERT_EQ(r.failures(), 1u) << text;
    const StepResult& s = r.steps.back();
    ASSERT_FALSE(s.ok) << text;
    // One line names the step, its time, what was expected and what the board showed.
    const std::string head = "FAILED  step " + std::to_string(s.number) + "  ";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_GE(s.time, c.from_ms * kPsPerMs) << line;
    EXPECT_LE(s.time, c.to_ms * kPsPerMs) << line;
    EXPECT_EQ(line.find(seconds_text(s.time)), 2 + 11 - seconds_text(s.time).size()) << line;
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_LT(line.size(), 400u) << line;
    // And a picture of the display at the failure, beside the report.
    EXPECT_EQ(s.picture, ::testing::TempDir() + "wrong-step" + std::to_string(s.number) + ".png") << line;
    EXPECT_TRUE(is_png(s.picture)) << s.picture;
  }
}

// The auto image reads 440 Hz as "440.0000": an expected reading with its decimal point, or the
// same number as a count, or within a tolerance in its units or in ppm; a reading off by a digit
// fails naming both.
TEST(ScenarioRun, ADecimalReadingIsExpectedAsTheNumberItIs) {
  const std::string head = "signal: square:440\nseconds: 6\nsteps:\n";
  const ScenarioResult good = run(head + R"(  - expect-value: {value: 440.0000, by: 4s}
  - expect-value: {value: 440, at: 4.5s}
  - expect-value: {value: 440.0003, tolerance: 0.0005, at: 5s}
  - expect-value: {value: 440.001, tolerance: 3ppm, until: 6s}
)",
                                  "auto.yaml", GATECOUNT_AUTO_ELF);
  ASSERT_TRUE(good.passed()) << report_text(good);
  const struct {
    const char* step;
    const char* line;  // part of the failure's line
  } wrong[] = {
      {"  - expect-value: {value: 440.0001, at: 5s}", "expect-value 440.0001 at 5 s: shown 440.0000; the display shows"},
      {"  - expect-value: {value: 440.0010, tolerance: 0.0005, at: 5s}", "expect-value 440.0010 ± 0.0005 at 5 s: shown 440.0000"},
      {"  - expect-value: {value: 440.001, tolerance: 2ppm, at: 5s}", "expect-value 440.001 ± 2ppm at 5 s: shown 440.0000"},
  };
  for (const auto& w : wrong) {
    const ScenarioResult r = run(head + w.step + "\n", "auto-wrong.yaml", GATECOUNT_AUTO_ELF);
    const std::string text = report_text(r);
    ASSERT_EQ(r.failures(), 1u) << text;
    EXPECT_NE(text.find(w.line), std::string::npos) << text.substr(0, 600);
  }
}

TEST(ScenarioRun, AnInputChangeTakesEffectAtTheSamePicosecondAsAScheduleOnTheCommandLine) {
  // The same input as a schedule from the start, on a board run straight through.
  BoardConfig cfg;
  cfg.signal = parse_signal("0s=square:1k;3s=square:2k");
  Board b(cfg);
  b.load(GATECOUNT_ELF);
  b.run_until(6 * kPsPerSecond);
  b.close_outputs();
  const std::vector<DisplayedValue>& v = b.values();
  ASSERT_GE(v.size(), 3u);
  // values: 1000, the gate that saw the change, 2000.
  const DisplayedValue mixed = v[1], after = v[2];
  ASSERT_EQ(after.value, 2000);
  const ScenarioResult r =
      run("seconds: 6\nsteps:\n  - set-signal: {at: 3s, signal: square:2k}\n"
          "  - expect-value: {value: " +
          mixed.value.text() +
          ", by: 3.5s}\n"
          "  - expect-value: {value: 2000, by: 5s}\n");
  const std::string text = report_text(r);
  ASSERT_TRUE(r.passed()) << text;
  EXPECT_EQ(r.steps[1].time, mixed.time) << text;
  EXPECT_EQ(r.steps[2].time, after.time) << text;
}

TEST(ScenarioRun, StepsLeaveTheFastForwardOnAsInAPlainRun) {
  const ScenarioResult r = run(R"(seconds: 10
steps:
  - expect-value: {value: 1000, by: 2.5s}
  - expect-pin: {pin: PB1, level: low, at: 3s}
  - expect-pin: {pin: PB1, falling: 8, from: 1s, until: 9.5s}
  - expect-gate: {length: 1s, period: 1.1s, tolerance: 1us, from: 1s, until: 10s}
  - expect-value: {value: 1000, until: 10s}
  - screenshot: {at: 7s, file: ")" +
                               ::testing::TempDir() + R"(ff.png"}
  - expect-no: [violations, faults]
)");
  ASSERT_TRUE(r.passed()) << report_text(r);
  // The plain run only once the scenario passed: an image that storms would run it to its end.
  Board b;
  b.load(GATECOUNT_ELF);
  b.run_until(10 * kPsPerSecond);
  const CpuStats& plain = b.cpu.stats();
  EXPECT_EQ(r.stats.instructions, plain.instructions);
  EXPECT_GE(static_cast<double>(r.stats.fast_forwarded), 0.99 * static_cast<double>(plain.fast_forwarded))
      << "a scenario jumped over " << r.stats.fast_forwarded << " ps, a plain run " << plain.fast_forwarded;
  EXPECT_GT(plain.fast_forwarded, 5 * kPsPerSecond);
}

TEST(ScenarioRun, AProcessorThatGetsStuckFailsTheScenarioUnlessAStepExpectsIt) {
  const char* kNoCrystal = "crystal: false\nseconds: 1\nsteps:\n  - expect-lcd: {row: 1, text: \"\", until: 1s}\n";
  const ScenarioResult unasked = run(kNoCrystal);
  ASSERT_EQ(unasked.failures(), 1u) << report_text(unasked);
  EXPECT_NE(unasked.steps.back().detail.find("stuck"), std::string::npos) << report_text(unasked);
  EXPECT_NE(unasked.steps.back().detail.find("HSERDY"), std::string::npos) << report_text(unasked);
  const ScenarioResult asked = run(std::string(kNoCrystal) + "  - expect-exit: stuck\n");
  EXPECT_TRUE(asked.passed()) << report_text(asked);
}

TEST(ScenarioRun, ACrystalChangeMovesTheCountFromTheNextGate) {
  const ScenarioResult r = run(R"(signal: square:10M
seconds: 6
steps:
  - expect-value: {value: 10000000, tolerance: 1, by: 2.3s}
  - set-ppm: {ppm: 100, at: 2.5s}
  - expect-value: {value: 9999000, tolerance: 1, by: 4.5s}
  - expect-value: {value: 9999000, tolerance: 1, until: 6s}
)");
  EXPECT_TRUE(r.passed()) << report_text(r);
}

TEST(ScenarioRun, TheExpectedEndOfTheProcessorIsWhatTheBoardSays) {
  const struct {
    const char* image;
    bool fault, stuck;
  } images[] = {{GATECOUNT_ELF, false, false}, {FAULT_ELF, true, true}, {STORM_ELF, true, true}};
  for (const auto& im : images) {
    for (const char* state : {"healthy", "stuck", "fault"}) {
      SCOPED_TRACE(std::string(im.image) + ": " + state);
      const std::string s = state;
      const bool want = s == "healthy" ? !im.fault && !im.stuck : s == "stuck" ? im.stuck : im.fault;
      const ScenarioResult r = run("seconds: 0.2\nsteps:\n  - expect-exit: " + s + "\n", "exit.yaml", im.image);
      ASSERT_EQ(r.steps.size(), 1u) << report_text(r);
      EXPECT_EQ(r.steps[0].ok, want) << report_text(r);
    }
  }
}

TEST(ScenarioRun, APlotStepDrawsTheRunUpToItsTime) {
  const std::string path = ::testing::TempDir() + "run.svg";
  const ScenarioResult r = run("seconds: 4\nsteps:\n  - plot: {file: \"" + path + "\", at: 3s}\n");
  ASSERT_TRUE(r.passed()) << report_text(r);
  const gcsim::test::Document doc = gcsim::test::parse_xml(file_bytes(path));
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  for (const char* lane : {"lane-gate", "lane-input", "lane-display"})
    EXPECT_NE(doc.root->by_id(lane), nullptr) << lane;
  // The display's lane labels the one count shown by 3 s.
  EXPECT_NE(file_bytes(path).find(">1000<"), std::string::npos);
}

TEST(ScenarioRun, AnExpectedDiagnosticIsMetWhenItsKindIsFirstReported) {
  const ScenarioResult r = run(R"(signal: "pulse:1.000037M,width=5ns"
seconds: 3
steps:
  - expect-diagnostic: [warnings, TIM2:etr-width]
  - expect-no: {kinds: [violations, faults], until: 3s}
)");
  ASSERT_TRUE(r.passed()) << report_text(r);
  // The narrow pulses are reported when TIM2 first counts them, at the end of the first gate.
  EXPECT_GT(r.steps[0].time, 2 * kPsPerSecond) << report_text(r);
  EXPECT_LT(r.steps[0].time, 2300 * kPsPerMs) << report_text(r);
}

TEST(ScenarioRun, AnInterruptStormEndsTheScenarioOnceTheBoardNamesItUnlessAStepExpectsIt) {
  const char* kLong = "seconds: 30\nsteps:\n  - expect-lcd: {row: 1, text: \"\", until: 30s}\n";
  const struct {
    const char* exit;  // an expect-exit step to add, or none
    bool ends_early, passes;
  } cases[] = {{"", true, false}, {"  - expect-exit: healthy\n", true, false}, {"  - expect-exit: stuck\n", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("with '") + c.exit + "'");
    // A storm expected runs to the end, so that case is kept short.
    const std::string text = c.ends_early ? std::string(kLong) + c.exit
                                          : std::string("seconds: 0.2\nsteps:\n  - expect-lcd: {row: 1, text: \"\", until: "
                                                        "0.2s}\n") +
                                                c.exit;
    const ScenarioResult r = run(text, "storm.yaml", STORM_ELF);
    EXPECT_EQ(r.passed(), c.passes) << report_text(r);
    if (!c.ends_early) {
      EXPECT_EQ(r.ended_early, "") << report_text(r);
      EXPECT_GE(r.device_time, from_seconds(0.2)) << report_text(r);
      continue;
    }
    EXPECT_LT(r.device_time, from_seconds(1)) << "the run went on after the storm\n" << report_text(r);
    EXPECT_NE(r.ended_early.find("interrupt storm"), std::string::npos) << report_text(r);
    ASSERT_FALSE(r.steps.empty());
    EXPECT_FALSE(r.steps[0].reached) << report_text(r);
    EXPECT_NE(r.steps[0].detail.find("CC4IF"), std::string::npos) << "the board's line\n" << report_text(r);
    // The end of the processor fails with the same line, asked for or not.
    ASSERT_EQ(r.steps.size(), 2u) << report_text(r);
    EXPECT_TRUE(r.steps[1].reached && !r.steps[1].ok) << report_text(r);
    EXPECT_NE(r.steps[1].detail.find("CC4IF"), std::string::npos) << report_text(r);
    EXPECT_NE(report_tail(r).find("ended at"), std::string::npos) << report_text(r);
  }
}
