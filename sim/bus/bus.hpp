#pragma once
// The peripheral bus: routes an address to the model mapped there, applies the RCC clock gate
// (a peripheral whose bus clock is off reads as zero and ignores writes, as on the device), and
// tells observers (the access trace, the system tests) about every access.
//
// How models are brought to the time of an access (the one mechanism; models rely on it):
// 1. Before an access is dispatched, sync(now) runs. On the board it fires every scheduled event
//    due at or before the access time, of every model, in time order: an oscillator that became
//    ready, a timer's update that moved another timer's gate input. A model never fires its own
//    events from read() or write(). Events of one instant fire in the order of their
//    sources' priorities, set by the chip (sim/core/scheduler.hpp); a model whose input another model drives handles
//    its own event of the instant before the input changes (a timer's overflow at the moment its gate closes, GpTimer).
// 2. The model then answers from its own lazy state at `now`, the time argument of read() and
//    write(): a counter computed from its start time and clock, an input level from the signal.
// 3. A register whose value moves with time alone, with no event marking the change, is declared
//    so by its model (RegisterDef::varies_with_time, or Peripheral::varies_with_time). After
//    reading one, the bus calls the time-dependent-read hook, through which the processor learns
//    that the loop polling it is not at a fixed point and must not be fast-forwarded.
// peek() does none of this: it is a debugger's look that must not change what it looks at.
//
// As emulators log a guest's errors, the bus reports (once per register, as a Warning with the
// PC and the value) an access inside a model's window at an offset where the model has no
// register, and a write that moves bits the register reserves off their reset value
// (Peripheral::reserved_changed).
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bus/peripheral.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

struct BusAccess {
  Picos time = 0;
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  unsigned size = 4;
  bool write = false;
  const Peripheral* target = nullptr;  // null: nothing is mapped there
  bool clock_off = false;              // the access was dropped because the bus clock is off
};

class Bus {
 public:
  using ClockGate = std::function<bool()>;
  using Observer = std::function<void(const BusAccess&)>;

  // Maps `p` at [base, base + size). `gate` (optional) says whether its bus clock runs.
  void map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate = {});

  // Whether an address lies in a mapped window.
  bool mapped(std::uint32_t address) const { return lookup(address) != nullptr; }
  const Peripheral* peripheral_at(std::uint32_t address) const;
  // "TIM3.SR"-style name for an address, or a hex string.
  std::string describe(std::uint32_t address) const;

  // Returns false (and leaves value alone) when nothing is mapped at the address.
  //
  // peek() reads as a debugger would: no sync, no observers; the clock gate still applies (a
  // block without its clock reads 0), and none of a read's side effects (Peripheral::peek).
  bool peek(std::uint32_t address, Picos now, std::uint32_t& value) const;
  bool read(std::uint32_t address, unsigned size, Picos now, std::uint32_t pc, std::uint32_t& value);
  bool write(std::uint32_t address, std::uint32_t value, unsigned size, Picos now, std::uint32_t pc);

  void add_observer(Observer o) { observers_.push_back(std::move(o)); }
  // Where the guest's errors go (see the top of this file); none by default.
  void report_guest_errors(Diagnostics* diag) { guest_errors_ = diag; }

  // Called with the access time before every access is dispatched (step 1 above).
  void set_sync(std::function<void(Picos)> sync) { sync_ = std::move(sync); }
  // Called after every read of a register that varies with time alone (step 3 above).
  void set_time_dependent_read(std::function<void()> hook) { time_dependent_read_ = std::move(hook); }

  struct Mapping {
    std::uint32_t base, size;
    Peripheral* p;
    ClockGate gate;
  };
  const std::vector<Mapping>& mappings() const { return maps_; }

  // Checkpoints (sim/core/snapshot.hpp): which guest errors have been reported.
  std::unique_ptr<snapshot::Saved> save() const { return snapshot::capture(std::tie(reported_)); }
  void restore(const snapshot::Saved& s) { snapshot::put(std::tie(reported_), s); }

 private:
  const Mapping* lookup(std::uint32_t address) const;
  void notify(const BusAccess& a) {
    for (auto& o : observers_) o(a);
  }
  void guest_error(const Mapping& m, const BusAccess& a, std::uint32_t reserved);
  std::vector<Mapping> maps_;
  std::vector<Observer> observers_;
  Diagnostics* guest_errors_ = nullptr;
  std::set<std::tuple<const Peripheral*, std::uint32_t, bool>> reported_;
  std::function<void(Picos)> sync_;
  std::function<void()> time_dependent_read_;
};

}  // namespace gcsim
