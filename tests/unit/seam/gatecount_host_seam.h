// Host seam of the firmware: the register type and the busy-wait counter type that the
// firmware's device.h uses when built with GATECOUNT_HOST. Both record every access in one
// ordered trace, so that tests see port writes, timer accesses and waits in program order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace gchost {

enum class Kind { Read, Write, Delay };

struct Event {
  Kind kind;
  const void* reg;         // Read/Write: the register
  std::uint32_t value;     // Read/Write: the value read or written
  long requested = 0;      // Delay: the count passed in
  long tests = 0;          // Delay: how often the counter was read (tested)
  bool decrements = true;  // Delay: every store was the value read minus one
};

struct Trace {
  std::vector<Event> events;
  // Called after each register access is recorded (not for delays).
  std::function<void(const Event&)> on_access;
};

Trace& trace();

// A 32-bit device register in test-owned memory.
class Reg32 {
 public:
  operator std::uint32_t() const {
    note(Kind::Read, v_);
    return v_;
  }
  Reg32& operator=(std::uint32_t x) {
    v_ = x;
    note(Kind::Write, x);
    return *this;
  }
  Reg32& operator|=(std::uint32_t x) { return *this = static_cast<std::uint32_t>(*this) | x; }
  Reg32& operator&=(std::uint32_t x) { return *this = static_cast<std::uint32_t>(*this) & x; }
  // Test access that leaves no trace.
  std::uint32_t peek() const { return v_; }
  void poke(std::uint32_t x) { v_ = x; }

 private:
  void note(Kind k, std::uint32_t value) const;
  std::uint32_t v_ = 0;
};

// The busy-wait counter: records one Delay event per delay() call.
class DelayCounter {
 public:
  DelayCounter(long n);
  operator long() const;
  DelayCounter& operator=(long x);

 private:
  long v_;
  std::size_t index_;
  mutable long last_read_;
};

}  // namespace gchost

typedef gchost::Reg32 io32;
typedef volatile std::uint8_t io8;
typedef gchost::DelayCounter delay_count_t;
