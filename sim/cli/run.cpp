/*
 * Shows a board's events on the console while it runs and closes the run with its report and exit
 * status. attach_console registers the callbacks that print, and processor_ended puts into words
 * why the processor can make no further progress. report prints the summary, writes the timeline
 * and gathers each failed output in end.lost, from which exit_status then derives the result.
 */
#include "sim/cli/run.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "sim/core/text.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

// Every number other than the two listed is called SIGTERM, so callers must first rule out 0,
// which means no signal.
const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "SIGTERM";
  }
}

// The callbacks keep a reference to the console, so it must live as long as the board can still
// call them.
void attach_console(Board& b, Console& console) {
  b.on_screen([&console](const LcdFrame& f) { console << render_lcd_box(f.row1, f.row2, f.time); });
  b.diag.subscribe([&console](const Diagnostic& d) {
    if (d.severity == Severity::Info) return;
    console << "[" + seconds_text(d.time) + "] " + to_string(d.severity) + " " + d.source + ": " + d.message + "\n";
  });
  // Printing follows the rule memory does: the first reports of a kind, then only a count.
  b.diag.on_overflow([&console](const Diagnostic& d, const DiagnosticKind& k) {
    console << "[" + seconds_text(d.time) + "] " + to_string(d.severity) + " " + d.source + ": more reports like the " +
                   std::to_string(k.kept) + " above (" + d.code + ") are counted, not shown; see the summary\n";
  });
}

std::string processor_ended(const Board& b) {
  // An empty result means the processor has not ended. A storm counts only while it is ongoing,
  // and a lock-up is named first.
  if (b.cpu.locked_up()) return "the processor locked up";
  if (const auto& storm = b.cpu.storm(); storm && storm->ongoing) return "an interrupt storm starves thread mode";
  return {};
}

int exit_status(const Board& b, const SimOptions& opt, const RunEnd& end) {
  // The first match wins, so a signal hides a lost output: SIGINT, number 2, gives 130 either way.
  if (end.signal != 0) return 128 + end.signal;
  if (!end.lost.empty()) return kExitOutput;
  if (b.diag.count(Severity::Fault) > 0 || b.cpu.locked_up() || b.stuck_reason().has_value()) return kExitProcessor;
  if (opt.strict && b.diag.count(Severity::Violation) > 0) return kExitViolations;
  return kExitHealthy;
}

// `end` is taken by value because failures found while reporting are added to its list.
int report(const Board& b, const SimOptions& opt, RunEnd end, Console& console, OutputFile* json) {
  console << b.summary(end.wall_seconds);
  if (const std::string note = b.waveform_note(); !note.empty()) console << "  waveform          " + note + "\n";
  if (end.signal != 0) {
    std::string line = std::string("  interrupted       by ") + signal_name(end.signal) + " at " + seconds_text(b.now());
    // Under gdb without --seconds the run has no planned end, so no "of" part is printed.
    if (opt.seconds_given || !opt.gdb) line += " of " + seconds_text(opt.seconds);
    console << line + "\n";
  }
  if (!end.ended_early.empty())
    console << "  ended early       at " + seconds_text(b.now()) + " of " + seconds_text(opt.seconds) + ": " +
                   end.ended_early + " (--keep-going runs on to the end)\n";
  // Must precede the timeline, whose exit_status entry would otherwise miss a failed standard
  // output.
  if (!console.error().empty()) end.lost.push_back(console.error());
  if (opt.json) {
    Timeline t = b.timeline(end.wall_seconds);
    if (end.signal != 0) t.set("interrupted", std::string(signal_name(end.signal)));
    if (!end.ended_early.empty()) t.set("ended_early", end.ended_early);
    // A lost waveform or trace is known now; a lost timeline cannot report itself.
    t.set("exit_status", static_cast<std::int64_t>(exit_status(b, opt, end)));
    if (json != nullptr) {
      write_timeline_json(json->stream(), t);
      if (!json->close()) end.lost.push_back(json->error());
    } else {
      std::ostringstream text;
      write_timeline_json(text, t);
      // Descriptor 1 is standard output, used when the caller has no JSON file open.
      Console out(1);
      out << text.str();
      if (!out.error().empty()) end.lost.push_back(out.error());
    }
  }
  for (const std::string& e : end.lost) std::cerr << "gatecount-sim: " << e << "\n";
  // Worked out again, since writing the timeline may itself have added a loss.
  return exit_status(b, opt, end);
}

}  // namespace gcsim
