#pragma once
// What a person reading the display sees: the controller changes its text one character at a
// time, and a screen is the text once it has stood still for a settling time (a field update
// takes a few milliseconds). The log keeps every change of the visible text, the settled screens,
// and the number each settled screen shows in the value field, and notes when the field, having
// shown a number, first stops showing one (a changed layout, or a firmware that writes something
// else there).
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gatecount_design.h"
#include "sim/core/bounded_log.hpp"
#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

// A number as the display writes it, kept exactly: its digits with the point taken out (`units`)
// and how many of them stand after the point (`decimals`). The gated image's counts have none
// (1000 is {1000, 0}); the reciprocal readings of the auto image have a point somewhere in their
// eight columns: "50.00003" is {5000003, 5}, "440.0000" {4400000, 4}, "0.500000" {500000, 6}.
// No binary floating point: two readings are compared as numbers by bringing both to the larger
// count of decimals in 128-bit integers.
struct Reading {
  static constexpr int kMaxDecimals = 18;
  std::int64_t units = 0;
  int decimals = 0;

  constexpr Reading() = default;
  // A count is a reading without decimals.
  constexpr Reading(std::int64_t count) : units(count) {}  // NOLINT(google-explicit-constructor)
  constexpr Reading(std::int64_t u, int d) : units(u), decimals(d) {}

  // The digits as the display shows them, leading zeros of the whole part dropped: "1000",
  // "50.00003", "0.500000" ("-3.5" for an expected value below zero).
  std::string text() const;
  // For drawing only (a plot's y position): the nearest double.
  double approximate() const;
  // The same digits: 440.0000 and 440.000 are different readings (compare() orders numbers).
  bool operator==(const Reading&) const = default;
};

// The order of the numbers: compare(440.0000, 440) is equal.
std::strong_ordering compare(const Reading& a, const Reading& b);
// |value - expected| <= |tolerance|, exactly.
bool within(const Reading& value, const Reading& expected, const Reading& tolerance);
// a * b / 10^shift, exactly; none when that does not fit a Reading (more than kMaxDecimals
// decimals once trailing zeros are dropped, or units beyond 64 bits).
std::optional<Reading> scaled_product(const Reading& a, const Reading& b, int shift);
std::ostream& operator<<(std::ostream& o, const Reading& r);

// A number as written in a field or a file: digits with at most one decimal point, a digit on
// each side of it, at most `max_digits` digits (18 at most) after the leading zeros, nothing else
// ("440.0000", "1000", "0.500000"; not "1.2.3", ".5", "5.", "+1", "1e3", " 1"). A leading '-' only
// where `signed_ok`.
std::optional<Reading> parse_reading(std::string_view text, int max_digits, bool signed_ok = false);

struct LcdFrame {
  Picos time = 0;
  std::string row1, row2;  // 16 raw character codes each
};

struct DisplayedValue {
  Picos time = 0;
  Reading value;
};

// Where the display shows the number the board follows: `width` columns from `column` (counted
// from 0) of `row` (1 or 2, as people count rows). The default is the firmware's field, read from
// the design it is built from (firmware/Core/Inc/gatecount_design.h): the value field with the
// column before it, which counts of eight digits take as well.
struct ValueField {
  int row = design::kValueRow + 1;
  int column = design::kValueFirstColumn - 1;
  int width = design::kValueWidth + 1;
  // "row 2 columns 4-11" ("row 1 column 3" for one column).
  std::string text() const;
  // "2:4:8", as --value-field takes it.
  std::string option_text() const;
  // The number the field shows, if its text is one number (ScreenLog::parse_value); what lies
  // outside the field does not matter.
  std::optional<Reading> value(const std::string& row1, const std::string& row2) const;
  bool operator==(const ValueField&) const = default;
};

// "ROW:COL:WIDTH" (row 1 or 2, the field within the display's 16 columns). Throws
// std::invalid_argument with one line saying what is wrong.
ValueField parse_value_field(const std::string& text);

class ScreenLog {
 public:
  using Listener = std::function<void(const LcdFrame&)>;

  explicit ScreenLog(Picos settle, ValueField field = {}) : settle_(settle), field_(field) {}
  const ValueField& field() const { return field_; }
  // The number a screen shows in the value field.
  std::optional<Reading> value_of(const LcdFrame& f) const { return field_.value(f.row1, f.row2); }
  // The first settled screen without a number in the field after one with a number, if any.
  std::optional<Picos> value_lost() const { return value_lost_; }

  // Called on every change of the visible text (from the display controller).
  void text_changed(Picos t, const std::string& row1, const std::string& row2);
  // Takes the pending text as a screen if it has stood still long enough by `now` (or at once
  // with `force`, at the end of a run). A screen equal to the previous one is not repeated.
  void settle(Picos now, bool force = false);

  void on_screen(Listener l) { listeners_.push_back(std::move(l)); }
  // While muted, screens are logged but listeners hear nothing (a debugger replaying the run).
  void mute(bool on) { muted_ = on; }
  // Checkpoints (sim/core/snapshot.hpp).
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);
  // Bounded: the first kScreenLimit screens and values and the first kChangeLimit text changes
  // (each over 30 hours of the gatecount image) are kept; the counts include the rest.
  static constexpr std::size_t kScreenLimit = 100'000, kChangeLimit = 100'000;
  const std::vector<LcdFrame>& screens() const { return screens_.items(); }
  const std::vector<LcdFrame>& changes() const { return changes_.items(); }
  const std::vector<DisplayedValue>& values() const { return values_.items(); }
  std::uint64_t screen_count() const { return screens_.total(); }
  std::uint64_t change_count() const { return changes_.total(); }

  // Display updates: each burst of data writes to the display (times of the writes the controller
  // accepted), over once the bus has been quiet for the settling time. `with_count` of them left a
  // number in the value field. A field rewritten with the count it already showed is an update too, though
  // the text does not change. Counted over the kept text changes.
  struct Updates {
    std::size_t all = 0, with_count = 0;
  };
  Updates updates(const std::vector<Picos>& data_writes) const;

  // The number a text shows, if it is exactly one number, spaces around it: up to ten digits after
  // the leading zeros, with at most one decimal point between two digits ("    50.00003    ",
  // "    1000"); no sign.
  static constexpr int kMaxDigits = 10;
  static std::optional<Reading> parse_value(const std::string& text);

 private:
  Picos settle_;
  ValueField field_;
  std::optional<Picos> value_lost_;
  BoundedLog<LcdFrame> screens_{kScreenLimit}, changes_{kChangeLimit};
  std::optional<LcdFrame> pending_;
  std::vector<Listener> listeners_;
  BoundedLog<DisplayedValue> values_{kScreenLimit};
  bool muted_ = false;

  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.value_lost_, s.screens_, s.changes_, s.pending_, s.values_);
  }
};

}  // namespace gcsim
