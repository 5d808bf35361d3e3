#pragma once
// Checkpoints of a part's state, for going back in time under a debugger: a part saves what it
// would need to be put back exactly where it was, and later restores it into itself. A checkpoint
// is only ever restored into the very object that saved it, so the wiring between the parts
// (pointers to each other, listeners, the event queue's links) is neither saved nor touched; only
// what changes while the board runs is.
//
// A part lists its changing members once, as a tuple of references, and these helpers do the rest:
//
//   template <class Self> static auto state(Self& s) { return std::tie(s.count_, s.level_, s.event_); }
// and, in the part's source file (where its class is complete):
//   std::unique_ptr<snapshot::Saved> Part::save() const { return snapshot::capture(state(*this)); }
//   void Part::restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }
//
// How a member is kept is its type's Keep<T>: by default a copy of its value; an Event by its armed
// time (restoring re-arms it); a BoundedLog, which only grows, by its length (restoring drops what
// came after); a Wire or ClockSignal by its level or frequency, set without telling its listeners
// (they are restored too, to the state they had heard of it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "sim/core/bounded_log.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"

namespace gcsim::snapshot {

// The saved state of one part; only the part that made it can read it.
class Saved {
 public:
  virtual ~Saved() = default;
  // About how much memory the checkpoint holds (for the debugger's checkpoint budget).
  virtual std::size_t bytes() const = 0;
};

// A saved state that is a set of other parts' saved states, in a fixed order.
class SavedParts final : public Saved {
 public:
  void add(std::unique_ptr<Saved> s) { parts_.push_back(std::move(s)); }
  const Saved& operator[](std::size_t i) const { return *parts_.at(i); }
  std::size_t size() const { return parts_.size(); }
  std::size_t bytes() const override {
    std::size_t n = sizeof *this + parts_.size() * sizeof(void*);
    for (const auto& p : parts_) n += p->bytes();
    return n;
  }

 private:
  std::vector<std::unique_ptr<Saved>> parts_;
};

// About how many bytes a kept value holds beyond its own size.
template <class T>
std::size_t heap_bytes(const T&) {
  return 0;
}
template <class T>
std::size_t heap_bytes(const std::vector<T>& v) {
  std::size_t n = v.capacity() * sizeof(T);
  for (const T& x : v) n += heap_bytes(x);
  return n;
}
inline std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

template <class T>
struct Keep {
  using type = T;
  static type save(const T& v) { return v; }
  static void restore(T& v, const type& s) { v = s; }
};

template <>
struct Keep<Event> {
  using type = Picos;
  static type save(const Event& e) { return e.when(); }
  static void restore(Event& e, type when) {
    if (when == kNever)
      e.disarm();
    else
      e.arm(when);
  }
};

template <class T>
struct Keep<BoundedLog<T>> {
  using type = typename BoundedLog<T>::Mark;
  static type save(const BoundedLog<T>& log) { return log.mark(); }
  static void restore(BoundedLog<T>& log, const type& m) { log.rewind(m); }
};

template <>
struct Keep<Diagnostics> {
  using type = Diagnostics::Mark;
  static type save(const Diagnostics& d) { return d.mark(); }
  static void restore(Diagnostics& d, const type& m) { d.rewind(m); }
};

template <>
struct Keep<Wire> {
  using type = bool;
  static type save(const Wire& w) { return w.level(); }
  static void restore(Wire& w, type level) { w.restore_level(level); }
};

template <>
struct Keep<ClockSignal> {
  using type = MilliHz;
  static type save(const ClockSignal& c) { return c.frequency(); }
  static void restore(ClockSignal& c, type f) { c.restore_frequency(f); }
};

template <class T, std::size_t N>
struct Keep<std::array<T, N>> {
  using type = std::array<typename Keep<T>::type, N>;
  static type save(const std::array<T, N>& a) {
    type s{};
    for (std::size_t i = 0; i < N; ++i) s[i] = Keep<T>::save(a[i]);
    return s;
  }
  static void restore(std::array<T, N>& a, const type& s) {
    for (std::size_t i = 0; i < N; ++i) Keep<T>::restore(a[i], s[i]);
  }
};

template <class... T>
class SavedTuple final : public Saved {
 public:
  using Values = std::tuple<typename Keep<T>::type...>;
  explicit SavedTuple(Values v) : values(std::move(v)) {}
  std::size_t bytes() const override {
    return sizeof *this + std::apply([](const auto&... x) { return (std::size_t{0} + ... + heap_bytes(x)); }, values);
  }
  Values values;
};

// Saves the members a part names (a tuple of references to them, as std::tie gives).
template <class... T>
std::unique_ptr<Saved> capture(const std::tuple<T&...>& members) {
  using S = SavedTuple<std::remove_const_t<T>...>;
  return std::make_unique<S>(std::apply(
      [](const T&... m) { return typename S::Values(Keep<std::remove_const_t<T>>::save(m)...); }, members));
}

// Puts back what capture() saved from the same members.
template <class... T>
void put(const std::tuple<T&...>& members, const Saved& saved) {
  static_assert((!std::is_const_v<T> && ...), "restore into the part itself, not a const view of it");
  using S = SavedTuple<T...>;
  const S* s = dynamic_cast<const S*>(&saved);
  if (s == nullptr) throw std::bad_cast();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (Keep<std::remove_const_t<T>>::restore(std::get<I>(members), std::get<I>(s->values)), ...);
  }(std::index_sequence_for<T...>{});
}

}  // namespace gcsim::snapshot
