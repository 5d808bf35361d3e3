#pragma once
// What a scenario run tells its reader: a block of text per file, one line per step in file
// order ("   2.231872 s  ok      step 2  expect-value 1000 by 2.5 s"), and the same results as
// JUnit XML for a CI server: <testsuites> with one <testsuite> per file and one <testcase> per
// step, a <failure message="..."> for each step that failed.
#include <string>
#include <vector>

#include "sim/scenario/run.hpp"

namespace gcsim::scenario {

// The lines of one scenario: a heading, its steps, and a closing line.
std::string report_text(const ScenarioResult& r);
// The same in parts, for a report printed while the run goes on.
std::string report_heading(const ScenarioResult& r);
std::string report_step(const StepResult& s);
std::string report_tail(const ScenarioResult& r);
// The closing line of several files: "scenarios: 6 passed, 1 failed (scenarios/x.yaml)".
std::string report_total(const std::vector<ScenarioResult>& results);
std::string junit_xml(const std::vector<ScenarioResult>& results);

}  // namespace gcsim::scenario
