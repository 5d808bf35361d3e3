#pragma once
// Flash interface registers of the STM32F405/407 (RM0090 3.9). The model keeps the access control
// register that the core's fetch timing depends on, tells the board when it changes, and checks
// the wait states against HCLK.
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus/peripheral.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/flash_settings.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

class FlashInterface : public RegisterBank {
 public:
  static constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14;
  // FLASH_ACR. LATENCY is 3 bits on the F405/407 (0-7 wait states); bit 3 is reserved there and
  // reads 0 (it exists only on the F42x/43x, which need up to 15 wait states).
  static constexpr std::uint32_t ACR_LATENCY_Msk = 0x7u;
  static constexpr std::uint32_t ACR_PRFTEN = 1u << 8, ACR_ICEN = 1u << 9, ACR_DCEN = 1u << 10;
  static constexpr std::uint32_t ACR_ICRST = 1u << 11, ACR_DCRST = 1u << 12;
  // FLASH_SR: EOP 0, OPERR 1, WRPERR 4, PGAERR 5, PGPERR 6, PGSERR 7 (write 1 to clear), BSY 16.
  static constexpr std::uint32_t SR_EOP = 1u << 0, SR_OPERR = 1u << 1, SR_WRPERR = 1u << 4, SR_PGAERR = 1u << 5;
  static constexpr std::uint32_t SR_PGPERR = 1u << 6, SR_PGSERR = 1u << 7;
  // FLASH_CR: LOCK 31, set out of reset until the key sequence unlocks the register.
  static constexpr std::uint32_t CR_LOCK = 1u << 31;

  using Listener = std::function<void(const FlashConfig&, Picos now)>;

  // `hclk` is the AHB clock that the flash is read with; the latency is checked against it.
  FlashInterface(Diagnostics& diag, ClockSignal& hclk);
  FlashInterface(const FlashInterface&) = delete;
  FlashInterface& operator=(const FlashInterface&) = delete;

  void add_listener(Listener l) { listeners_.push_back(std::move(l)); }
  // ICRST or DCRST written to 1 while its cache is disabled: the cache forgets its lines.
  void on_cache_reset(std::function<void(Picos now)> l) { cache_reset_ = std::move(l); }
  FlashConfig config() const;

  // Wait states needed at 2.7-3.6 V for an HCLK (RM0090 table 10: one more per 30 MHz).
  static unsigned required_latency(MilliHz hclk);

 private:
  void check(MilliHz hclk, Picos now);
  Diagnostics& diag_;
  ClockSignal& hclk_;
  std::vector<Listener> listeners_;
  std::function<void(Picos)> cache_reset_;
};

}  // namespace gcsim
