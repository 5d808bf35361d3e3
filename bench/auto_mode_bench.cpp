// Figures of the auto measuring mode's image (GATECOUNT_MODE=auto) on the virtual board: the
// capture interrupt's cost, from exception entry to the return into the interrupted code, and
// the share of the processor it takes at the highest capture rates the mode allows.
#include <cstdio>
#include <exception>
#include <string>

#include "gatecount_design.h"
#include "sim/board/board.hpp"
#include "sim/stm32f407/map.hpp"

using namespace gcsim;

namespace {

constexpr unsigned kTim2Exception = 16 + stm32f407::kTim2.irq;

// The input at `hz` after a reciprocal reading at a low rate, so that the image is in reciprocal
// counting with the capture prescaler it chose for `hz`.
void capture_figures(const std::string& elf, MilliHz hz_value, const char* what) {
  BoardConfig cfg;
  const Picos switch_at = 4 * kPsPerSecond;
  cfg.signal = SignalGenerator({{0, Waveform::square(hz(1000))}, {switch_at, Waveform::square(hz_value)}});
  Board b(cfg);
  b.load(elf);
  std::uint64_t entry = 0, total = 0, n = 0;
  bool inside = false;
  b.cpu.on_exception([&](const ExceptionEvent& e) {
    if (e.exception != kTim2Exception || b.now() < switch_at + 3 * kPsPerSecond) return;
    if (e.entry) {
      entry = b.cpu.cycles();
      inside = true;
    } else if (inside) {
      total += b.cpu.cycles() - entry + 10;  // the return event comes where the return starts
      ++n;
      inside = false;
    }
  });
  b.run_until(switch_at + 6 * kPsPerSecond);
  if (n == 0) {
    std::printf("  %-34s no capture interrupt seen\n", what);
    return;
  }
  const double per = static_cast<double>(total) / n;
  const double rate = n / 3.0;
  std::printf("  %-34s %6.0f captures/s, %5.1f cycles each (%.3f us), %.4f %% of the processor\n", what, rate, per,
              per / 168.0, rate * per / 168e6 * 100);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s gatecount.elf (GATECOUNT_MODE=auto)\n", argv[0]);
    return 2;
  }
  try {
    std::printf("auto measuring mode (%s), capture interrupt, entry to return, typical timing\n", argv[1]);
    // Just below the prescaler's step from /1 to /2, and just below the switch to gated counting.
    const std::uint32_t r = design::kCaptureRateHz;
    capture_figures(argv[1], hz(r + r / 8 - 10), "highest rate at IC1PSC /1");
    capture_figures(argv[1], hz(design::kGatedAboveHz - 100), "just below the threshold, /8");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auto_mode_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
