// A scenario against a plain run of the same device time: the timetable of steps must cost no
// more than the run itself (the board runs from one step time to the next with its fast-forward
// on). Prints the wall time of each, the best of three, and their ratio.
// Run: build/bench/scenario_bench [seconds-of-device-time]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board/board.hpp"
#include "sim/scenario/report.hpp"
#include "sim/scenario/run.hpp"

using namespace gcsim;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Steps of every kind that watches the run, spread over it.
std::string scenario_text(unsigned seconds) {
  std::string t = "seconds: " + std::to_string(seconds) + "\nsteps:\n";
  t += "  - expect-lcd: {row: 1, text: \"Frequency[Hz]:\", by: 0.5s}\n";
  t += "  - expect-value: {value: 1000, by: 2.5s}\n";
  t += "  - expect-value: {value: 1000, until: " + std::to_string(seconds) + "s}\n";
  t += "  - expect-gate: {length: 1s, period: 1.1s, tolerance: 1us, from: 1s, until: " + std::to_string(seconds) +
       "s}\n";
  t += "  - expect-pin: {pin: PA15, rising: 1000, from: 3s, until: 4s}\n";
  // A quarter of the way into every other gate (gates open about 1.23 s + k 1.1 s).
  for (unsigned k = 2; 1500 + 1100 * k < seconds * 1000; k += 2)
    t += "  - expect-pin: {pin: PB1, level: low, at: " + std::to_string(1500 + 1100 * k) + "ms}\n";
  t += "  - expect-no: [violations, faults]\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 60;
  scenario::ReadOptions ro;
  ro.default_image = GATECOUNT_ELF;
  const scenario::Scenario sc = scenario::parse_scenario("bench.yaml", scenario_text(seconds), ro);
  double plain = 1e9, steps = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double t0 = now_s();
    Board b;
    b.load(*sc.image);
    b.run_until(static_cast<Picos>(seconds) * kPsPerSecond);
    plain = std::min(plain, now_s() - t0);
    const double t1 = now_s();
    const scenario::ScenarioResult r = scenario::run_scenario(sc);
    steps = std::min(steps, now_s() - t1);
    if (!r.passed()) {
      std::fputs(scenario::report_text(r).c_str(), stdout);
      return 1;
    }
  }
  std::printf("  %u s of device time: plain run %.3f s, scenario of %zu steps %.3f s (x%.2f), best of 3\n", seconds,
              plain, sc.steps.size(), steps, steps / plain);
  return 0;
}
