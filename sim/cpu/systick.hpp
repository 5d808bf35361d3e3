#pragma once
// SysTick, the 24-bit system timer of the Cortex-M4 (ARMv7-M B3.3), at 0xE000E010.
//
// The counter is computed from time, never ticked: it knows its value at an anchor tick and the
// tick clock (HCLK with CLKSOURCE = 1, HCLK / 8 on the STM32F4 with CLKSOURCE = 0). Counting down
// from VAL, it reaches 0 (setting COUNTFLAG, and pending the exception when TICKINT is set) and
// reloads LOAD on the following tick, so one period is LOAD + 1 ticks.
//
// An event is armed for the next wrap only when it can be seen without a register access: when
// TICKINT is set, or when software polls COUNTFLAG and finds it clear (so that an idle loop that
// polls CTRL is not skipped past the wrap).
#include <cstdint>
#include <functional>
#include <tuple>

#include "sim/bus/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"
#include "sim/cpu/nvic.hpp"

namespace gcsim {

class SysTick {
 public:
  // VAL is declared as varying with time alone (RegisterDef::varies_with_time).
  SysTick(Scheduler& sched, ClockSignal& hclk, Nvic& nvic);

  // Register offsets from 0xE000E010.
  static constexpr std::uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;

  void reset(Picos now);
  RegisterBank& bank() { return bank_; }

  std::uint32_t value(Picos now) const;
  bool countflag(Picos now) const;
  bool enabled() const { return ctrl_ & kEnable; }

  // Checkpoints (sim/core/snapshot.hpp); the register window's stored values are kept apart.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.wrap_, s.domain_, s.ctrl_, s.load_, s.v0_, s.anchor_, s.flag_, s.flag_from_, s.poll_armed_);
  }

  static constexpr std::uint32_t kEnable = 1u << 0, kTickint = 1u << 1, kClksource = 1u << 2, kCountflag = 1u << 16;

 private:
  std::uint64_t ticks(Picos now) const { return domain_.cycles_at(now) - anchor_; }
  // Tick count (since the anchor) of the first 1 -> 0 transition after tick a, or UINT64_MAX.
  std::uint64_t next_zero_after(std::uint64_t a) const;
  void rebase(Picos now);  // moves the anchor to now, keeping value and COUNTFLAG
  void rearm(Picos now, bool for_poll);
  MilliHz tick_frequency() const;
  void on_wrap(Picos when);

  Scheduler& sched_;
  ClockSignal& hclk_;
  Nvic& nvic_;
  RegisterBank bank_{"SysTick"};
  Event wrap_;
  ClockDomain domain_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  std::uint32_t v0_ = 0;         // value at the anchor
  std::uint64_t anchor_ = 0;     // domain cycles at the anchor
  bool flag_ = false;            // COUNTFLAG set at or before flag_from_
  std::uint64_t flag_from_ = 0;  // wraps after this tick (since the anchor) set COUNTFLAG
  bool poll_armed_ = false;
};

}  // namespace gcsim
