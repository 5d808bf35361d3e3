#pragma once
// What FLASH_ACR tells the rest of the chip (RM0090 3.9.1): the wait states of a flash read and
// which accelerators are on. The flash interface model publishes it; the cycle model times fetches
// and data reads from flash by it.

namespace gcsim {

struct FlashConfig {
  unsigned latency = 0;  // FLASH_ACR.LATENCY, wait states
  bool prefetch = false;
  bool icache = false;
  bool dcache = false;
};

}  // namespace gcsim
