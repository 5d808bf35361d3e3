// Start-up of gatecount on the STM32F407VG: vector table and reset entry.
//
// The core fetches word 0 (initial MSP) and word 1 (reset vector) from 0x08000000, aliased at 0
// when booting from flash (RM0090 2.4). Words 16 to 97 are the 82 device interrupts of RM0090
// table 61. Every handler name is a weak alias of Default_Handler, so a name the interrupt unit
// defines takes its place at link time; a misspelt name in the table does not compile.
#include "device.h"

typedef void (*Handler)(void);

// The linker script's symbols: the stack top, the .data image in flash and its place in RAM,
// .bss, and the constructors (.preinit_array's first, then .init_array's).
extern "C" uint32_t _estack[], _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern "C" const Handler __init_array_start[], __init_array_end[];
int main(void);

// The table in vector order; V(name) is a handler, R() a reserved word (0). Interrupt 79 has no
// source on the STM32F407.
// clang-format off
#define VECTORS(V, R)                                                                                         \
  V(NMI_Handler) V(HardFault_Handler) V(MemManage_Handler) V(BusFault_Handler) V(UsageFault_Handler) R() R() \
  R() R() V(SVC_Handler) V(DebugMon_Handler) R() V(PendSV_Handler) V(SysTick_Handler)                        \
  V(WWDG_IRQHandler) V(PVD_IRQHandler) V(TAMP_STAMP_IRQHandler) V(RTC_WKUP_IRQHandler) V(FLASH_IRQHandler)   \
  V(RCC_IRQHandler) V(EXTI0_IRQHandler) V(EXTI1_IRQHandler) V(EXTI2_IRQHandler) V(EXTI3_IRQHandler)          \
  V(EXTI4_IRQHandler) V(DMA1_Stream0_IRQHandler) V(DMA1_Stream1_IRQHandler) V(DMA1_Stream2_IRQHandler)       \
  V(DMA1_Stream3_IRQHandler) V(DMA1_Stream4_IRQHandler) V(DMA1_Stream5_IRQHandler) V(DMA1_Stream6_IRQHandler) \
  V(ADC_IRQHandler) V(CAN1_TX_IRQHandler) V(CAN1_RX0_IRQHandler) V(CAN1_RX1_IRQHandler) V(CAN1_SCE_IRQHandler) \
  V(EXTI9_5_IRQHandler) V(TIM1_BRK_TIM9_IRQHandler) V(TIM1_UP_TIM10_IRQHandler)                              \
  V(TIM1_TRG_COM_TIM11_IRQHandler) V(TIM1_CC_IRQHandler) V(TIM2_IRQHandler) V(TIM3_IRQHandler)               \
  V(TIM4_IRQHandler) V(I2C1_EV_IRQHandler) V(I2C1_ER_IRQHandler) V(I2C2_EV_IRQHandler) V(I2C2_ER_IRQHandler) \
  V(SPI1_IRQHandler) V(SPI2_IRQHandler) V(USART1_IRQHandler) V(USART2_IRQHandler) V(USART3_IRQHandler)       \
  V(EXTI15_10_IRQHandler) V(RTC_Alarm_IRQHandler) V(OTG_FS_WKUP_IRQHandler) V(TIM8_BRK_TIM12_IRQHandler)     \
  V(TIM8_UP_TIM13_IRQHandler) V(TIM8_TRG_COM_TIM14_IRQHandler) V(TIM8_CC_IRQHandler)                         \
  V(DMA1_Stream7_IRQHandler) V(FSMC_IRQHandler) V(SDIO_IRQHandler) V(TIM5_IRQHandler) V(SPI3_IRQHandler)     \
  V(UART4_IRQHandler) V(UART5_IRQHandler) V(TIM6_DAC_IRQHandler) V(TIM7_IRQHandler)                         \
  V(DMA2_Stream0_IRQHandler) V(DMA2_Stream1_IRQHandler) V(DMA2_Stream2_IRQHandler) V(DMA2_Stream3_IRQHandler) \
  V(DMA2_Stream4_IRQHandler) V(ETH_IRQHandler) V(ETH_WKUP_IRQHandler) V(CAN2_TX_IRQHandler)                 \
  V(CAN2_RX0_IRQHandler) V(CAN2_RX1_IRQHandler) V(CAN2_SCE_IRQHandler) V(OTG_FS_IRQHandler)                 \
  V(DMA2_Stream5_IRQHandler) V(DMA2_Stream6_IRQHandler) V(DMA2_Stream7_IRQHandler) V(USART6_IRQHandler)     \
  V(I2C3_EV_IRQHandler) V(I2C3_ER_IRQHandler) V(OTG_HS_EP1_OUT_IRQHandler) V(OTG_HS_EP1_IN_IRQHandler)       \
  V(OTG_HS_WKUP_IRQHandler) V(OTG_HS_IRQHandler) V(DCMI_IRQHandler) R() V(HASH_RNG_IRQHandler)              \
  V(FPU_IRQHandler)
// clang-format on

extern "C" {
[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);
#define WEAK_ALIAS(name) void name(void) __attribute__((weak, alias("Default_Handler"), nothrow));
#define NO_NAME()
VECTORS(WEAK_ALIAS, NO_NAME)

#define ENTRY(name) name,
#define RESERVED() nullptr,
__attribute__((section(".isr_vector"), used)) extern const Handler g_pfnVectors[] = {
    reinterpret_cast<Handler>(_estack), Reset_Handler, VECTORS(ENTRY, RESERVED)};
}
static_assert(sizeof g_pfnVectors == 98 * sizeof(Handler), "16 core words and 82 device interrupts");

// The application's code follows these two functions in flash, and its waits depend on where its
// loops fall in the 16-byte flash lines: the two share one section (Default_Handler first, so
// Reset_Handler's literal pool needs no pad) and together take 100 bytes, which keeps those
// loops at the line offsets they have always had. A change of their size by other than a multiple of 16
// bytes changes the display's timing.
#define STARTUP_TEXT __attribute__((section(".text.Reset_Handler")))

// An exception or interrupt without a handler of its own stops here.
STARTUP_TEXT void Default_Handler(void) {
  for (;;) {
  }
}

// Sets the stack again, so that a debugger restart at Reset_Handler starts from a known stack;
// nothing here keeps a value on the stack across it.
STARTUP_TEXT void Reset_Handler(void) {
  __asm volatile("ldr sp, =_estack" ::: "memory");
  const uint32_t* from = _sidata;
  for (uint32_t* to = _sdata; to != _edata;) *to++ = *from++;
  for (uint32_t* to = _sbss; to != _ebss;) *to++ = 0;
  SystemInit();
  for (const Handler* f = __init_array_start; f != __init_array_end; ++f) (*f)();
  main();
  __builtin_unreachable();
}
