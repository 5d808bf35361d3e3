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
  const Picos longest = realtime_ ? kPaceSlice : kInterruptSlice;
  if (slice_ == 0) slice_ = longest;
  while (board_.now() < end && !interrupted()) {
    Picos target = std::min(end, board_.now() + slice_);
    const double before = clock_.seconds();
    const Picos from = board_.now();
    board_.run_until(target);
    // What a whole slice would take at this one's pace (the first after a change may be short).
    const Picos span = board_.now() - from;
    const double took = span == 0 ? 0 : (clock_.seconds() - before) * static_cast<double>(slice_) / static_cast<double>(span);
    if (took > kSliceWall) {
      // Halved until a slice at the last one's pace would take half the bound.
      for (double t = took; t > kSliceWall / 2 && slice_ > kShortestSlice; t /= 2) slice_ /= 2;
    } else if (took < kSliceWall / 2 && slice_ < longest) {
      slice_ *= 2;
    }
    if (after_slice_) after_slice_();
    if (realtime_) {
      double ahead = to_seconds(board_.now()) - wall_seconds();
      if (ahead > 0 && !interrupted()) clock_.sleep_seconds(ahead);
    }
    if (board_.now() < target) break;  // stopped from a callback
  }
}

}  // namespace gcsim
