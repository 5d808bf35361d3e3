// Low-layer operations on the clock controller (RCC), the flash interface, the power
// controller and the SysTick time base: bus clock enables, oscillators, PLL, bus dividers.
// Register effects from RM0090 sections 3.9 (FLASH_ACR), 5.4 (PWR_CR) and 7.3 (RCC).
#pragma once

#include "device.h"

// ---- Peripheral bus clock enables ------------------------------------------------------

constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOA = RCC_AHB1ENR_GPIOAEN;
constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOB = RCC_AHB1ENR_GPIOBEN;
constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOC = RCC_AHB1ENR_GPIOCEN;
constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOD = RCC_AHB1ENR_GPIODEN;
constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOE = RCC_AHB1ENR_GPIOEEN;
constexpr uint32_t LL_AHB1_GRP1_PERIPH_GPIOH = RCC_AHB1ENR_GPIOHEN;
constexpr uint32_t LL_APB1_GRP1_PERIPH_TIM2 = RCC_APB1ENR_TIM2EN;
constexpr uint32_t LL_APB1_GRP1_PERIPH_TIM3 = RCC_APB1ENR_TIM3EN;
constexpr uint32_t LL_APB1_GRP1_PERIPH_PWR = RCC_APB1ENR_PWREN;
constexpr uint32_t LL_APB2_GRP1_PERIPH_SYSCFG = RCC_APB2ENR_SYSCFGEN;

// The clock reaches the peripheral a few bus cycles after the enable bit is written; reading
// the enable register back stalls until the write has completed, so the next access to the
// peripheral is clocked.
static inline void LL_AHB1_GRP1_EnableClock(uint32_t Periphs) {
  RCC->AHB1ENR |= Periphs;
  const uint32_t readback = RCC->AHB1ENR;
  (void)readback;
}

static inline void LL_APB1_GRP1_EnableClock(uint32_t Periphs) {
  RCC->APB1ENR |= Periphs;
  const uint32_t readback = RCC->APB1ENR;
  (void)readback;
}

static inline void LL_APB2_GRP1_EnableClock(uint32_t Periphs) {
  RCC->APB2ENR |= Periphs;
  const uint32_t readback = RCC->APB2ENR;
  (void)readback;
}

// ---- Flash wait states -----------------------------------------------------------------

constexpr uint32_t LL_FLASH_LATENCY_5 = FLASH_ACR_LATENCY_5WS;

static inline void LL_FLASH_SetLatency(uint32_t Latency) { FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | Latency; }

static inline uint32_t LL_FLASH_GetLatency(void) { return FLASH->ACR & FLASH_ACR_LATENCY; }

// ---- Regulator voltage scaling ---------------------------------------------------------

constexpr uint32_t LL_PWR_REGU_VOLTAGE_SCALE1 = PWR_CR_VOS;

static inline void LL_PWR_SetRegulVoltageScaling(uint32_t VoltageScaling) {
  PWR->CR = (PWR->CR & ~PWR_CR_VOS) | VoltageScaling;
}

// ---- Oscillators and PLL ---------------------------------------------------------------

constexpr uint32_t LL_RCC_PLLSOURCE_HSE = RCC_PLLCFGR_PLLSRC_HSE;
constexpr uint32_t LL_RCC_PLLM_DIV_8 = 8u << RCC_PLLCFGR_PLLM_Pos;
constexpr uint32_t LL_RCC_PLLP_DIV_2 = 0u << RCC_PLLCFGR_PLLP_Pos;

static inline void LL_RCC_HSE_Enable(void) { RCC->CR |= RCC_CR_HSEON; }

static inline uint32_t LL_RCC_HSE_IsReady(void) { return (RCC->CR & RCC_CR_HSERDY) == RCC_CR_HSERDY ? 1u : 0u; }

static inline void LL_RCC_PLL_Enable(void) { RCC->CR |= RCC_CR_PLLON; }

static inline uint32_t LL_RCC_PLL_IsReady(void) { return (RCC->CR & RCC_CR_PLLRDY) == RCC_CR_PLLRDY ? 1u : 0u; }

// The PLL factors may be changed only while the PLL is off; PLLQ keeps its value.
static inline void LL_RCC_PLL_ConfigDomain_SYS(uint32_t Source, uint32_t PLLM, uint32_t PLLN, uint32_t PLLP_R) {
  RCC->PLLCFGR = (RCC->PLLCFGR & ~(RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN)) | Source | PLLM |
                 (PLLN << RCC_PLLCFGR_PLLN_Pos);
  RCC->PLLCFGR = (RCC->PLLCFGR & ~RCC_PLLCFGR_PLLP) | PLLP_R;
}

// ---- System clock switch and bus dividers ----------------------------------------------

constexpr uint32_t LL_RCC_SYSCLK_DIV_1 = RCC_CFGR_HPRE_DIV1;
constexpr uint32_t LL_RCC_APB1_DIV_4 = RCC_CFGR_PPRE1_DIV4;
constexpr uint32_t LL_RCC_APB2_DIV_2 = RCC_CFGR_PPRE2_DIV2;
constexpr uint32_t LL_RCC_SYS_CLKSOURCE_PLL = RCC_CFGR_SW_PLL;
constexpr uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_PLL = RCC_CFGR_SWS_PLL;

static inline void LL_RCC_SetAHBPrescaler(uint32_t Prescaler) { RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | Prescaler; }

static inline void LL_RCC_SetAPB1Prescaler(uint32_t Prescaler) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | Prescaler;
}

static inline void LL_RCC_SetAPB2Prescaler(uint32_t Prescaler) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | Prescaler;
}

static inline void LL_RCC_SetSysClkSource(uint32_t Source) { RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | Source; }

// SWS is returned in place (not shifted): the PLL reads as 8.
static inline uint32_t LL_RCC_GetSysClkSource(void) { return RCC->CFGR & RCC_CFGR_SWS; }

// ---- Time base -------------------------------------------------------------------------

// SysTick counts the processor clock down from LOAD; no exception (TICKINT clear).
static inline void LL_InitTick(uint32_t HCLKFrequency, uint32_t Ticks) {
  SysTick->LOAD = HCLKFrequency / Ticks - 1u;
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
}

static inline void LL_Init1msTick(uint32_t HCLKFrequency) { LL_InitTick(HCLKFrequency, 1000u); }

static inline void LL_SetSystemCoreClock(uint32_t HCLKFrequency) { SystemCoreClock = HCLKFrequency; }
