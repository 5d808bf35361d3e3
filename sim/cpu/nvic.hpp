#pragma once
// Exception state of the Cortex-M4 (ARMv7-M B1.5) and the NVIC register window.
//
// Each exception number 1..97 has a pending bit, an active bit and a priority. NMI (2) and
// HardFault (3) have the fixed priorities -2 and -1; the others take an 8-bit priority of which
// this device implements the top 4 bits. The priority grouping (AIRCR.PRIGROUP) splits a priority
// into a group priority, which decides pre-emption, and a sub-priority, which only orders pending
// exceptions of the same group.
//
// Device interrupt lines are level signals: a line that is high pends its interrupt, and a line
// that is still high when its handler returns pends it again.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <tuple>

#include "sim/bus/peripheral.hpp"
#include "sim/core/signals.hpp"

namespace gcsim {

constexpr unsigned kNumIrqs = 82;
constexpr unsigned kNumExceptions = 16 + kNumIrqs;  // exception numbers 0 .. 97

namespace exc {
constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
                   kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kIrq0 = 16;
}  // namespace exc

namespace nvic {
// Register offsets from 0xE000E100 (ARMv7-M B3.4.3): one bit per interrupt in each 32-bit word of
// ISER/ICER/ISPR/ICPR/IABR, one byte per interrupt in IPR.
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIpr = 0x300;
}  // namespace nvic

// "NMI", "HardFault", "SysTick", "IRQ 29", ...
std::string exception_name(unsigned exc);

class Nvic : public IrqSink {
 public:
  // `changed` is called whenever a pending, enable or priority state changes, so the core
  // re-evaluates whether to take an exception.
  explicit Nvic(std::function<void()> changed = {});

  void reset();

  // Register window at 0xE000E100 (ISER, ICER, ISPR, ICPR, IABR, IPR).
  RegisterBank& bank() { return bank_; }

  // IrqSink: a device interrupt line.
  void set_irq_level(unsigned irq, bool level, Picos now) override;
  bool irq_line(unsigned irq) const { return irq < kNumIrqs && lines_[irq]; }

  bool pending(unsigned exc) const { return exc < kNumExceptions && pending_[exc]; }
  bool active(unsigned exc) const { return exc < kNumExceptions && active_[exc]; }
  bool irq_enabled(unsigned irq) const { return irq < kNumIrqs && enabled_[irq]; }
  void set_pending(unsigned exc, bool value = true);
  void set_irq_enabled(unsigned irq, bool value);
  // Exception entry: pending cleared, active set.
  void activate(unsigned exc);
  // Exception return: active cleared; a device line still high pends its interrupt again.
  void deactivate(unsigned exc);
  unsigned active_count() const { return static_cast<unsigned>(active_.count()); }

  // Priority byte as software sees it (IPR, SHPR); fixed priorities read 0.
  std::uint8_t priority_byte(unsigned exc) const { return exc < kNumExceptions ? prio_[exc] : 0; }
  void set_priority_byte(unsigned exc, std::uint8_t value);
  // -3 (Reset), -2 (NMI), -1 (HardFault) or the implemented priority 0..240.
  int priority(unsigned exc) const;
  int group_priority(unsigned exc) const;

  unsigned prigroup() const { return prigroup_; }
  void set_prigroup(unsigned g) {
    prigroup_ = g & 7u;
    notify();
  }

  // Execution priority (ARMv7-M B1.5.4): the highest group priority of the active exceptions,
  // boosted by PRIMASK (to 0), FAULTMASK (to -1) and BASEPRI; 256 in thread mode with none active.
  int execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const;
  // The highest-priority pending exception (enabled, for device interrupts), 0 if none.
  unsigned highest_pending() const;
  // The pending exception that pre-empts at execution priority `exec_prio`, 0 if none.
  unsigned preempting(int exec_prio) const;
  bool any_irq_pending() const;

  // Checkpoints (sim/core/snapshot.hpp); the register window's stored values are kept apart.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.pending_, s.active_, s.enabled_, s.lines_, s.prio_, s.prigroup_);
  }

 private:
  void notify() {
    if (changed_) changed_();
  }
  void define_registers();

  RegisterBank bank_{"NVIC"};
  std::function<void()> changed_;
  std::bitset<kNumExceptions> pending_, active_;
  std::bitset<kNumIrqs> enabled_, lines_;
  std::array<std::uint8_t, kNumExceptions> prio_{};
  unsigned prigroup_ = 0;
};

}  // namespace gcsim
