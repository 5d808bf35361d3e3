#pragma once
// A run as one SVG plot, for a person: time in seconds across, and one lane each for
//   gate        the PB1 gate output: a band wherever the gate is open (PB1 low)
//   input       the signal generator's frequency, a step line labelled with its value and unit
//   interrupts  a tick at every gate-end interrupt entry
//   display     the number the value field shows, a step line labelled with each value it showed
//               as the display wrote it (1000, 50.00003), placed by its value
//   diagnostics every warning, violation and fault at its time, its text in a <title> tooltip
// Every lane is a <g class="lane" id="lane-NAME"> with a <text class="lane-title">.
//
// Bounded output: a lane draws each item while it has at most kMaxItems of them; beyond that it
// draws kBins summaries instead (the open fraction of the gate, the number of interrupts, the
// lowest and highest frequency or value, the count and first messages of the diagnostics, each
// with a <title>), so a run of hours reads as well as a run of seconds and the file stays under
// kMaxBytes whatever the run's length. Nothing in the file depends on the wall clock or on paths.
// A lane whose log stopped keeping entries shows the time after that as not recorded (a grey
// band with a <title>), and diagnostics that were only counted get one marker per kind at the
// last of them, so the plot never passes a gap off as a quiet stretch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/time.hpp"
#include "sim/devices/signal.hpp"
#include "sim/trace/screen_log.hpp"

namespace gcsim {

struct RunRecord {
  struct Level {
    Picos time = 0;
    bool level = false;
  };
  struct Shown {
    Picos time = 0;
    std::optional<Reading> value;  // none while the value field shows no number
  };
  // Reports of one kind that were counted but not kept.
  struct Unkept {
    std::string source, code;
    Severity severity = Severity::Warning;
    std::uint64_t count = 0;
    Picos last = 0;
  };
  Picos end = 0;
  std::vector<Level> gate;              // PB1 changes; low = gate open
  Picos gate_until = kNever;            // a log that stopped keeping changes: complete up to here
  std::vector<SignalSegment> input;     // the generator's schedule
  std::vector<Picos> interrupts;        // gate-end interrupt entries
  Picos interrupts_until = kNever;      // likewise
  std::vector<Shown> display;           // each settled screen
  std::vector<Diagnostic> diagnostics;  // the kept ones; Info is not drawn
  std::vector<Unkept> unkept;
};

struct RunPlot {
  static constexpr std::size_t kMaxItems = 300;
  static constexpr std::size_t kBins = 340;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
};

std::string run_plot_svg(const RunRecord& r);
// Through the checked writer; throws OutputError (one line naming the file) when it cannot be written.
void write_run_plot(const std::string& path, const RunRecord& r);

}  // namespace gcsim
