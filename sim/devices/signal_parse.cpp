// Command-line signal descriptions (grammar in signal.hpp). Numbers are read as exact decimals so
// that "12.5k" is exactly 12 500 000 mHz and "1.1s" exactly 1 100 000 000 000 ps.
#include <cctype>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/signal.hpp"

namespace gcsim {
namespace {

// Carries the reason from any depth of the parser to the public functions at the end, which turn
// it into std::invalid_argument. It does not derive from std::exception, so a new entry point that
// forgets to catch it would leak a type its callers cannot name.
struct ParseError {
  std::string reason;
};

// Being noreturn lets callers end a branch with it, as time_of does where mult would otherwise
// stay unset.
[[noreturn]] void fail(std::string reason) { throw ParseError{std::move(reason)}; }

// The text as a message shows it: in quotes, a control byte (a line break pasted in) as \xNN so
// that the message stays one line.
std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string q = "\"";
  for (char c : s) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative, take them
    // for control bytes and index hex out of bounds. A pasted line feed comes out as \x0a.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      q.append("\\x").append(1, hex[b >> 4]).append(1, hex[b & 0xF]);
    else
      q += c;
  }
  return q + "\"";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so the result has at least one element even for empty text, and square_of
// may read parts[0] unchecked. The parts are views into s and live no longer than its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(sep, from);
    parts.push_back(trim(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from)));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return parts;
}

// An exact non-negative decimal: mantissa / 10^scale.
struct Decimal {
  // Not reduced: "12.5" is 125 with scale 1, "1.50" is 150 with scale 2.
  u128 mantissa = 0;
  unsigned scale = 0;
};

// Reads the leading decimal of s and leaves the rest (the unit) in s. `what` names the number.
Decimal read_decimal(std::string_view& s, std::string_view whole, const char* what) {
  Decimal d;
  std::size_t i = 0, digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // At most 24 digits, 18 of them decimals. The largest multiplier used is 10^12, for seconds,
    // so mantissa * mult stays below 10^36 and fits in 128 bits. Leading zeros count as digits
    // too.
    if (++digits > 24 || d.scale >= 18) fail(std::string(what) + " " + quoted(whole) + " has too many digits");
    d.mantissa = d.mantissa * 10 + static_cast<unsigned>(c - '0');
    if (dot) ++d.scale;
  }
  // The sign is never consumed here, so "-5" stops with no digits read and gets its own message.
  // angle_of strips the minus before it calls.
  if (digits == 0 && !s.empty() && s.front() == '-') fail(std::string(what) + " " + quoted(whole) + " is negative");
  if (digits == 0) fail(std::string(what) + " " + quoted(whole) + " is not a number");
  // What remains is not trimmed, so a space between number and unit ends up in the unit and is
  // rejected by the callers.
  s.remove_prefix(i);
  return d;
}

u128 pow10(unsigned n) {
  u128 p = 1;
  while (n--) p *= 10;
  return p;
}

// mantissa * mult / 10^scale, which must be whole; `limit` bounds the result.
u128 scale_exact(const Decimal& d, u128 mult, u128 limit, std::string_view whole, const char* what, const char* unit) {
  u128 den = pow10(d.scale);
  // Returns a value just past the limit instead of failing, so that each caller words its own
  // range error and must test for it. For "200M" the bound is 101, so 200 returns here; "101M"
  // passes this coarse test, is computed exactly and is rejected by frequency_of.
  if (d.mantissa > (limit + 1) * den / mult + 1) return limit + 1;  // far out of range, no overflow
  u128 num = d.mantissa * mult;
  // "0.0005" Hz gives 5 * 1000 = 5000 over 10000, which leaves a remainder and is refused rather
  // than rounded.
  if (num % den != 0) fail(std::string(what) + " " + quoted(whole) + " is not a whole number of " + unit);
  return num / den;
}

// Rounded to the nearest of `units` per 1.
std::uint64_t scale_round(const Decimal& d, u128 units) {
  // Halves round up. The cast can drop high bits for a huge decimal, so the caller has to bound
  // the decimal itself, not just the result.
  u128 den = pow10(d.scale);
  return static_cast<std::uint64_t>((d.mantissa * units + den / 2) / den);
}

MilliHz frequency_of(std::string_view text) {
  std::string_view s = trim(text);
  Decimal d = read_decimal(s, text, "frequency");
  u128 mult = 1000;  // mHz per Hz
  if (!s.empty() && (s.front() == 'k' || s.front() == 'K')) {
    mult *= 1000;
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == 'M') {
    mult *= 1'000'000;
    s.remove_prefix(1);
  }
  if (s == "Hz" || s == "hz") s = {};
  if (!s.empty()) fail("frequency " + quoted(text) + " has an unknown unit (use Hz, k or M)");
  u128 f = scale_exact(d, mult, Waveform::kMaxFrequency, text, "frequency", "millihertz");
  if (f > Waveform::kMaxFrequency) fail("frequency " + quoted(text) + " is out of range 0 to 100 MHz");
  return static_cast<MilliHz>(f);
}

// Does not trim: the parsers in this file pass text that is already trimmed. A unit is required
// even for zero, so "0s" is accepted and "0" is not.
Picos time_of(std::string_view text) {
  std::string_view s = text;
  Decimal d = read_decimal(s, text, "time");
  u128 mult;
  if (s == "s")
    mult = kPsPerSecond;
  else if (s == "ms")
    mult = kPsPerMs;
  else if (s == "us")
    mult = kPsPerUs;
  else if (s == "ns")
    mult = 1000;
  else if (s == "ps")
    mult = 1;
  else if (s.empty())
    fail("time " + quoted(text) + " needs a unit (s, ms, us, ns or ps)");
  else
    fail("time " + quoted(text) + " has an unknown unit (use s, ms, us, ns or ps)");
  // The limit stops one short of kNever, so that a parsed time can never be mistaken for that
  // sentinel.
  u128 t = scale_exact(d, mult, kNever - 1, text, "time", "picoseconds");
  if (t >= kNever) fail("time " + quoted(text) + " is too late");
  return static_cast<Picos>(t);
}

// An angle as a fraction of a period, in kTurn units: degrees by default, or 'turn'.
std::uint64_t angle_of(std::string_view value, const char* what) {
  std::string_view s = value;
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  Decimal d = read_decimal(s, value, what);
  u128 turn_units;
  if (s.empty() || s == "deg")
    turn_units = Waveform::kTurn / 360;
  else if (s == "turn")
    turn_units = Waveform::kTurn;
  else
    fail(std::string(what) + " " + quoted(value) + " has an unknown unit (use deg or turn)");
  u128 den = pow10(d.scale);
  // Rounding comes before the modulo, so 359.999999 degrees rounds to a full turn and wraps to 0.
  // 450 degrees gives 45 000 000 units and wraps to 9 000 000, a quarter turn.
  u128 units = (d.mantissa * turn_units + den / 2) / den % Waveform::kTurn;
  // -90 degrees becomes 36 000 000 - 9 000 000 = 27 000 000. The outer modulo turns a negative
  // zero into 0 instead of kTurn, which is outside the phase range.
  return static_cast<std::uint64_t>(negative ? (Waveform::kTurn - units) % Waveform::kTurn : units);
}

std::uint64_t count_of(std::string_view value, const char* what) {
  std::string_view s = value;
  Decimal d = read_decimal(s, value, what);
  // 24 digits can exceed 64 bits, so the range is tested before the cast. Any decimals are
  // refused, even "3.0".
  if (!s.empty() || d.scale != 0 || d.mantissa > ~std::uint64_t{0})
    fail(std::string(what) + " " + quoted(value) + " is not a whole number");
  return static_cast<std::uint64_t>(d.mantissa);
}

// A default seed when none is given: different from run to run, and shown in the description so
// that a run can be repeated.
std::uint64_t drawn_seed() {
  std::random_device rd;
  // Two draws fill 64 bits; the remainder has at most nine digits, short enough to type back as
  // seed=.
  return (static_cast<std::uint64_t>(rd()) << 32 | rd()) % 1'000'000'000ULL;
}

// The loop only collects the options; rules that join two of them are checked after it, so their
// order in the text does not matter.
Waveform square_of(std::string_view args, bool pulse) {
  std::vector<std::string_view> parts = split(args, ',');
  MilliHz f = frequency_of(parts[0]);
  std::uint64_t duty = Waveform::kTurn / 2, phase = 0;
  std::optional<Picos> width;
  bool have_duty = false, have_seed = false;
  Faults faults;
  std::vector<std::string_view> given;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view opt = parts[i];
    std::size_t eq = opt.find('=');
    std::string_view name = trim(opt.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(opt.substr(eq + 1));
    // Compares names alone, so duty and width count as different options here and are told apart
    // from a repeat further down.
    for (std::string_view g : given)
      if (g == name) fail("option " + quoted(name) + " is given twice");
    given.push_back(name);
    if (eq == std::string_view::npos) {
      fail("option " + quoted(opt) + " needs a value (duty=, width=, phase=, jitter=, seed=, glitch= or every=)");
    } else if (name == "duty") {
      std::string_view s = value;
      Decimal d = read_decimal(s, value, "duty");
      u128 per = 1;
      if (s == "%")
        per = 100;
      else if (!s.empty())
        fail("duty " + quoted(value) + " has an unknown unit (use a fraction or %)");
      // Strictly inside (0, 1) on the exact decimal, and still after rounding to duty units.
      u128 den = pow10(d.scale) * per;
      // Both "0.25" and "25%" give 9 000 000 units. The test below needs both forms: 0.00000001 is
      // inside the range but rounds to 0 units, while a huge value is caught by its exact decimal
      // even if units was cut to 64 bits.
      std::uint64_t units = scale_round(Decimal{d.mantissa, d.scale}, Waveform::kTurn / per);
      if (d.mantissa == 0 || d.mantissa >= den || units == 0 || units >= Waveform::kTurn)
        fail("duty " + quoted(value) + " must lie strictly between 0 and 1");
      duty = units;
      have_duty = true;
    } else if (name == "width") {
      if (!pulse) fail("width= is for pulse:FREQ,width=TIME; a square wave takes duty=");
      width = time_of(value);
    } else if (name == "phase") {
      phase = angle_of(value, "phase");
    } else if (name == "jitter") {
      faults.jitter_rms = time_of(value);
    } else if (name == "seed") {
      faults.seed = count_of(value, "seed");
      have_seed = true;
    } else if (name == "glitch") {
      // Without "@", at is npos and the substr below takes the whole value as the width.
      std::size_t at = value.find('@');
      faults.glitch_width = time_of(trim(value.substr(0, at)));
      if (faults.glitch_width == 0) fail("glitch " + quoted(value) + " has no width");
      faults.glitch_phase =
          at == std::string_view::npos ? Waveform::kTurn * 3 / 4 : angle_of(trim(value.substr(at + 1)), "glitch phase");
    } else if (name == "every") {
      faults.glitch_every = count_of(value, "every");
      if (faults.glitch_every == 0) fail("every " + quoted(value) + " must be at least 1");
    } else {
      fail("unknown option " + quoted(name) + " (expected duty, width, phase, jitter, seed, glitch or every)");
    }
  }
  if (pulse && !width) fail("a pulse needs width=TIME");
  if (width) {
    if (have_duty) fail("duty and width exclude each other");
    if (f == 0) fail("a pulse width needs a frequency above 0");
    // The width as a fraction of the period, to the nearest duty unit.
    u128 units = (static_cast<u128>(*width) * f * Waveform::kTurn + 500'000'000'000'000ULL) / 1'000'000'000'000'000ULL;
    if (units == 0 || units >= Waveform::kTurn)
      fail("width " + format_duration(*width) + " must be shorter than the period of " + format_frequency(f));
    duty = static_cast<std::uint64_t>(units);
  }
  // An explicit every=1 equals the default and passes without a glitch.
  if (faults.glitch_every != 1 && faults.glitch_width == 0) fail("every= needs a glitch=");
  if (have_seed && faults.jitter_rms == 0) fail("seed= needs a jitter=");
  // Drawn just for jitter without a seed, so waves without jitter keep seed 0 and stay equal from
  // run to run.
  if (faults.jitter_rms != 0 && !have_seed) faults.seed = drawn_seed();
  Waveform w = Waveform::square(f, duty, phase);
  if (!faults.any()) return w;
  // A frequency of 0 has become a constant level by now; faults on it are reported rather than
  // silently dropped.
  if (w.kind != Waveform::Kind::Square) fail("faults need a frequency above 0");
  return w.with(faults);
}

Waveform waveform_of(std::string_view text) {
  std::size_t colon = text.find(':');
  std::string_view kind = trim(text.substr(0, colon));
  // With no colon, kind holds the whole text, so a bare "square" gets a hint about the missing
  // value and other words the list of waveforms.
  if (colon == std::string_view::npos) {
    if (kind == "const" || kind == "square" || kind == "pulse")
      fail("waveform " + quoted(text) + " needs a value after \":\"");
    fail("unknown waveform " + quoted(kind) + " (expected const:LEVEL, square:FREQ or pulse:FREQ,width=TIME)");
  }
  std::string_view args = trim(text.substr(colon + 1));
  if (kind == "const") {
    if (args == "0" || args == "low") return Waveform::constant(false);
    if (args == "1" || args == "high") return Waveform::constant(true);
    fail("constant level " + quoted(args) + " is not 0, 1, low or high");
  }
  if (kind == "square") return square_of(args, false);
  if (kind == "pulse") return square_of(args, true);
  fail("unknown waveform " + quoted(kind) + " (expected const:LEVEL, square:FREQ or pulse:FREQ,width=TIME)");
}

SignalGenerator signal_of(std::string_view text) {
  if (trim(text).empty()) fail("the description is empty");
  std::vector<std::string_view> parts = split(text, ';');
  // Options use "=" too, so a segment is timed when its "=" comes before the waveform's ":".
  auto timed = [](std::string_view part) {
    // In "0s=square:1k" the "=" comes first, so it is timed; in "square:1k,duty=0.5" the colon
    // does, so it is not.
    std::size_t eq = part.find('='), colon = part.find(':');
    return eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon);
  };
  if (parts.size() == 1 && !timed(parts[0])) return SignalGenerator(waveform_of(parts[0]));
  std::vector<SignalSegment> segs;
  for (std::string_view part : parts) {
    // Reached for a trailing or doubled ";". Tested before timed(), which would otherwise blame a
    // missing start time.
    if (part.empty()) fail("the schedule has an empty segment");
    if (!timed(part)) fail("segment " + quoted(part) + " needs a start time (\"TIME=waveform\")");
    std::size_t eq = part.find('=');
    std::string_view when = trim(part.substr(0, eq));
    Picos t = time_of(when);
    // Checked before the waveform is parsed, so the message can quote the time as typed and errors
    // surface from left to right.
    if (!segs.empty() && t <= segs.back().start)
      fail("segment time " + quoted(when) + " does not come after " + format_seconds(segs.back().start));
    segs.push_back(SignalSegment{t, waveform_of(trim(part.substr(eq + 1)))});
  }
  return SignalGenerator(std::move(segs));
}

}  // namespace

SignalGenerator parse_signal(std::string_view text) {
  try {
    return signal_of(text);
  } catch (const ParseError& e) {
    throw std::invalid_argument("bad signal " + quoted(text) + ": " + e.reason);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("bad signal " + quoted(text) + ": " + e.what());
  }
}

MilliHz parse_frequency(std::string_view text) {
  try {
    return frequency_of(text);
  } catch (const ParseError& e) {
    // The reason already quotes the text, so no prefix is added, unlike in parse_signal.
    throw std::invalid_argument(e.reason);
  }
}

Picos parse_time(std::string_view text) {
  try {
    return time_of(text);
  } catch (const ParseError& e) {
    throw std::invalid_argument(e.reason);
  }
}

}  // namespace gcsim
