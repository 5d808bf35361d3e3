#pragma once
// The board's event queue. Peripherals are lazy: they compute their state on access and arm one
// event for the next moment at which something they own changes on its own (a compare match, an
// overflow, an oscillator becoming ready). The CPU runs until the earliest armed event, then the
// board fires every due event in time order.
//
// Events of one instant fire in an order set by whoever wires the sources together, not by the
// order in which they happened to be built: each source has a priority (set_priority, lower
// first), and a source's own events fire in the order they were created. A source is the part of
// an event's name before its first '.': "TIM2" for "TIM2.counter". A source without a priority
// comes after every source with one.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/time.hpp"

namespace gcsim {

class Scheduler;

// One re-armable event owned by a peripheral. It is registered with the scheduler once and armed
// for a time as often as needed; arming again replaces the earlier time.
class Event {
 public:
  using Handler = std::function<void(Picos when)>;
  Event(Scheduler& s, std::string name, Handler h);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void arm(Picos when);
  void disarm();
  bool armed() const { return when_ != kNever; }
  Picos when() const { return when_; }
  const std::string& name() const { return name_; }
  std::string_view source() const { return std::string_view(name_).substr(0, name_.find('.')); }

 private:
  friend class Scheduler;
  Scheduler& sched_;
  std::string name_;
  Handler handler_;
  Picos when_ = kNever;
  int priority_ = 0;
  std::uint64_t created_ = 0;
};

class Scheduler {
 public:
  // Earliest armed event time, kNever if none.
  Picos next_time() const;
  // Fires, in time order, every event armed for a time <= now. A handler may arm events again
  // (also for times <= now, which then fire in this same call). Returns the number fired.
  std::size_t run_due(Picos now);

  // The place of a source's events among those of the same instant (see the top of this file).
  void set_priority(std::string_view source, int priority);
  static constexpr int kUnranked = std::numeric_limits<int>::max();

 private:
  friend class Event;
  void add(Event* e);
  void remove(Event* e);
  void changed() { cache_valid_ = false; }
  int priority_of(std::string_view source) const;
  void sort();
  // In firing order for one instant: run_due takes the first of the earliest, so no tie is
  // decided at run time.
  std::vector<Event*> events_;
  std::vector<std::pair<std::string, int>> priorities_;
  std::uint64_t created_ = 0;
  mutable bool cache_valid_ = false;
  mutable Picos cached_next_ = kNever;
};

}  // namespace gcsim
