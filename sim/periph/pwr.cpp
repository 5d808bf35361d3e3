#include "sim/periph/pwr.hpp"

namespace gcsim {

Pwr::Pwr() : RegisterBank("PWR") {
  define({.name = "CR",
          .offset = CR,
          .reset = CR_VOS,
          .writable = 0x000043F3u,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written, Picos) {
            if (written & CR_CWUF) raw(CSR) &= ~CSR_WUF;
            if (written & CR_CSBF) raw(CSR) &= ~CSR_SBF;
          }});
  // The regulator has reached its scale long before software runs, so VOSRDY reads 1.
  define({.name = "CSR", .offset = CSR, .reset = CSR_VOSRDY, .writable = 0x00000300u});
}

}  // namespace gcsim
