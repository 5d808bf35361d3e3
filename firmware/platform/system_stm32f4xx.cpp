// Device system file: the core clock variable and the set-up that runs before RAM users.

#include "device.h"

// The core leaves reset on the 16 MHz HSI. The only initialised word of the image.
uint32_t SystemCoreClock = 16000000u;

// The clock controller is left at its reset state; SystemClock_Config changes it later.
void SystemInit(void) {
  // The FPU (coprocessors CP10 and CP11) is unusable until CPACR grants access.
  SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;
  // Vectors at the start of flash, the address the table was linked at.
  SCB->VTOR = FLASH_BASE;
#if !(defined(GATECOUNT_HOST) && GATECOUNT_HOST)
  // ARMv7-M B3.2.20: the CPACR write takes effect after a DSB and an ISB.
  __asm volatile("dsb\n\tisb" ::: "memory");
#endif
}
