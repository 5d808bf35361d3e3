// Where a run is cut into run_until calls must not show in what it records. The command line
// runs in slices of 50 ms of device time (10 ms paced in real time); the real image, run in those
// slices, records the same peripheral accesses and counts the same instructions as in one call,
// for every input, timing and with or without the idle jump.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/cli/runner.hpp"
#include "tests/system/firmware_board.hpp"

namespace gcsim::test {
namespace {

struct Recorded {
  std::vector<std::string> accesses;
  std::uint64_t instructions = 0;
  Picos end = 0;
};

// `slice` 0: one call.
Recorded record(double input_hz, Timing timing, bool fast_forward, Picos end, Picos slice) {
  BoardConfig cfg;
  cfg.signal = square(input_hz);
  cfg.cpu.timing = timing;
  cfg.cpu.fast_forward = fast_forward;
  Board b(cfg);
  b.record_accesses();
  b.load(GATECOUNT_ELF);
  if (slice == 0) b.run_until(end);
  while (b.now() < end) b.run_until(std::min(end, b.now() + slice));
  Recorded r;
  for (const BusAccess& a : b.accesses()) {
    char line[96];
    std::snprintf(line, sizeof line, "%lld pc=%08X %c %08X=%08X/%u", static_cast<long long>(a.time), a.pc,
                  a.write ? 'W' : 'R', a.address, a.value, a.size);
    r.accesses.push_back(line);
  }
  r.instructions = b.cpu.stats().instructions;
  r.end = b.now();
  return r;
}

TEST(Slicing, TheRunnersSlicesRecordWhatOneCallRecords) {
  struct Case {
    double hz;
    Timing timing;
    bool fast_forward;
    Picos end;  // past the first gate end with the idle jump; past the bring-up without it (slow)
  };
  const Case cases[] = {
      {1000, Timing::Typical, true, 1200 * kMs}, {1000, Timing::Fastest, true, 1200 * kMs},
      {1000, Timing::Slowest, true, 1200 * kMs}, {12e6, Timing::Typical, true, 1200 * kMs},
      {12e6, Timing::Fastest, true, 1200 * kMs}, {12e6, Timing::Slowest, true, 1200 * kMs},
      {1000, Timing::Typical, false, 120 * kMs}, {12e6, Timing::Slowest, false, 120 * kMs},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(static_cast<long long>(c.hz)) + " Hz, " +
                             std::string(name_of(kTimingNames, c.timing)) +
                             (c.fast_forward ? "" : ", --no-fast-forward");
    const Recorded whole = record(c.hz, c.timing, c.fast_forward, c.end, 0);
    ASSERT_GT(whole.accesses.size(), 100u) << what << ": the bring-up was not recorded";
    for (Picos slice : {Runner::kInterruptSlice, Runner::kPaceSlice}) {
      const std::string how = what + ", slices of " + std::to_string(slice / kMs) + " ms";
      const Recorded sliced = record(c.hz, c.timing, c.fast_forward, c.end, slice);
      EXPECT_EQ(sliced.instructions, whole.instructions) << how;
      EXPECT_EQ(sliced.end, whole.end) << how;
      ASSERT_EQ(sliced.accesses.size(), whole.accesses.size()) << how;
      for (std::size_t i = 0; i < whole.accesses.size(); ++i)
        ASSERT_EQ(sliced.accesses[i], whole.accesses[i]) << how << ": first difference at access " << i;
    }
  }
}

}  // namespace
}  // namespace gcsim::test
