#pragma once
// The DWT cycle counter and the debug control block's DEMCR, as firmware uses them to time itself:
// DEMCR.TRCENA (0xE000EDFC bit 24) powers the DWT and ITM, DWT_CTRL.CYCCNTENA (0xE0001000 bit 0)
// starts DWT_CYCCNT (0xE0001004), which counts processor clock cycles while both are set, wraps at
// 32 bits and can be written. The count is the processor's own cycle count, read at the time of
// the access, so code on the board measures what the board charges it.
//
// Modelled: DWT_CTRL (NUMCOMP reads 4, the comparators and the other counters are not modelled:
// their enable bits are kept as written), DWT_CYCCNT; DHCSR reads 0 (no debugger attached) and
// ignores writes, DCRSR and DCRDR are plain registers, DEMCR keeps its vector-catch and monitor bits.
#include <cstdint>
#include <functional>
#include <tuple>

#include "sim/bus/peripheral.hpp"

namespace gcsim {

class Dwt {
 public:
  static constexpr std::uint32_t CTRL = 0x0, CYCCNT = 0x4;                            // in the DWT window
  static constexpr std::uint32_t DHCSR = 0x0, DCRSR = 0x4, DCRDR = 0x8, DEMCR = 0xC;  // in the DCB window
  static constexpr std::uint32_t CTRL_CYCCNTENA = 1u << 0, CTRL_NUMCOMP_4 = 4u << 28;
  static constexpr std::uint32_t DEMCR_TRCENA = 1u << 24;

  // `cycles`: the processor's cycle count now (at the access being served).
  // `time_dependent`: called on a read whose value moves with time alone.
  Dwt(std::function<std::uint64_t()> cycles, std::function<void()> time_dependent);
  Dwt(const Dwt&) = delete;
  Dwt& operator=(const Dwt&) = delete;

  RegisterBank& dwt_bank() { return dwt_; }
  RegisterBank& dcb_bank() { return dcb_; }
  void reset();
  std::uint32_t cyccnt() const;
  bool counting() const;
  // Checkpoints (sim/core/snapshot.hpp); the register windows' stored values are kept apart.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.running_, s.base_, s.anchor_);
  }

 private:
  void restart();  // the count so far becomes the base, from now

  std::function<std::uint64_t()> cycles_;
  std::function<void()> time_dependent_;
  RegisterBank dwt_{"DWT"};
  RegisterBank dcb_{"DCB"};
  bool running_ = false;
  std::uint32_t base_ = 0;    // CYCCNT at anchor_
  std::uint64_t anchor_ = 0;  // processor cycles when the count was last set or (re)started
};

}  // namespace gcsim
