#pragma once
// The peripheral bus: routes an address to the model mapped there, applies the RCC clock gate
// (a peripheral whose bus clock is off reads as zero and ignores writes, as on the device), and
// tells observers (the access trace, the system tests) about every access.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/bus/peripheral.hpp"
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
  // block without its clock reads 0). A register with read side effects has them.
  bool peek(std::uint32_t address, Picos now, std::uint32_t& value) const;
  bool read(std::uint32_t address, unsigned size, Picos now, std::uint32_t pc, std::uint32_t& value);
  bool write(std::uint32_t address, std::uint32_t value, unsigned size, Picos now, std::uint32_t pc);

  void add_observer(Observer o) { observers_.push_back(std::move(o)); }

  // Called with the access time before every access is dispatched. The board uses it to fire the
  // events that fall before the access (a model catches up its own state lazily, but not the
  // events of another model that drive its inputs, such as TIM3's gate into TIM2).
  void set_sync(std::function<void(Picos)> sync) { sync_ = std::move(sync); }

  struct Mapping {
    std::uint32_t base, size;
    Peripheral* p;
    ClockGate gate;
  };
  const std::vector<Mapping>& mappings() const { return maps_; }

 private:
  const Mapping* lookup(std::uint32_t address) const;
  void notify(const BusAccess& a) {
    for (auto& o : observers_) o(a);
  }
  std::vector<Mapping> maps_;
  std::vector<Observer> observers_;
  std::function<void(Picos)> sync_;
};

}  // namespace gcsim
