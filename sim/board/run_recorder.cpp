/*
 * Gathers the facts for a run plot: two callbacks log gate levels and gate-end interrupts during
 * the run, and record() copies these logs together with what the board itself has kept. The
 * callbacks hold this, so the recorder must stay in place while the board runs.
 */
#include "sim/board/run_recorder.hpp"

#include "sim/board/stm32f407_map.hpp"

namespace gcsim {

namespace {
// Exception numbers of external interrupts start after the 16 system exceptions.
constexpr unsigned kGateEndException = 16 + stm32f407::kTim3.irq;
constexpr unsigned kPb1 = 1u << 1;
}  // namespace

RunRecorder::RunRecorder(Board& board) : board_(board) {
  board.cpu.on_exception([this](const ExceptionEvent& e) {
    if (e.entry && e.exception == kGateEndException) interrupts_.push_back(e.time);
  });
  board.gpiob.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    if (!(changed & kPb1) || !(driven & kPb1)) return;
    const bool level = levels & kPb1;
    // A pin released and then driven again at its former level adds no entry.
    if (!gate_.empty() && gate_.back().level == level) return;
    gate_.push_back({now, level});
  });
}

RunRecord RunRecorder::record() const {
  RunRecord r;
  r.end = board_.now();
  r.gate = gate_.items();
  // Once entries are dropped, the last one kept marks how far the lane is complete.
  if (gate_.dropped() > 0) r.gate_until = gate_.items().back().time;
  r.input = board_.signal().segments();
  r.interrupts = interrupts_.items();
  if (interrupts_.dropped() > 0) r.interrupts_until = interrupts_.items().back();
  for (const LcdFrame& f : board_.screens()) r.display.push_back({f.time, Board::parse_value(f.row2)});
  for (const Diagnostic& d : board_.diag.items())
    if (d.severity != Severity::Info) r.diagnostics.push_back(d);
  for (const DiagnosticKind& k : board_.diag.kinds())
    if (k.severity != Severity::Info && k.dropped() > 0)
      r.unkept.push_back({k.source, k.code, k.severity, k.dropped(), k.last});
  return r;
}

}  // namespace gcsim
