#include "sim/cli/runner.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/board/board.hpp"

namespace gcsim {

PacingClock PacingClock::wall() {
  return PacingClock{
      .seconds =
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
      .sleep_seconds = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

Runner::Runner(Board& board, bool realtime, PacingClock clock)
    : board_(board), realtime_(realtime), clock_(std::move(clock)), start_(clock_.seconds()) {}

void Runner::run_until(Picos end) {
  auto interrupted = [this] { return interrupted_ && interrupted_(); };
  const Picos slice = realtime_ ? kPaceSlice : kInterruptSlice;
  while (board_.now() < end && !interrupted()) {
    // Slice ends at fixed device times: where a run stops shows in what it records, so the
    // slices never follow the wall time (which a loaded machine stretches).
    Picos target = std::min(end, board_.now() + slice);
    board_.run_until(target);
    if (after_slice_) after_slice_();
    if (realtime_) {
      double ahead = to_seconds(board_.now()) - wall_seconds();
      if (ahead > 0 && !interrupted()) clock_.sleep_seconds(ahead);
    }
    if (board_.now() < target) break;  // stopped from a callback
  }
}

}  // namespace gcsim
