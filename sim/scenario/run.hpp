#pragma once
// Runs a scenario on a board of its own and reports each step.
//
// The scenario is a timetable (scenario.hpp): the board runs with run_until from one step time to
// the next, its fast-forward untouched, so a scenario costs what a run of the same device time
// costs. Between those times the pin and diagnostic checks that wait (by) or hold (until) are
// driven by the board's own notifications (an output pin that moves, a diagnostic), not by looking
// at every instruction; display checks read the board's log of settled screens; PA15's levels
// and edges come from the signal generator in closed form. An input change (set-signal) is given to the board before it
// reaches the change's time, so it takes effect at that exact picosecond; a crystal change (set-ppm), a picture or an
// instant check happens at the first instruction boundary at or after its time.
//
// An interrupt storm or a lock-up ends the run once the board names it, as on the command line:
// simulating a starved thread mode any further shows nothing new and costs the most wall time of
// any run. The steps still open are then not reached, each with the board's line. A scenario that
// expects it (expect-exit stuck or fault) runs on to its end.
//
// A failed check keeps what the board showed at that moment (the display's two rows, the pin's
// level and last edge) and a picture of the display, written as FILE-stepN.png into
// `picture_dir`.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/cpu/cpu.hpp"
#include "sim/scenario/scenario.hpp"

namespace gcsim::scenario {

struct StepResult {
  int number = 0;
  Step::Kind kind = Step::Kind::ExpectLcd;
  Place place;
  std::string title;  // describe(step)
  bool ok = false;
  bool reached = true;      // false: the run ended (interrupted) before the step's time
  Picos time = 0;           // when it was met, failed, or acted
  std::string detail;       // for a failure: what was expected and what the board showed
  std::string picture;      // the failure's picture of the display, if written
  double wall_seconds = 0;  // wall time from the previous step's end to this one's
};

struct ScenarioResult {
  std::string file, name, image, input;
  std::vector<StepResult> steps;  // in file order; then one for a processor that failed unasked
  std::vector<std::string> lost;  // output files that could not be written, one line each
  int interrupted_by = 0;         // the signal that ended the run early, or 0
  std::string ended_early;        // why the board ended the run before its end ("the processor locked up"), or empty
  Picos device_time = 0, end = 0;
  double wall_seconds = 0;
  CpuStats stats;
  std::size_t failures() const;
  bool passed() const { return failures() == 0 && lost.empty() && interrupted_by == 0; }
};

struct RunOptions {
  std::string picture_dir = ".";                        // where failure pictures go
  std::function<int()> interrupted = [] { return 0; };  // the signal that asks the run to end, or 0
  // Called as each step is decided (in time order, not file order), for a live report.
  std::function<void(std::size_t step, const StepResult&)> on_step;
};

ScenarioResult run_scenario(const Scenario& sc, const RunOptions& opts = {});
// A result with the scenario's heading and no steps yet.
ScenarioResult heading(const Scenario& sc);

}  // namespace gcsim::scenario
