#pragma once
// The cycle model of the processor: what an instruction costs, by where it is fetched from.
//
//   * every instruction costs 1 cycle;
//   * an instruction fetched from flash costs FLASH_ACR.LATENCY extra cycles while neither the
//     prefetch buffer nor the instruction cache is enabled (either one hides the wait states);
//     instructions in SRAM and data accesses cost nothing extra;
//   * an extra fetch cost set by a test or a fault injection adds that many cycles to every
//     instruction fetched from flash;
//   * exception entry and exception return cost 12 cycles each (no tail-chaining discount).
#include <cstdint>

#include "sim/cpu/elf.hpp"

namespace gcsim {

class CycleModel {
 public:
  static constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 12;

  // Main flash and its boot alias at 0.
  static bool in_flash(std::uint32_t a) { return a - kFlashRegion.base < kFlashRegion.size || a < kFlashRegion.size; }

  void set_flash(unsigned latency, bool prefetch, bool icache) {
    flash_wait_cpi_ = (prefetch || icache) ? 1u : 1u + latency;
    flash_cpi_ = flash_wait_cpi_ + extra_fetch_;
  }
  void set_extra_fetch(unsigned n) {
    extra_fetch_ = n;
    flash_cpi_ = flash_wait_cpi_ + n;
  }
  // Cycles per instruction of a block starting at `addr`.
  std::uint32_t cpi(std::uint32_t addr) const { return in_flash(addr) ? flash_cpi_ : 1u; }

 private:
  std::uint32_t flash_cpi_ = 1;
  std::uint32_t flash_wait_cpi_ = 1;  // from FLASH_ACR alone
  std::uint32_t extra_fetch_ = 0;
};

}  // namespace gcsim
