// The real image counting fast jittered inputs: the counts the display shows after the first gate,
// as the board gave them when it still walked such inputs change by change.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sim/board/board.hpp"
#include "sim/devices/signal.hpp"

using namespace gcsim;

namespace {

struct PinnedCase {
  const char* image;
  const char* signal;
  std::int64_t shown;
};

}  // namespace

TEST(JitteredBoard, TheImageShowsTheCountsItShowedBefore) {
  const PinnedCase cases[] = {
      {GATECOUNT_ELF, "square:45M,jitter=50ps,seed=1", 39'000'000},
      {GATECOUNT_ELF, "square:45M,jitter=900ps,seed=7", 37'434'042},
      {GATECOUNT_ELF, "square:60M,duty=0.4,jitter=300ps,seed=3", 23'999'999},
      {GATECOUNT_ETR_FILTER_ELF, "square:5M,jitter=1ns,seed=4", 4'999'960},
  };
  for (const PinnedCase& c : cases) {
    BoardConfig cfg;
    cfg.signal = parse_signal(c.signal);
    auto b = std::make_unique<Board>(cfg);
    b->load(c.image);
    b->run_until(2'300 * kPsPerMs);  // the first gate's count is shown at 2.232 s
    EXPECT_EQ(b->shown_value().value_or(-1), c.shown) << c.signal << " on " << c.image;
  }
}
