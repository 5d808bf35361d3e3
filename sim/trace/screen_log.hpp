#pragma once
// What a person reading the display sees: the controller changes its text one character at a
// time, and a screen is the text once it has stood still for a settling time (a field update
// takes a few milliseconds). The log keeps every change of the visible text, the settled screens,
// and the number each settled screen shows on row 2.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/bounded_log.hpp"
#include "sim/core/time.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

class ScreenLog {
 public:
  using Listener = std::function<void(const LcdFrame&)>;

  explicit ScreenLog(Picos settle) : settle_(settle) {}

  // Called on every change of the visible text (from the display controller).
  void text_changed(Picos t, const std::string& row1, const std::string& row2);
  // Takes the pending text as a screen if it has stood still long enough by `now` (or at once
  // with `force`, at the end of a run). A screen equal to the previous one is not repeated.
  void settle(Picos now, bool force = false);

  void on_screen(Listener l) { listeners_.push_back(std::move(l)); }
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
  // number on row 2. A field rewritten with the count it already showed is an update too, though
  // the text does not change. Counted over the kept text changes.
  struct Updates {
    std::size_t all = 0, with_count = 0;
  };
  Updates updates(const std::vector<Picos>& data_writes) const;

  // The number a row shows, if it shows exactly one number (up to ten digits).
  static std::optional<std::int64_t> parse_value(const std::string& row);

 private:
  Picos settle_;
  BoundedLog<LcdFrame> screens_{kScreenLimit}, changes_{kChangeLimit};
  std::optional<LcdFrame> pending_;
  std::vector<Listener> listeners_;
  BoundedLog<DisplayedValue> values_{kScreenLimit};
};

}  // namespace gcsim
