#pragma once
// The board's event queue. Peripherals are lazy: they compute their state on access and arm one
// event for the next moment at which something they own changes on its own (a compare match, an
// overflow, an oscillator becoming ready). The CPU runs until the earliest armed event, then the
// board fires every due event in time order.
#include <functional>
#include <string>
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

 private:
  friend class Scheduler;
  Scheduler& sched_;
  std::string name_;
  Handler handler_;
  Picos when_ = kNever;
};

class Scheduler {
 public:
  // Earliest armed event time, kNever if none.
  Picos next_time() const;
  // Fires, in time order, every event armed for a time <= now. A handler may arm events again
  // (also for times <= now, which then fire in this same call). Returns the number fired.
  std::size_t run_due(Picos now);

 private:
  friend class Event;
  void add(Event* e);
  void remove(Event* e);
  void changed() { cache_valid_ = false; }
  std::vector<Event*> events_;
  mutable bool cache_valid_ = false;
  mutable Picos cached_next_ = kNever;
};

}  // namespace gcsim
