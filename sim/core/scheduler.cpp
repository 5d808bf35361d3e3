/*
 * Keeps the registered events in one vector, sorted by source priority and then creation number,
 * and finds the earliest by scanning their times. Constructing an Event registers it and
 * destroying it removes it, so the scheduler must outlive its events. Each change to an armed time
 * or to the set of events drops the cached minimum, which next_time rebuilds on demand.
 */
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
  e->priority_ = priority_of(e->source());
  e->created_ = created_++;
  events_.push_back(e);
  sort();
  changed();
}

int Scheduler::priority_of(std::string_view source) const {
  for (const auto& [name, priority] : priorities_)
    if (name == source) return priority;
  return kUnranked;
}

void Scheduler::set_priority(std::string_view source, int priority) {
  bool known = false;
  for (auto& [name, p] : priorities_)
    if (name == source) p = priority, known = true;
  if (!known) priorities_.emplace_back(source, priority);
  for (Event* e : events_)
    if (e->source() == source) e->priority_ = priority;
  sort();
}

void Scheduler::sort() {
  std::sort(events_.begin(), events_.end(), [](const Event* a, const Event* b) {
    return a->priority_ != b->priority_ ? a->priority_ < b->priority_ : a->created_ < b->created_;
  });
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
      // Strict < keeps the earlier vector entry on a tie: of two events at 500, the one with the
      // lower priority number fires first.
      if (e->when_ <= now && (first == nullptr || e->when_ < first->when_)) first = e;
    }
    if (first == nullptr) return fired;
    Picos when = first->when_;
    // Disarmed before the handler runs, so that a time the handler arms on this same event
    // survives.
    first->when_ = kNever;
    changed();
    first->handler_(when);
    ++fired;
  }
}

}  // namespace gcsim
