#include "sim/board/run_recorder.hpp"

#include "sim/board/stm32f407_map.hpp"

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
  for (const PinChange& c : board_.pb1()) r.gate.push_back({c.time, c.level});
  r.input = board_.signal().segments();
  r.interrupts = interrupts_;
  for (const LcdFrame& f : board_.screens()) r.display.push_back({f.time, Board::parse_value(f.row2)});
  for (const Diagnostic& d : board_.diag.items())
    if (d.severity != Severity::Info) r.diagnostics.push_back(d);
  return r;
}

}  // namespace gcsim
