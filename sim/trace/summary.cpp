#include "sim/trace/summary.hpp"

#include "sim/core/text.hpp"
#include "sim/trace/probes.hpp"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace gcsim {

namespace {

constexpr std::uint64_t kShownPerKind = 3;

}  // namespace

Timeline make_timeline(const RunFacts& run) {
  Timeline t;
  t.lcd = run.screens;
  t.values = run.values;
  t.diagnostics = run.diag.items();
  t.diagnostic_kinds = run.diag.kinds();
  t.set("firmware", run.firmware);
  t.set("firmware_sha256", run.firmware_sha256);
  t.set("input", run.input);
  t.set("input_seed", run.input_seed ? SummaryValue(*run.input_seed) : SummaryValue(nullptr));
  t.set("ppm", run.ppm);
  t.set("device_seconds", to_seconds(run.device_time));
  t.set("wall_seconds", run.wall_seconds);
  t.set("instructions", run.instructions);
  t.set("timing", std::string(run.processor_timing));
  t.set("lcd_clock", std::string(run.lcd_clock));
  t.set("display_updates", static_cast<std::uint64_t>(run.display_updates));
  t.set("count_updates", static_cast<std::uint64_t>(run.count_updates));
  t.set("violations", static_cast<std::uint64_t>(run.diag.count(Severity::Violation)));
  t.set("warnings", static_cast<std::uint64_t>(run.diag.count(Severity::Warning)));
  t.set("faults", static_cast<std::uint64_t>(run.diag.count(Severity::Fault)));
  t.set("row1", LcdCodes{run.row1});
  t.set("row2", LcdCodes{run.row2});
  t.set("value_field", run.value_field.option_text());
  // A count stays an integer, as before the auto image's decimal readings.
  const auto shown = run.shown_value;
  t.set("shown_value", !shown                 ? SummaryValue(nullptr)
                       : shown->decimals == 0 ? SummaryValue(shown->units)
                                              : SummaryValue(*shown));
  t.set("value_lost_s", run.value_lost ? SummaryValue(to_seconds(*run.value_lost)) : nullptr);
  if (run.stuck) t.set("stuck", *run.stuck);
  if (!run.input_not_drawn.empty())
    t.set("input_not_drawn_stretches", static_cast<std::uint64_t>(run.input_not_drawn.size()));
  return t;
}

std::string summary_text(const RunFacts& run) {
  std::ostringstream o;
  o << "Summary\n";
  char line[160];
  double dev = to_seconds(run.device_time);
  // Two significant digits below 10x, so a run slower than real time reads 0.23x rather than 0x.
  double speed = run.wall_seconds > 0 ? dev / run.wall_seconds : 0.0;
  std::snprintf(line, sizeof line,
                speed >= 10 ? "  device time       %s in %.3f s of wall time (%.0fx real time)\n"
                            : "  device time       %s in %.3f s of wall time (%.2gx real time)\n",
                seconds_text(run.device_time).c_str(), run.wall_seconds, speed);
  o << line;
  std::snprintf(line, sizeof line, "  instructions      %" PRIu64 "\n", run.instructions);
  o << line;
  o << "  closed form       " << seconds_text(run.closed_form) << " of device time in counting loops not executed\n";
  o << "  timing            processor " << run.processor_timing << ", display clock " << run.lcd_clock << "\n";
  // A drawn seed is on the run's first line, which --quiet leaves out: without it the run cannot
  // be repeated.
  if (run.input_seed)
    o << "  input seed        " << *run.input_seed << " (seed=" << *run.input_seed
      << " in the signal repeats its jitter edge for edge)\n";

  // Every update of the display counts, a count rewritten unchanged included; the list of values
  // names each change of the number shown, with the time it appeared.
  o << "  display updates   " << run.display_updates;
  if (run.display_updates > 0) o << ", " << run.count_updates << " of them showing a count";
  o << "\n";
  const std::vector<DisplayedValue>& values = run.values;
  o << "  displayed values  (each change) ";
  if (values.empty()) {
    o << "none in " << run.value_field.text();
  } else {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < values.size() && shown < 12; ++shown) {
      std::size_t j = i;
      while (j < values.size() && values[j].value == values[i].value) ++j;
      o << (shown ? ", " : "") << values[i].value << " at " << seconds_text(values[i].time);
      i = j;
    }
    if (shown == 12) o << ", ... (" << values.size() << " changes)";
  }
  o << "\n";
  // Said once: the summary would otherwise just stop listing values, as if the input had stopped.
  if (run.value_lost)
    o << "  value field       " << run.value_field.text() << " no longer show a number after "
      << seconds_text(*run.value_lost) << "\n";

  // The first few reports of each kind, then how many more there were and when the last came.
  auto list = [&](Severity s, const char* title) {
    std::size_t n = run.diag.count(s);
    o << "  " << title << std::string(18 - std::string(title).size(), ' ') << grouped(n) << "\n";
    for (const DiagnosticKind& k : run.diag.kinds()) {
      std::uint64_t shown = 0;
      for (const Diagnostic& d : run.diag.items()) {
        if (d.severity != s || d.code != k.code || d.source != k.source || shown == kShownPerKind) continue;
        o << "    " << seconds_text(d.time) << "  " << d.source << ": " << d.message << "\n";
        ++shown;
      }
      if (shown > 0 && k.count > shown)
        o << "    and " << grouped(k.count - shown) << " more of this kind, the last at " << seconds_text(k.last)
          << "\n";
    }
  };
  list(Severity::Violation, "timing violations");
  list(Severity::Fault, "faults");
  list(Severity::Warning, "warnings");
  if (run.stuck) o << "  stuck             " << *run.stuck << "\n";
  if (!run.input_not_drawn.empty()) {
    // Said here as well as in the file's header: x in a viewer looks like a fault of the input.
    constexpr std::size_t kShownSpans = 3;
    o << "  waveform          PA15 not drawn, above " << grouped(Probes::kMaxDrawnRate)
      << " edges a second (counted all the same): ";
    for (std::size_t i = 0; i < run.input_not_drawn.size() && i < kShownSpans; ++i)
      o << (i ? ", " : "") << seconds_text(run.input_not_drawn[i].first) << " to "
        << seconds_text(run.input_not_drawn[i].second);
    if (run.input_not_drawn.size() > kShownSpans) o << ", ... (" << run.input_not_drawn.size() << " stretches)";
    o << "\n";
  }
  return o.str();
}

}  // namespace gcsim
