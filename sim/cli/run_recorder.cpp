/*
 * Gathers a run for plotting: the constructor hooks processor exceptions to log interrupt entries
 * as they happen, and record() later copies that log and the board's own into a fresh snapshot,
 * changing neither.
 */
#include "sim/cli/run_recorder.hpp"

#include "sim/stm32f407/map.hpp"

namespace gcsim {

namespace {
// Exception numbers of external interrupts start after the 16 system exceptions.
constexpr unsigned kGateEndException = 16 + stm32f407::kTim3.irq;
}  // namespace

RunRecorder::RunRecorder(Board& board) : board_(board) {
  board.cpu.on_exception([this](const ExceptionEvent& e) {
    if (e.entry && e.exception == kGateEndException) interrupts_.push_back(e.time);
  });
}

RunRecord RunRecorder::record() const {
  RunRecord r;
  r.end = board_.now();
  const BoundedLog<PinChange>& gate = board_.pb1_log();
  r.gate.reserve(gate.items().size());
  for (const PinChange& c : gate.items()) r.gate.push_back({c.time, c.level});
  // items().back() is the last kept change; gate.back() would give the last one pushed, which
  // r.gate lacks.
  if (gate.dropped() > 0) r.gate_until = gate.items().back().time;
  r.input = board_.signal().segments();
  r.interrupts = interrupts_.items();
  if (interrupts_.dropped() > 0) r.interrupts_until = interrupts_.items().back();
  for (const LcdFrame& f : board_.screens()) r.display.push_back({f.time, board_.value_in(f)});
  for (const Diagnostic& d : board_.diag.items())
    if (d.severity != Severity::Info) r.diagnostics.push_back(d);
  // A kind reported 250 times has 100 reports kept, so it is listed here with 150 dropped.
  for (const DiagnosticKind& k : board_.diag.kinds())
    if (k.severity != Severity::Info && k.dropped() > 0)
      r.unkept.push_back({k.source, k.code, k.severity, k.dropped(), k.last});
  return r;
}

}  // namespace gcsim
