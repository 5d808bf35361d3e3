#include "sim/core/scheduler.hpp"

#include <algorithm>

namespace gcsim {

Event::Event(Scheduler& s, std::string name, Handler h) : sched_(s), name_(std::move(name)), handler_(std::move(h)) {
  sched_.add(this);
}

Event::~Event() { sched_.remove(this); }

void Event::arm(Picos when) {
  when_ = when;
  sched_.changed();
}

void Event::disarm() {
  when_ = kNever;
  sched_.changed();
}

void Scheduler::add(Event* e) {
  events_.push_back(e);
  changed();
}

void Scheduler::remove(Event* e) {
  events_.erase(std::remove(events_.begin(), events_.end(), e), events_.end());
  changed();
}

Picos Scheduler::next_time() const {
  if (!cache_valid_) {
    Picos t = kNever;
    for (const Event* e : events_) t = std::min(t, e->when_);
    cached_next_ = t;
    cache_valid_ = true;
  }
  return cached_next_;
}

std::size_t Scheduler::run_due(Picos now) {
  std::size_t fired = 0;
  for (;;) {
    Event* first = nullptr;
    for (Event* e : events_) {
      if (e->when_ <= now && (first == nullptr || e->when_ < first->when_)) first = e;
    }
    if (first == nullptr) return fired;
    Picos when = first->when_;
    first->when_ = kNever;
    changed();
    first->handler_(when);
    ++fired;
  }
}

}  // namespace gcsim
