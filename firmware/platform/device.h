// STM32F407VG register blocks, base addresses and the register fields the firmware uses.
// Source: RM0090 (STM32F405/407 reference manual), memory map and register descriptions.
//
// This is the one place where the register blocks are reached. On the target each block name
// (GPIOD, RCC, TIM3, ...) is a pointer to the block's documented base address. A host build
// (GATECOUNT_HOST) points the same names at ordinary objects and may give the registers a
// recording type, so that the firmware code compiles unchanged against test-owned memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(GATECOUNT_HOST) && GATECOUNT_HOST
#include "gatecount_host_seam.h"  // io32, io8, delay_count_t
#else
// A device register: every access reaches the bus, in program order.
typedef volatile uint32_t io32;
typedef volatile uint8_t io8;
// The counter of the counted busy-wait: held in memory, read and written on every pass.
typedef volatile long delay_count_t;
#endif

// ---- Register blocks -------------------------------------------------------------------

struct GPIO_TypeDef {
  io32 MODER;    // 0x00
  io32 OTYPER;   // 0x04
  io32 OSPEEDR;  // 0x08
  io32 PUPDR;    // 0x0C
  io32 IDR;      // 0x10
  io32 ODR;      // 0x14
  io32 BSRR;     // 0x18 write only: 15:0 set, 31:16 reset
  io32 LCKR;     // 0x1C
  io32 AFR[2];   // 0x20 AFRL (pins 0-7), 0x24 AFRH (pins 8-15)
};

struct RCC_TypeDef {
  io32 CR;         // 0x00
  io32 PLLCFGR;    // 0x04
  io32 CFGR;       // 0x08
  io32 CIR;        // 0x0C
  io32 AHB1RSTR;   // 0x10
  io32 AHB2RSTR;   // 0x14
  io32 AHB3RSTR;   // 0x18
  io32 RESERVED0;  // 0x1C
  io32 APB1RSTR;   // 0x20
  io32 APB2RSTR;   // 0x24
  io32 RESERVED1[2];
  io32 AHB1ENR;    // 0x30
  io32 AHB2ENR;    // 0x34
  io32 AHB3ENR;    // 0x38
  io32 RESERVED2;  // 0x3C
  io32 APB1ENR;    // 0x40
  io32 APB2ENR;    // 0x44
};

struct FLASH_TypeDef {
  io32 ACR;  // 0x00
};

struct PWR_TypeDef {
  io32 CR;   // 0x00
  io32 CSR;  // 0x04
};

// TIM2 to TIM5: general-purpose timers (TIM2 and TIM5 have 32-bit CNT/ARR/CCRx).
struct TIM_TypeDef {
  io32 CR1;    // 0x00
  io32 CR2;    // 0x04
  io32 SMCR;   // 0x08
  io32 DIER;   // 0x0C
  io32 SR;     // 0x10 rc_w0 flags
  io32 EGR;    // 0x14
  io32 CCMR1;  // 0x18
  io32 CCMR2;  // 0x1C
  io32 CCER;   // 0x20
  io32 CNT;    // 0x24
  io32 PSC;    // 0x28
  io32 ARR;    // 0x2C
  io32 RCR;    // 0x30 advanced timers only
  io32 CCR1;   // 0x34
  io32 CCR2;   // 0x38
  io32 CCR3;   // 0x3C
  io32 CCR4;   // 0x40
  io32 BDTR;   // 0x44 advanced timers only
  io32 DCR;    // 0x48
  io32 DMAR;   // 0x4C
};

// Cortex-M4 system control space (ARMv7-M architecture reference manual, B3).
struct SysTick_Type {
  io32 CTRL;   // 0xE000E010
  io32 LOAD;   // 0xE000E014
  io32 VAL;    // 0xE000E018
  io32 CALIB;  // 0xE000E01C
};

struct NVIC_Type {
  io32 ISER[8];  // 0xE000E100
  io32 RESERVED0[24];
  io32 ICER[8];  // 0xE000E180
  io32 RESERVED1[24];
  io32 ISPR[8];  // 0xE000E200
  io32 RESERVED2[24];
  io32 ICPR[8];  // 0xE000E280
  io32 RESERVED3[24];
  io32 IABR[8];  // 0xE000E300
  io32 RESERVED4[56];
  io8 IP[240];  // 0xE000E400: one priority byte per interrupt
};

struct SCB_Type {
  io32 CPUID;    // 0xE000ED00
  io32 ICSR;     // 0x04
  io32 VTOR;     // 0x08
  io32 AIRCR;    // 0x0C
  io32 SCR;      // 0x10
  io32 CCR;      // 0x14
  io32 SHPR[3];  // 0x18
  io32 SHCSR;    // 0x24
  io32 CFSR;     // 0x28
  io32 HFSR;     // 0x2C
  io32 DFSR;     // 0x30
  io32 MMFAR;    // 0x34
  io32 BFAR;     // 0x38
  io32 AFSR;     // 0x3C
  io32 ID[13];   // 0x40 PFR0-1, DFR, ADR, MMFR0-3, ISAR0-4
  io32 RESERVED0[5];
  io32 CPACR;  // 0x88
};

static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20, "GPIO AFRL offset");
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30 && offsetof(RCC_TypeDef, APB2ENR) == 0x44,
              "RCC enable register offsets");
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40 && offsetof(TIM_TypeDef, DMAR) == 0x4C, "TIM register offsets");
static_assert(offsetof(NVIC_Type, ICER) == 0x80 && offsetof(NVIC_Type, IP) == 0x300, "NVIC register offsets");
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C && offsetof(SCB_Type, CPACR) == 0x88, "SCB register offsets");

// ---- Base addresses (RM0090 section 2.3, memory map) ------------------------------------

constexpr uint32_t FLASH_BASE = 0x08000000u;  // main flash memory, boot alias at 0
constexpr uint32_t TIM2_BASE = 0x40000000u;
constexpr uint32_t TIM3_BASE = 0x40000400u;
constexpr uint32_t PWR_BASE = 0x40007000u;
constexpr uint32_t GPIOA_BASE = 0x40020000u;
constexpr uint32_t GPIOB_BASE = 0x40020400u;
constexpr uint32_t GPIOC_BASE = 0x40020800u;
constexpr uint32_t GPIOD_BASE = 0x40020C00u;
constexpr uint32_t GPIOE_BASE = 0x40021000u;
constexpr uint32_t GPIOH_BASE = 0x40021C00u;
constexpr uint32_t RCC_BASE = 0x40023800u;
constexpr uint32_t FLASH_R_BASE = 0x40023C00u;  // flash interface registers
constexpr uint32_t SysTick_BASE = 0xE000E010u;
constexpr uint32_t NVIC_BASE = 0xE000E100u;
constexpr uint32_t SCB_BASE = 0xE000ED00u;

#if defined(GATECOUNT_HOST) && GATECOUNT_HOST
// Host build: the blocks are objects that the test build defines.
extern GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOD, host_GPIOE, host_GPIOH;
extern RCC_TypeDef host_RCC;
extern FLASH_TypeDef host_FLASH;
extern PWR_TypeDef host_PWR;
extern TIM_TypeDef host_TIM2, host_TIM3;
extern SysTick_Type host_SysTick;
extern NVIC_Type host_NVIC;
extern SCB_Type host_SCB;
#define GPIOA (&host_GPIOA)
#define GPIOB (&host_GPIOB)
#define GPIOC (&host_GPIOC)
#define GPIOD (&host_GPIOD)
#define GPIOE (&host_GPIOE)
#define GPIOH (&host_GPIOH)
#define RCC (&host_RCC)
#define FLASH (&host_FLASH)
#define PWR (&host_PWR)
#define TIM2 (&host_TIM2)
#define TIM3 (&host_TIM3)
#define SysTick (&host_SysTick)
#define NVIC (&host_NVIC)
#define SCB (&host_SCB)
#else
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOH ((GPIO_TypeDef*)GPIOH_BASE)
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define PWR ((PWR_TypeDef*)PWR_BASE)
#define TIM2 ((TIM_TypeDef*)TIM2_BASE)
#define TIM3 ((TIM_TypeDef*)TIM3_BASE)
#define SysTick ((SysTick_Type*)SysTick_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)
#endif

// ---- Interrupt numbers (RM0090 table 61, vector table for STM32F405/407) ---------------

enum IRQn_Type : int {
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
};

// Priority bits implemented in each NVIC priority byte on this device (the top four).
constexpr uint32_t NVIC_PRIO_BITS = 4;

// ---- RCC fields (RM0090 section 7.3) ---------------------------------------------------

constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 0;
constexpr uint32_t RCC_PLLCFGR_PLLM = 0x3Fu << RCC_PLLCFGR_PLLM_Pos;
constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 6;
constexpr uint32_t RCC_PLLCFGR_PLLN = 0x1FFu << RCC_PLLCFGR_PLLN_Pos;
constexpr uint32_t RCC_PLLCFGR_PLLP_Pos = 16;
constexpr uint32_t RCC_PLLCFGR_PLLP = 0x3u << RCC_PLLCFGR_PLLP_Pos;
constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1u << 22;
constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = RCC_PLLCFGR_PLLSRC;

constexpr uint32_t RCC_CFGR_SW_Pos = 0;
constexpr uint32_t RCC_CFGR_SW = 0x3u << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
constexpr uint32_t RCC_CFGR_SWS = 0x3u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
constexpr uint32_t RCC_CFGR_HPRE = 0xFu << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_Pos = 10;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x7u << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 0x5u << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_Pos = 13;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x7u << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x4u << RCC_CFGR_PPRE2_Pos;

constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1u << 0;
constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1u << 1;
constexpr uint32_t RCC_AHB1ENR_GPIOCEN = 1u << 2;
constexpr uint32_t RCC_AHB1ENR_GPIODEN = 1u << 3;
constexpr uint32_t RCC_AHB1ENR_GPIOEEN = 1u << 4;
constexpr uint32_t RCC_AHB1ENR_GPIOHEN = 1u << 7;
constexpr uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
constexpr uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;
constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;
constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 14;

// ---- FLASH and PWR fields (RM0090 sections 3.9 and 5.4) --------------------------------

// LATENCY is documented as 2:0 on the F405/407; the register keeps 3:0 for the family.
constexpr uint32_t FLASH_ACR_LATENCY = 0xFu << 0;
constexpr uint32_t FLASH_ACR_LATENCY_5WS = 0x5u;
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;

constexpr uint32_t PWR_CR_VOS = 1u << 14;

// ---- General-purpose timer fields (RM0090 section 18.4) --------------------------------

constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_CR1_DIR = 1u << 4;
constexpr uint32_t TIM_CR1_CMS = 0x3u << 5;
constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
constexpr uint32_t TIM_CR1_CKD = 0x3u << 8;

constexpr uint32_t TIM_CR2_MMS = 0x7u << 4;

constexpr uint32_t TIM_SMCR_SMS = 0x7u << 0;
constexpr uint32_t TIM_SMCR_TS = 0x7u << 4;
constexpr uint32_t TIM_SMCR_MSM = 1u << 7;
constexpr uint32_t TIM_SMCR_ETF = 0xFu << 8;
constexpr uint32_t TIM_SMCR_ETPS = 0x3u << 12;
constexpr uint32_t TIM_SMCR_ECE = 1u << 14;
constexpr uint32_t TIM_SMCR_ETP = 1u << 15;

constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
constexpr uint32_t TIM_DIER_CC4IE = 1u << 4;
constexpr uint32_t TIM_DIER_TIE = 1u << 6;
constexpr uint32_t TIM_DIER_TDE = 1u << 14;

constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
constexpr uint32_t TIM_SR_CC4IF = 1u << 4;
constexpr uint32_t TIM_SR_CC1OF = 1u << 9;

constexpr uint32_t TIM_EGR_UG = 1u << 0;

// Channel 4 sits in the upper byte of CCMR2.
// CCMR1 in input capture mode, channel 1: CC1S = 01 (IC1 is TI1), IC1PSC 3:2, IC1F 7:4.
constexpr uint32_t TIM_CCMR1_CC1S_TI1 = 0x1u << 0;
constexpr unsigned TIM_CCMR1_IC1PSC_Pos = 2;
constexpr unsigned TIM_CCMR1_IC1F_Pos = 4;
constexpr uint32_t TIM_CCMR2_CC4S = 0x3u << 8;
constexpr uint32_t TIM_CCMR2_OC4FE = 1u << 10;
constexpr uint32_t TIM_CCMR2_OC4PE = 1u << 11;
constexpr uint32_t TIM_CCMR2_OC4M = 0x7u << 12;

constexpr uint32_t TIM_CCER_CC1E = 1u << 0;
constexpr uint32_t TIM_CCER_CC4E = 1u << 12;
constexpr uint32_t TIM_CCER_CC4P = 1u << 13;

// ---- Cortex-M4 system control fields ---------------------------------------------------

constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;

constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
constexpr uint32_t SCB_AIRCR_VECTKEY = 0xFFFFu << SCB_AIRCR_VECTKEY_Pos;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP = 0x7u << SCB_AIRCR_PRIGROUP_Pos;

// CP10 and CP11 (the FPU) in CPACR: 11 = full access.
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = (0x3u << 20) | (0x3u << 22);

// ---- Device system file ----------------------------------------------------------------

extern "C" {
extern uint32_t SystemCoreClock;  // core clock in Hz
void SystemInit(void);
}
