#pragma once
// Device time and clock domains.
//
// Device time is a count of picoseconds since power-on. A clock domain (the core clock, the APB1
// timer clock, ...) turns its own cycle counts into device time from an anchor point that is set
// whenever its frequency changes. Every conversion starts again from that anchor, so rounding never
// accumulates: 84 000 000 cycles of an 84 MHz clock are exactly 1 000 000 000 000 ps after any number
// of hours.
#include <cstdint>
#include <limits>
#include <string>

namespace gcsim {

using Picos = std::uint64_t;

// 128-bit intermediate products keep every conversion exact (GCC and Clang extension).
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;
constexpr Picos kNever = std::numeric_limits<Picos>::max();
constexpr Picos kPsPerSecond = 1'000'000'000'000ULL;
constexpr Picos kPsPerMs = 1'000'000'000ULL;
constexpr Picos kPsPerUs = 1'000'000ULL;

// Frequencies are held in millihertz, so that a crystal error of a fraction of a ppm still gives
// an exact integer frequency.
using MilliHz = std::uint64_t;
constexpr MilliHz hz(std::uint64_t f) { return f * 1000ULL; }

constexpr double to_seconds(Picos t) { return static_cast<double>(t) / 1e12; }
constexpr Picos from_seconds(double s) { return static_cast<Picos>(s * 1e12 + 0.5); }

// cycles -> time rounds up and time -> cycles rounds down, so that cycles_at(time_of(n)) == n for
// every clock slower than 1 THz: "the time of cycle n" is the first picosecond at which n cycles have
// elapsed.
class ClockDomain {
 public:
  ClockDomain() = default;
  ClockDomain(MilliHz freq, Picos anchor_time = 0, std::uint64_t anchor_cycles = 0)
      : freq_(freq), t0_(anchor_time), c0_(anchor_cycles) {}

  MilliHz frequency() const { return freq_; }
  bool running() const { return freq_ != 0; }

  // Re-anchors the domain at (now, cycles_at(now)) with a new frequency.
  void set_frequency(MilliHz freq, Picos now) {
    std::uint64_t c = cycles_at(now);
    t0_ = now;
    c0_ = c;
    freq_ = freq;
  }

  // Re-anchors with an explicit cycle count at the given time (used by a counter that is reset).
  void anchor(Picos now, std::uint64_t cycles) {
    t0_ = now;
    c0_ = cycles;
  }

  Picos anchor_time() const { return t0_; }
  std::uint64_t anchor_cycles() const { return c0_; }

  // Whole cycles elapsed at time t (t before the anchor counts as the anchor).
  std::uint64_t cycles_at(Picos t) const {
    if (freq_ == 0 || t <= t0_) return c0_;
    u128 dt = t - t0_;
    return c0_ + static_cast<std::uint64_t>(dt * freq_ / (static_cast<u128>(kPsPerSecond) * 1000U));
  }

  // Time at which cycle count n is reached (kNever for a stopped clock).
  Picos time_of(std::uint64_t n) const {
    if (n <= c0_) return t0_;
    if (freq_ == 0) return kNever;
    u128 num = static_cast<u128>(n - c0_) * kPsPerSecond * 1000U;
    u128 dt = (num + freq_ - 1) / freq_;
    u128 t = dt + t0_;
    return t >= kNever ? kNever : static_cast<Picos>(t);
  }

 private:
  MilliHz freq_ = 0;
  Picos t0_ = 0;
  std::uint64_t c0_ = 0;
};

}  // namespace gcsim
