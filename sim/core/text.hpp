#pragma once
// Numbers as the board writes them for people: addresses and register values in hex, device
// times and durations, counts and frequencies. Every message, trace and report of the board takes
// its numbers from here, so that one value reads the same in all of them.
//
// All of it is integer arithmetic on exact values: a time is never passed through a double, so
// one instant prints the same in the summary, the access trace and a diagnostic.
#include <cstdint>
#include <string>

#include "sim/core/time.hpp"

namespace gcsim {

enum class HexCase : std::uint8_t { Upper, Lower };

// "0x40000410" (8 digits, the form of addresses and words), "0x3F" (2 digits, a byte).
inline std::string hex(std::uint64_t v, unsigned digits = 8, HexCase c = HexCase::Upper) {
  const char* set = c == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), set[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (s.size() < digits) s.insert(0, digits - s.size(), '0');
  return s.insert(0, "0x");
}

// A count as people read it in messages: "15 998 112", digits in groups of three.
inline std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ' ';
    s += digits[i];
  }
  return s;
}

// The decimals of an exact value held in 1/`per` units (`per` a power of ten), `frac` being its
// remainder below one unit: ".5" for 500 of 1000, ".000001" for 1 of 1 000 000, nothing for 0.
inline std::string decimals_text(std::uint64_t frac, std::uint64_t per) {
  if (frac == 0) return {};
  std::string d = std::to_string(frac + per).substr(1);
  while (d.back() == '0') d.pop_back();
  return "." + d;
}

// A frequency as people read it in messages, exact and grouped by thousands: "21 000 001 Hz",
// "12 500.5 Hz".
inline std::string hertz_text(MilliHz f) { return grouped(f / 1000) + decimals_text(f % 1000, 1000) + " Hz"; }

// A clock as its manual names it, in megahertz, exact and without trailing zeros: "84 MHz",
// "8.0001872 MHz".
inline std::string megahertz_text(MilliHz f) {
  return std::to_string(f / 1'000'000'000) + decimals_text(f % 1'000'000'000, 1'000'000'000) + " MHz";
}

// value / per (per a power of ten) rounded half up to `places` decimals, every place written:
// fixed_text(3260047400, 1000000, 3) is "3260.047".
inline std::string fixed_text(std::uint64_t value, std::uint64_t per, unsigned places) {
  std::uint64_t scale = 1;
  for (unsigned i = 0; i < places; ++i) scale *= 10;
  // value * scale / per, rounded, in 128 bits so that picoseconds to 12 places cannot overflow.
  const u128 scaled = (static_cast<u128>(value) * scale + per / 2) / per;
  const auto whole = static_cast<std::uint64_t>(scaled / scale), frac = static_cast<std::uint64_t>(scaled % scale);
  std::string s = std::to_string(whole);
  if (places) s.append(".").append(std::to_string(frac + scale), 1, places);
  return s;
}

// Device time as people read it, on the screens, in the summary and in diagnostics: seconds to the
// nearest microsecond ("3.260047 s"). `places` 12 writes the exact picosecond, without the unit
// when the column names it (the access trace's "3.260047400000").
inline std::string seconds_text(Picos t, unsigned places = 6) { return fixed_text(t, kPsPerSecond, places) + " s"; }
inline std::string seconds_number(Picos t, unsigned places = 12) { return fixed_text(t, kPsPerSecond, places); }

// A duration in the unit that suits it, to three places and without trailing zeros: "230 ns",
// "1.52 ms", "37 us", "2.5 s".
inline std::string duration_text(Picos d) {
  struct Unit {
    Picos per;
    const char* name;
    unsigned places;
  };
  const Unit u = d < kPsPerUs       ? Unit{1000, " ns", 3}
                 : d < kPsPerMs     ? Unit{kPsPerUs, " us", 3}
                 : d < kPsPerSecond ? Unit{kPsPerMs, " ms", 3}
                                    : Unit{kPsPerSecond, " s", 6};
  std::string num = fixed_text(d, u.per, u.places);
  while (num.back() == '0') num.pop_back();
  if (num.back() == '.') num.pop_back();
  return num + u.name;
}

}  // namespace gcsim
