#pragma once
// What a person reading the display sees: the controller changes its text one character at a
// time, and a screen is the text once it has stood still for a settling time (a field update
// takes a few milliseconds). The log keeps every change of the visible text, the settled screens,
// and the number each settled screen shows in the value field, and notes when the field, having
// shown a number, first stops showing one (a changed layout, or a firmware that writes something
// else there).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gatecount_design.h"
#include "sim/core/bounded_log.hpp"
#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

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
  // The number the field shows, if its text is one number (digits, spaces around them, up to ten
  // digits); what lies outside the field does not matter.
  std::optional<std::int64_t> value(const std::string& row1, const std::string& row2) const;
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
  std::optional<std::int64_t> value_of(const LcdFrame& f) const { return field_.value(f.row1, f.row2); }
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

  // The number a text shows, if it is exactly one number (up to ten digits, spaces around it).
  static std::optional<std::int64_t> parse_value(const std::string& text);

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
