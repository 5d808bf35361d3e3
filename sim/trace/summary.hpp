#pragma once
// The end of a run for people and for scripts: the facts a run leaves (device and wall time,
// instructions, the values the display showed, every diagnostic, the display's last text and why
// the processor stopped making progress, if it did), as the text summary the command line prints
// and as the Timeline written to JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/time.hpp"
#include "sim/trace/screen_log.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

struct RunFacts {
  const std::string& firmware;
  Picos device_time;
  double wall_seconds;
  std::uint64_t instructions;
  const std::vector<LcdFrame>& screens;
  const std::vector<DisplayedValue>& values;  // each change of the number shown
  std::size_t display_updates;                // bursts of writes to the display
  std::size_t count_updates;                  // those that left a number on row 2
  const Diagnostics& diag;
  const std::string& row1;  // the display's text now, raw character codes
  const std::string& row2;
  std::optional<Reading> shown_value;
  std::optional<std::string> stuck;
  // Stretches of the run over which the waveform file shows PA15 as x (too fast to draw).
  std::vector<std::pair<Picos, Picos>> input_not_drawn = {};
  const char* processor_timing = "typical";  // the processor's cycle counts: typical, fastest, slowest
  const char* lcd_clock = "typical";         // the display controller's oscillator: typical, slowest, fastest
  // Where the board reads the number shown, and the first screen without one there after one with.
  ValueField value_field = {};
  std::optional<Picos> value_lost = std::nullopt;
  // What the run was given, for the records: the input in plain words (its jitter's seed, drawn or
  // given, is part of it, and also on its own), the crystal's error, the image's SHA-256.
  std::string input = {};
  std::optional<std::uint64_t> input_seed = std::nullopt;
  double ppm = 0.0;
  std::string firmware_sha256 = {};
  Picos closed_form = 0;  // device time over which counting loops were advanced without executing them
};

// Each kind of diagnostic is listed with its first three reports, then as "and 15 998 112 more of
// this kind, the last at 0.999000 s".
std::string summary_text(const RunFacts& run);
Timeline make_timeline(const RunFacts& run);

}  // namespace gcsim
