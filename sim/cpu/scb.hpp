#pragma once
// System control block (0xE000ED00, ARMv7-M B3.2) and the other small system-control-space
// windows: ICTR/ACTLR at 0xE000E000 and STIR/FPCCR/FPCAR/FPDSCR at 0xE000EF00.
#include <cstdint>
#include <functional>

#include "sim/bus/peripheral.hpp"
#include "sim/cpu/nvic.hpp"

namespace gcsim {

namespace scb {
// Offsets from 0xE000ED00.
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                        kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20, kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C,
                        kDfsr = 0x30, kMmfar = 0x34, kBfar = 0x38, kAfsr = 0x3C, kCpacr = 0x88;
// CFSR: MMFSR 7:0, BFSR 15:8, UFSR 31:16.
constexpr std::uint32_t kCfsrIaccviol = 1u << 0, kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9,
                        kCfsrStkerr = 1u << 12, kCfsrBfarvalid = 1u << 15, kCfsrUndefinstr = 1u << 16,
                        kCfsrInvstate = 1u << 17, kCfsrNocp = 1u << 19, kCfsrUnaligned = 1u << 24,
                        kCfsrDivbyzero = 1u << 25;
// CCR: the traps the core applies only when asked.
constexpr std::uint32_t kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4;
constexpr std::uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugevt = 1u << 31;
constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16, kShcsrBusFaultEna = 1u << 17, kShcsrUsgFaultEna = 1u << 18;
constexpr std::uint32_t kCpuidCortexM4r0p1 = 0x410FC241u;
}  // namespace scb

class Scb {
 public:
  // `vectactive` returns the current IPSR exception number for ICSR.VECTACTIVE.
  Scb(Nvic& nvic, std::function<unsigned()> vectactive);

  void reset();
  RegisterBank& bank() { return scb_; }
  RegisterBank& ictr_bank() { return ictr_; }  // 0xE000E000
  RegisterBank& stir_bank() { return stir_; }  // 0xE000EF00

  std::uint32_t vtor() const { return scb_.raw(scb::kVtor); }
  std::uint32_t shcsr() const { return scb_.raw(scb::kShcsr); }
  bool stkalign() const { return (scb_.raw(scb::kCcr) >> 9) & 1u; }
  bool unalign_trp() const { return scb_.raw(scb::kCcr) & scb::kCcrUnalignTrp; }
  bool div0_trp() const { return scb_.raw(scb::kCcr) & scb::kCcrDiv0Trp; }
  std::uint32_t cpacr() const { return scb_.raw(scb::kCpacr); }
  // Fault status, as the core records it when it raises a fault.
  void record_cfsr(std::uint32_t bits) { scb_.raw(scb::kCfsr) |= bits; }
  void record_hfsr(std::uint32_t bits) { scb_.raw(scb::kHfsr) |= bits; }
  void record_bfar(std::uint32_t addr) { scb_.raw(scb::kBfar) = addr; }
  std::uint32_t cfsr() const { return scb_.raw(scb::kCfsr); }
  std::uint32_t hfsr() const { return scb_.raw(scb::kHfsr); }
  std::uint32_t bfar() const { return scb_.raw(scb::kBfar); }

  // Called on an AIRCR write with SYSRESETREQ and a valid key.
  std::function<void()> on_reset_request;
  // Called when a write changes CCR.UNALIGN_TRP or CCR.DIV_0_TRP.
  std::function<void()> on_trap_change;

 private:
  Nvic& nvic_;
  std::function<unsigned()> vectactive_;
  RegisterBank scb_{"SCB"};
  RegisterBank ictr_{"SCnSCB"};
  RegisterBank stir_{"STIR"};
};

}  // namespace gcsim
