#include "sim/cli/run.hpp"

#include <cstdio>
#include <iostream>

#include "sim/core/text.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

namespace {

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void attach_console(Board& b) {
  b.on_screen([](const LcdFrame& f) { std::cout << render_lcd_box(f.row1, f.row2, f.time) << std::flush; });
  b.diag.subscribe([](const Diagnostic& d) {
    if (d.severity == Severity::Info) return;
    std::printf("[%s] %s %s: %s\n", seconds_text(d.time).c_str(), to_string(d.severity), d.source.c_str(),
                d.message.c_str());
    std::fflush(stdout);
  });
  // Printing follows the rule memory does: the first reports of a kind, then only a count.
  b.diag.on_overflow([](const Diagnostic& d, const DiagnosticKind& k) {
    std::printf("[%.6f s] %s %s: more reports like the %llu above (%s) are counted, not shown; see the summary\n",
                to_seconds(d.time), to_string(d.severity), d.source.c_str(), static_cast<unsigned long long>(k.kept),
                d.code.c_str());
    std::fflush(stdout);
  });
}

int exit_status(const Board& b, const SimOptions& opt, const RunEnd& end) {
  if (end.signal == SIGINT) return kExitSigint;
  if (end.signal == SIGTERM) return kExitSigterm;
  if (!end.lost.empty()) return kExitOutput;
  if (b.diag.count(Severity::Fault) > 0 || b.cpu.locked_up() || b.stuck_reason().has_value()) return kExitProcessor;
  if (opt.strict && b.diag.count(Severity::Violation) > 0) return kExitViolations;
  return kExitHealthy;
}

int report(const Board& b, const SimOptions& opt, RunEnd end, OutputFile* json) {
  std::cout << b.summary(end.wall_seconds);
  if (end.signal != 0) {
    std::printf("  interrupted       by %s at %s", signal_name(end.signal), seconds_text(b.now()).c_str());
    if (opt.seconds_given || !opt.gdb) std::printf(" of %s", seconds_text(opt.seconds).c_str());
    std::printf("\n");
  }
  std::cout << std::flush;
  if (json != nullptr) {
    Timeline t = b.timeline(end.wall_seconds);
    if (end.signal != 0) t.set("interrupted", std::string(signal_name(end.signal)));
    // A lost waveform or trace is known now; a lost timeline cannot report itself.
    t.set("exit_status", static_cast<std::int64_t>(exit_status(b, opt, end)));
    write_timeline_json(json->stream(), t);
    if (!json->close()) end.lost.push_back(json->error());
  }
  for (const std::string& e : end.lost) std::cerr << "gatecount-sim: " << e << "\n";
  return exit_status(b, opt, end);
}

}  // namespace gcsim
