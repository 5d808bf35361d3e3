#include "sim/periph/flash.hpp"

#include <cstdio>
#include <string>

namespace gcsim {

FlashInterface::FlashInterface(Diagnostics& diag, ClockSignal& hclk) : RegisterBank("FLASH"), diag_(diag), hclk_(hclk) {
  define({.name = "ACR",
          .offset = ACR,
          .writable = ACR_LATENCY_Msk | ACR_PRFTEN | ACR_ICEN | ACR_DCEN | ACR_ICRST | ACR_DCRST,
          .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t, Picos now) {
            std::uint32_t& acr = raw(ACR);
            // A cache can be reset only while it is disabled.
            if (old_value & ACR_ICEN) acr = (acr & ~ACR_ICRST) | (old_value & ACR_ICRST);
            if (old_value & ACR_DCEN) acr = (acr & ~ACR_DCRST) | (old_value & ACR_DCRST);
            if (acr == old_value) return;
            if ((acr & ~old_value & (ACR_ICRST | ACR_DCRST)) && cache_reset_) cache_reset_(now);
            FlashConfig c = config();
            if ((old_value & ACR_LATENCY_Msk) > c.latency) check(hclk_.frequency(), now);
            for (auto& l : listeners_) l(c, now);
          }});
  // The key registers are write-only; the program/erase machinery behind them is not modelled.
  define({.name = "KEYR", .offset = KEYR, .writable = 0});
  define({.name = "OPTKEYR", .offset = OPTKEYR, .writable = 0});
  define({.name = "SR",
          .offset = SR,
          .writable = 0,
          .clear_on_1 = SR_EOP | SR_OPERR | SR_WRPERR | SR_PGAERR | SR_PGPERR | SR_PGSERR});
  define({.name = "CR", .offset = CR, .reset = CR_LOCK, .writable = 0});
  // FLASH_OPTCR as the factory leaves the option bytes: no read or write protection, BOR off.
  define({.name = "OPTCR", .offset = OPTCR, .reset = 0x0FFFAAEDu, .writable = 0});

  hclk_.subscribe([this](MilliHz old_freq, MilliHz new_freq, Picos now) {
    if (new_freq > old_freq) check(new_freq, now);
  });
}

FlashConfig FlashInterface::config() const {
  std::uint32_t acr = raw(ACR);
  return FlashConfig{acr & ACR_LATENCY_Msk, (acr & ACR_PRFTEN) != 0, (acr & ACR_ICEN) != 0, (acr & ACR_DCEN) != 0};
}

unsigned FlashInterface::required_latency(MilliHz hclk) {
  if (hclk == 0) return 0;
  return static_cast<unsigned>((hclk - 1) / hz(30'000'000));
}

void FlashInterface::check(MilliHz hclk, Picos now) {
  unsigned have = raw(ACR) & ACR_LATENCY_Msk;
  unsigned need = required_latency(hclk);
  if (have >= need) return;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "FLASH_ACR LATENCY %u wait states is too low for HCLK %.6g MHz (needs %u at 2.7-3.6 V)", have,
                static_cast<double>(hclk) / 1e9, need);
  diag_.report(now, Severity::Violation, "FLASH", "flash-latency", buf);
}

}  // namespace gcsim
