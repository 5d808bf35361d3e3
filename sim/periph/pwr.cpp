#include "sim/periph/pwr.hpp"

namespace gcsim {

Pwr::Pwr() : RegisterBank("PWR") {
  using A = Access;
  define({.name = "CR",
          .offset = CR,
          .reset = CR_VOS,
          // CWUF and CSBF act on the write and read 0.
          .fields = {{"LPDS", 0},
                     {"PDDS", 1},
                     {"CWUF", 2, 1, A::Trigger},
                     {"CSBF", 3, 1, A::Trigger},
                     {"PVDE", 4},
                     {"PLS", 5, 3},
                     {"DBP", 8},
                     {"FPDS", 9},
                     {"VOS", 14}},
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written, Picos) {
            if (written & CR_CWUF) raw(CSR) &= ~CSR_WUF;
            if (written & CR_CSBF) raw(CSR) &= ~CSR_SBF;
          }});
  // The regulator has reached its scale long before software runs, so VOSRDY reads 1.
  define({.name = "CSR",
          .offset = CSR,
          .reset = CSR_VOSRDY,
          .fields = {{"WUF", 0, 1, A::ReadOnly},
                     {"SBF", 1, 1, A::ReadOnly},
                     {"PVDO", 2, 1, A::ReadOnly},
                     {"BRR", 3, 1, A::ReadOnly},
                     {"EWUP", 8},
                     {"BRE", 9},
                     {"VOSRDY", 14, 1, A::ReadOnly}}});
}

}  // namespace gcsim
