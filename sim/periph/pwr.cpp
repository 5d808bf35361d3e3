#include "sim/periph/pwr.hpp"

namespace gcsim {

Pwr::Pwr() : RegisterBank("PWR") {
  define({.name = "CR",
          .offset = CR,
          .reset = CR_VOS,
          // CWUF and CSBF act on the write and read 0.
          .writable = CR_LPDS | CR_PDDS | CR_PVDE | CR_PLS_Msk | CR_DBP | CR_FPDS | CR_VOS,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written, Picos) {
            if (written & CR_CWUF) raw(CSR) &= ~CSR_WUF;
            if (written & CR_CSBF) raw(CSR) &= ~CSR_SBF;
          }});
  // The regulator has reached its scale long before software runs, so VOSRDY reads 1.
  define({.name = "CSR", .offset = CSR, .reset = CSR_VOSRDY, .writable = CSR_EWUP | CSR_BRE});
}

}  // namespace gcsim
