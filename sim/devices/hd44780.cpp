/*
 * Emulates a character LCD controller from port pin levels: a falling edge of E becomes a
 * transfer, accepted transfers become instructions or data writes, and changes in the visible text
 * go to listeners. on_port checks bus timing and hands the latched nibble to strobe, which drops
 * it during reset, takes it as a byte in 8-bit mode or pairs it with another in 4-bit mode. accept
 * then runs execute, sets the busy window that reject_if_busy tests on later strobes, and calls
 * refresh. Intervals are differences between the caller's times, so calls must come in time order.
 */
#include "sim/devices/hd44780.hpp"

#include <utility>

#include "sim/core/text.hpp"

namespace gcsim {
namespace {

// Instruction codes (the highest set bit selects the instruction).
constexpr std::uint8_t kClear = 0x01;
constexpr std::uint8_t kHome = 0x02;
constexpr std::uint8_t kEntryMode = 0x04;    // I/D bit 1, S bit 0
constexpr std::uint8_t kDisplayCtrl = 0x08;  // D bit 2, C bit 1, B bit 0
constexpr std::uint8_t kShift = 0x10;        // S/C bit 3, R/L bit 2
constexpr std::uint8_t kFunctionSet = 0x20;  // DL bit 4, N bit 3, F bit 2
constexpr std::uint8_t kSetCgram = 0x40;     // ACG 5:0
constexpr std::uint8_t kSetDdram = 0x80;     // ADD 6:0

constexpr std::uint8_t kBlank = 0x20;

}  // namespace

// Starts from the default column, so execution times and initialisation waits keep their values.
// Units are picoseconds: 500'000 is 500 ns.
Hd44780Timing Hd44780Timing::supply_5v() {
  Hd44780Timing t;
  t.e_cycle = 500'000;
  t.e_pulse = 230'000;
  t.address_setup = 40'000;
  t.address_hold = 10'000;
  t.data_setup = 80'000;
  t.data_hold = 10'000;
  t.power_on = 15 * kPsPerMs;
  return t;
}

std::string hd44780_describe(std::uint8_t b, bool rs) {
  if (rs) {
    std::string s = "data " + hex(b, 2);
    if (b >= 0x20 && b < 0x7F) s += std::string(" '") + static_cast<char>(b) + "'";
    return s;
  }
  const char* name = "clear display";
  // Tests run from the highest bit down, so lower bits count as operands: 0x28 fails the first two
  // tests and is named a function set, although bit 3 is also set.
  if (b & kSetDdram)
    name = "set DDRAM address";
  else if (b & kSetCgram)
    name = "set CGRAM address";
  else if (b & kFunctionSet)
    name = "function set";
  else if (b & kShift)
    name = "cursor/display shift";
  else if (b & kDisplayCtrl)
    name = "display on/off control";
  else if (b & kEntryMode)
    name = "entry mode set";
  else if (b & kHome)
    name = "return home";
  else if (b == 0)
    name = "no instruction";
  return std::string(name) + " (" + hex(b, 2) + ")";
}

Hd44780::Hd44780(Diagnostics& diag, Hd44780Pins pins, Hd44780Timing timing)
    : diag_(diag), pins_(pins), timing_(timing), reset_end_(timing.power_on) {
  ddram_.fill(kBlank);
  // The rows must start at full width, because refresh compares whole strings and would otherwise
  // announce a blank display as a change.
  rows_[0] = rows_[1] = std::string(kColumns, ' ');
}

// The message is made only for a report that is kept: an image that breaks the timing on every
// transfer reports millions of times a second, and all but the first of each kind are counted.
template <class MakeMessage>
void Hd44780::violation(Picos t, const char* code, MakeMessage&& message) {
  if (diag_.counts_only("HD44780", code)) {
    diag_.count(t, Severity::Violation, "HD44780", code);
    return;
  }
  // The callback runs before this returns, so callers may capture locals by reference, but they
  // must report before overwriting the times the message reads.
  diag_.report(t, Severity::Violation, "HD44780", code, message());
}

void Hd44780::on_port(std::uint16_t levels, std::uint16_t driven, Picos now) {
  auto pin = [&](unsigned bit, bool undriven) {
    std::uint16_t m = static_cast<std::uint16_t>(1u << bit);
    return (driven & m) ? (levels & m) != 0 : undriven;
  };
  std::uint8_t d = static_cast<std::uint8_t>(pin(pins_.d4, true) | pin(pins_.d5, true) << 1 | pin(pins_.d6, true) << 2 |
                                             pin(pins_.d7, true) << 3);
  bool rs = pin(pins_.rs, true);
  bool e = pin(pins_.e, false);

  // Data and RS are handled before E. If one call changes data and drops E, the new nibble is
  // latched and reported as a setup violation with an interval of 0, while the hold check is
  // skipped because e_ is still high.
  if (d != data_) {
    if (!e_ && seen_fall_ && now - e_fall_ < timing_.data_hold)
      violation(now, "hold", [&] {
        return "D7-D4 changed " + duration_text(now - e_fall_) + " after E fell, needs " + duration_text(timing_.data_hold) +
               " (tH)";
      });
    data_ = d;
    data_changed_ = now;
  }
  if (rs != rs_) {
    if (e_)
      rs_moved_while_high_ = true;
    else if (seen_fall_ && now - e_fall_ < timing_.address_hold)
      violation(now, "hold", [&] {
        return "RS changed " + duration_text(now - e_fall_) + " after E fell, needs " + duration_text(timing_.address_hold) +
               " (tAH)";
      });
    rs_ = rs;
    rs_changed_ = now;
  }
  if (e == e_) return;
  e_ = e;
  if (e) {
    if (seen_rise_ && now - e_rise_ < timing_.e_cycle)
      violation(now, "e-cycle", [&] {
        return "E rose " + duration_text(now - e_rise_) + " after the previous rise, needs " + duration_text(timing_.e_cycle) +
               " (tcycE)";
      });
    if (now - rs_changed_ < timing_.address_setup)
      violation(now, "setup", [&] {
        return "RS changed " + duration_text(now - rs_changed_) + " before E rose, needs " +
               duration_text(timing_.address_setup) + " (tAS)";
      });
    e_rise_ = now;
    seen_rise_ = true;
    rs_moved_while_high_ = false;
    return;
  }
  if (now - e_rise_ < timing_.e_pulse)
    violation(now, "e-pulse", [&] {
      return "E high for " + duration_text(now - e_rise_) + ", needs " + duration_text(timing_.e_pulse) + " (PWEH)";
    });
  if (rs_moved_while_high_)
    violation(now, "setup", [&] {
      return "RS changed while E was high (it must settle " + duration_text(timing_.address_setup) + " before E rises, tAS)";
    });
  if (now - data_changed_ < timing_.data_setup)
    violation(now, "setup", [&] {
      return "D7-D4 changed " + duration_text(now - data_changed_) + " before E fell, needs " +
             duration_text(timing_.data_setup) + " (tDSW)";
    });
  e_fall_ = now;
  seen_fall_ = true;
  // Timing violations are only reported; the nibble is still delivered, and only reset or a busy
  // controller makes a transfer ignored.
  strobe(data_, rs_, now);
}

void Hd44780::strobe(std::uint8_t nibble, bool rs, Picos now) {
  if (now < reset_end_) {
    // Still the 8-bit interface of the reset state: one strobe, one (lost) byte.
    LcdTransfer lost{now, rs, true, nibble, false};
    violation(now, "power-on-reset", [&] {
      return hd44780_describe(lost.byte(), rs) + " came " + duration_text(now) +
             " after power-on; the controller's internal reset runs until " + duration_text(reset_end_) + ": ignored";
    });
    transfers_.push_back(lost);
    return;
  }
  if (eight_bit_) {
    // The unwired low half reads as ones, so nibble 3 becomes 0x3F. Nibble 2 becomes 0x2F, which
    // selects 4-bit transfers but also sets the two-line and font bits until a full function set
    // byte replaces them.
    std::uint8_t b = static_cast<std::uint8_t>(nibble << 4 | 0x0F);
    if (reject_if_busy(hd44780_describe(b, rs), now)) {
      transfers_.push_back(LcdTransfer{now, rs, true, nibble, false});
      return;
    }
    accept(b, rs, LcdTransfer{now, rs, true, nibble, true});
    return;
  }
  if (!have_high_) {
    // Set even when the nibble is refused, so the next strobe still counts as the low half. The
    // verdict is kept in high_ignored_, and the low nibble is dropped even if the busy time ends
    // in between.
    have_high_ = true;
    high_ = nibble;
    high_ignored_ =
        reject_if_busy(std::string(rs ? "data" : "instruction") + " byte with high nibble " + hex(nibble & 0xFF, 2), now);
    return;
  }
  have_high_ = false;
  std::uint8_t b = static_cast<std::uint8_t>(high_ << 4 | nibble);
  if (high_ignored_) {
    transfers_.push_back(LcdTransfer{now, rs, false, b, false});
    return;
  }
  accept(b, rs, LcdTransfer{now, rs, false, b, true});
}

bool Hd44780::reject_if_busy(const std::string& what, Picos now) {
  // A byte arriving exactly at busy_until_ is accepted.
  if (now >= busy_until_) return false;
  Picos since = now - last_start_, needs = busy_until_ - last_start_;
  if (init_stage_ == 1 || init_stage_ == 2) {
    violation(now, "init-wait", [&] {
      return what + " came " + duration_text(since) + " after " + last_name_ + ", needs more than " + duration_text(needs) +
             " (the busy flag cannot be checked yet): ignored";
    });
  } else {
    violation(now, "busy", [&] {
      return what + " arrived " + duration_text(since) + " after " + last_name_ + ", which executes for " + duration_text(needs) +
             ": ignored";
    });
  }
  return true;
}

void Hd44780::accept(std::uint8_t b, bool rs, LcdTransfer record) {
  Picos now = record.time;
  std::string name = hd44780_describe(b, rs);
  if (init_stage_ < 3) {
    bool function_set_8bit = !rs && (b & 0xF0) == 0x30;
    // Three 8-bit function sets step the stage 0, 1, 2, 3; any other accepted byte ends the
    // sequence at once. This runs before execute because it needs the interface mode in which the
    // byte arrived.
    init_stage_ = function_set_8bit && init_stage_ < 2 && eight_bit_ ? init_stage_ + 1 : 3;
  }
  Picos exec = execute(b, rs, now);
  // Stages 1 and 2 hold only for the byte that just reached them, since the next accepted byte
  // moves on. Its normal execution time is replaced by the longer initialisation wait.
  if (init_stage_ == 1)
    exec = timing_.init_first, name = "the first " + name;
  else if (init_stage_ == 2)
    exec = timing_.init_second, name = "the second " + name;
  busy_until_ = now + exec;
  last_start_ = now;
  last_name_ = std::move(name);
  transfers_.push_back(record);
  // Comes last, so listeners see the busy time and transfer log already updated.
  refresh(now);
}

// Maps a controller address to an index in ddram_, or -1 if the line mode lacks it. With two
// lines, 0x27 gives 39, 0x28 gives -1, 0x40 gives 40 and 0x67 gives 79.
int Hd44780::ddram_index(std::uint8_t a) const {
  a &= 0x7F;
  if (!two_lines_) return a < 80 ? a : -1;
  unsigned col = a & 0x3F;
  if (col >= 40) return -1;
  return (a & 0x40 ? 40 : 0) + static_cast<int>(col);
}

std::uint8_t Hd44780::ddram(std::uint8_t address) const {
  int i = ddram_index(address);
  return i < 0 ? kBlank : ddram_[static_cast<std::size_t>(i)];
}

std::uint8_t Hd44780::next_address(std::uint8_t a, bool up) const {
  // The address counter skips the gap between the lines and wraps at the end of DDRAM.
  if (two_lines_) {
    if (up) return a == 0x27 ? 0x40 : a == 0x67 ? 0x00 : static_cast<std::uint8_t>((a + 1) & 0x7F);
    return a == 0x00 ? 0x67 : a == 0x40 ? 0x27 : static_cast<std::uint8_t>((a - 1) & 0x7F);
  }
  if (up) return a == 0x4F ? 0x00 : static_cast<std::uint8_t>((a + 1) & 0x7F);
  return a == 0x00 ? 0x4F : static_cast<std::uint8_t>((a - 1) & 0x7F);
}

void Hd44780::write_data(std::uint8_t b) {
  if (cgram_mode_) {
    cgram_[acg_] = b;
    // The mask wraps the 64 bytes both ways: 63 goes to 0, and 0 goes to 63.
    acg_ = static_cast<std::uint8_t>((increment_ ? acg_ + 1 : acg_ - 1) & 0x3F);
    return;
  }
  int i = ddram_index(ac_);
  // A write to a missing address is dropped, but the address counter and any display shift still
  // advance.
  if (i >= 0) ddram_[static_cast<std::size_t>(i)] = b;
  ac_ = next_address(ac_, increment_);
  if (shift_on_write_) {
    // S = 1 moves the whole display against the cursor: left when incrementing.
    unsigned span = shift_span();
    // Adding span - 1 steps back without going below zero in unsigned arithmetic: with a span of
    // 40, shift 0 becomes 39.
    shift_ = increment_ ? (shift_ + 1) % span : (shift_ + span - 1) % span;
  }
}

// Applies one byte to the controller state and returns how long it keeps the controller busy. A
// byte of 0 changes nothing but still costs the ordinary time.
Picos Hd44780::execute(std::uint8_t b, bool rs, Picos now) {
  if (rs) {
    write_data(b);
    return timing_.exec_data;
  }
  if (b & kSetDdram) {
    ac_ = b & 0x7F;
    cgram_mode_ = false;
    if (ddram_index(ac_) < 0)
      diag_.report(now, Severity::Warning, "HD44780", "ddram-address",
                   "DDRAM address " + hex(ac_, 2) + " does not exist in " + (two_lines_ ? "2-line" : "1-line") +
                       " mode; data written there is lost");
  } else if (b & kSetCgram) {
    acg_ = b & 0x3F;
    cgram_mode_ = true;
  } else if (b & kFunctionSet) {
    eight_bit_ = b & 0x10;
    two_lines_ = b & 0x08;
    font_5x10_ = b & 0x04;
    // Keeps shift_ below the new span: a shift of 50 in 1-line mode becomes 10 in 2-line mode.
    shift_ %= shift_span();
  } else if (b & kShift) {
    bool display = b & 0x08, right = b & 0x04;
    if (display) {
      unsigned span = shift_span();
      shift_ = right ? (shift_ + span - 1) % span : (shift_ + 1) % span;
    } else {
      ac_ = next_address(ac_, right);
    }
  } else if (b & kDisplayCtrl) {
    display_on_ = b & 0x04;
    cursor_on_ = b & 0x02;
    blink_on_ = b & 0x01;
  } else if (b & kEntryMode) {
    increment_ = b & 0x02;
    shift_on_write_ = b & 0x01;
  } else if (b & kHome) {
    ac_ = 0;
    cgram_mode_ = false;
    shift_ = 0;
    return timing_.exec_clear;
  } else if (b == kClear) {
    ddram_.fill(kBlank);
    ac_ = 0;
    cgram_mode_ = false;
    shift_ = 0;
    // Clear restores incrementing, which return home does not, and leaves shift_on_write_ as it
    // was.
    increment_ = true;
    return timing_.exec_clear;
  }
  return timing_.exec;
}

void Hd44780::refresh(Picos now) {
  std::array<std::string, 2> rows{std::string(kColumns, ' '), std::string(kColumns, ' ')};
  if (display_on_) {
    for (unsigned c = 0; c < kColumns; ++c) {
      if (two_lines_) {
        // Both lines scroll together and wrap within their own 40 bytes: at shift 30, column 10
        // shows index 0 above and 40 below.
        unsigned col = (c + shift_) % 40;
        rows[0][c] = static_cast<char>(ddram_[col]);
        rows[1][c] = static_cast<char>(ddram_[40 + col]);
      } else {
        rows[0][c] = static_cast<char>(ddram_[(c + shift_) % 80]);
      }
    }
  }
  // Writes outside the visible window and cursor changes end here without a listener call.
  if (rows == rows_) return;
  rows_ = std::move(rows);
  for (auto& l : listeners_) l(now, rows_[0], rows_[1]);
}

std::unique_ptr<snapshot::Saved> Hd44780::save() const { return snapshot::capture(state(*this)); }

// Restores only the members listed in state, so a new state field must be added there. Listeners,
// pins and timing stay as they are, and no listener is called from here.
void Hd44780::restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }

}  // namespace gcsim
