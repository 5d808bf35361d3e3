#pragma once
// Power controller registers of the STM32F405/407 (RM0090 5.4). Nothing here changes the
// simulated timing; the registers hold what software writes, with the manual's reset values.
#include <cstdint>

#include "sim/bus/peripheral.hpp"

namespace gcsim {

class Pwr : public RegisterBank {
 public:
  static constexpr std::uint32_t CR = 0x00, CSR = 0x04;
  // PWR_CR: LPDS 0, PDDS 1, CWUF 2 and CSBF 3 (write 1 to clear a PWR_CSR flag, read 0), PVDE 4,
  // PLS 7:5, DBP 8, FPDS 9, VOS 14 (regulator scale 1 at reset on the F405/407).
  static constexpr std::uint32_t CR_LPDS = 1u << 0, CR_PDDS = 1u << 1, CR_CWUF = 1u << 2, CR_CSBF = 1u << 3;
  static constexpr std::uint32_t CR_PVDE = 1u << 4, CR_PLS_Msk = 7u << 5, CR_DBP = 1u << 8, CR_FPDS = 1u << 9;
  static constexpr std::uint32_t CR_VOS = 1u << 14;
  // PWR_CSR: WUF 0, SBF 1, PVDO 2, BRR 3 read-only; EWUP 8, BRE 9 writable; VOSRDY 14.
  static constexpr std::uint32_t CSR_WUF = 1u << 0, CSR_SBF = 1u << 1, CSR_VOSRDY = 1u << 14;
  static constexpr std::uint32_t CSR_EWUP = 1u << 8, CSR_BRE = 1u << 9;

  Pwr();
  bool scale1() const { return raw(CR) & CR_VOS; }
};

}  // namespace gcsim
