/*
 * Models the flash interface registers, of which ACR is the one with effects here: wait states,
 * prefetch and cache bits. A latency check compares the wait states with HCLK and reports a
 * violation when there are too few. It runs from both sides, when a write lowers the latency and
 * when the clock speeds up. Changes to ACR are also passed to the listeners as a FlashConfig.
 */
#include "sim/periph/flash.hpp"

#include <string>

#include "sim/core/text.hpp"

namespace gcsim {

// The callbacks registered here capture this, so the object must stay at one address while they
// can still be called.
FlashInterface::FlashInterface(Diagnostics& diag, ClockSignal& hclk) : RegisterBank("FLASH"), diag_(diag), hclk_(hclk) {
  using A = Access;
  define({.name = "ACR",
          .offset = ACR,
          .fields = {{"LATENCY", 0, 3}, {"PRFTEN", 8}, {"ICEN", 9}, {"DCEN", 10}, {"ICRST", 11}, {"DCRST", 12}},
          .on_write = [this](std::uint32_t old_value, std::uint32_t, std::uint32_t, Picos now) {
            std::uint32_t& acr = raw(ACR);
            // A cache can be reset only while it is disabled.
            if (old_value & ACR_ICEN) acr = (acr & ~ACR_ICRST) | (old_value & ACR_ICRST);
            // The old enable bit decides, so one write that clears DCEN and sets DCRST only
            // disables the cache; the reset takes a second write.
            if (old_value & ACR_DCEN) acr = (acr & ~ACR_DCRST) | (old_value & ACR_DCRST);
            if (acr == old_value) return;
            // Only a reset bit going from 0 to 1 fires the callback, once even if both rise
            // together, and before the listeners see the new configuration.
            if ((acr & ~old_value & (ACR_ICRST | ACR_DCRST)) && cache_reset_) cache_reset_(now);
            FlashConfig c = config();
            // Raising the latency cannot create a shortage, so only a decrease is checked: going
            // from 5 to 3 at 168 MHz is reported.
            if ((old_value & ACR_LATENCY_Msk) > c.latency) check(hclk_.frequency(), now);
            for (auto& l : listeners_) l(c, now);
          }});
  // The key registers are write-only; the program/erase machinery behind them is not modelled,
  // so CR and OPTCR stay locked: their fields read as the device leaves them and ignore writes.
  define({.name = "KEYR", .offset = KEYR, .fields = {{"KEY", 0, 32, A::Trigger}}});
  define({.name = "OPTKEYR", .offset = OPTKEYR, .fields = {{"OPTKEY", 0, 32, A::Trigger}}});
  define({.name = "SR",
          .offset = SR,
          .fields = {{"EOP", 0, 1, A::ClearOn1},
                     {"OPERR", 1, 1, A::ClearOn1},
                     {"WRPERR", 4, 1, A::ClearOn1},
                     {"PGAERR", 5, 1, A::ClearOn1},
                     {"PGPERR", 6, 1, A::ClearOn1},
                     {"PGSERR", 7, 1, A::ClearOn1},
                     {"BSY", 16, 1, A::ReadOnly}}});
  define({.name = "CR",
          .offset = CR,
          .reset = CR_LOCK,
          .fields = {{"PG", 0, 1, A::ReadOnly},
                     {"SER", 1, 1, A::ReadOnly},
                     {"MER", 2, 1, A::ReadOnly},
                     {"SNB", 3, 4, A::ReadOnly},
                     {"PSIZE", 8, 2, A::ReadOnly},
                     {"STRT", 16, 1, A::ReadOnly},
                     {"EOPIE", 24, 1, A::ReadOnly},
                     {"ERRIE", 25, 1, A::ReadOnly},
                     {"LOCK", 31, 1, A::ReadOnly}}});
  // FLASH_OPTCR as the factory leaves the option bytes: no read or write protection, BOR off.
  define({.name = "OPTCR",
          .offset = OPTCR,
          .reset = 0x0FFFAAEDu,
          .fields = {{"OPTLOCK", 0, 1, A::ReadOnly},
                     {"OPTSTRT", 1, 1, A::ReadOnly},
                     {"BOR_LEV", 2, 2, A::ReadOnly},
                     {"WDG_SW", 5, 1, A::ReadOnly},
                     {"nRST_STOP", 6, 1, A::ReadOnly},
                     {"nRST_STDBY", 7, 1, A::ReadOnly},
                     {"RDP", 8, 8, A::ReadOnly},
                     {"nWRP", 16, 12, A::ReadOnly}}});

  // A slower clock never needs more wait states, so only an increase is checked.
  hclk_.subscribe([this](MilliHz old_freq, MilliHz new_freq, Picos now) {
    if (new_freq > old_freq) check(new_freq, now);
  });
}

FlashConfig FlashInterface::config() const {
  std::uint32_t acr = raw(ACR);
  return FlashConfig{acr & ACR_LATENCY_Msk, (acr & ACR_PRFTEN) != 0, (acr & ACR_ICEN) != 0, (acr & ACR_DCEN) != 0};
}

// One wait state per started 30 MHz above the first. Subtracting 1 keeps exact multiples in the
// lower band: 30 MHz gives 0, 168 MHz gives 5.
unsigned FlashInterface::required_latency(MilliHz hclk) {
  if (hclk == 0) return 0;
  return static_cast<unsigned>((hclk - 1) / hz(30'000'000));
}

// Only reports; the register and the clock keep their values.
void FlashInterface::check(MilliHz hclk, Picos now) {
  unsigned have = raw(ACR) & ACR_LATENCY_Msk;
  unsigned need = required_latency(hclk);
  if (have >= need) return;
  diag_.report(now, Severity::Violation, "FLASH", "flash-latency",
               "FLASH_ACR LATENCY " + std::to_string(have) + " wait states is too low for HCLK " +
                   megahertz_text(hclk) + " (needs " + std::to_string(need) + " at 2.7-3.6 V)");
}

}  // namespace gcsim
