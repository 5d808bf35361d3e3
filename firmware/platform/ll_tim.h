// Low-layer operations on the general-purpose timers TIM2 to TIM5 (RM0090 section 18.4).
// Each operation is a read-modify-write of the named field unless it says otherwise.
#pragma once

#include "device.h"
#include "ll_gpio.h"  // ErrorStatus

struct LL_TIM_InitTypeDef {
  uint16_t Prescaler;
  uint32_t CounterMode;
  uint32_t Autoreload;
  uint32_t ClockDivision;
  uint8_t RepetitionCounter;  // advanced timers only
};

struct LL_TIM_OC_InitTypeDef {
  uint32_t OCMode;
  uint32_t OCState;
  uint32_t OCNState;  // advanced timers only
  uint32_t CompareValue;
  uint32_t OCPolarity;
  uint32_t OCNPolarity;   // advanced timers only
  uint32_t OCIdleState;   // advanced timers only
  uint32_t OCNIdleState;  // advanced timers only
};

constexpr uint32_t LL_TIM_COUNTERMODE_UP = 0u;
constexpr uint32_t LL_TIM_CLOCKDIVISION_DIV1 = 0u;

// A channel is named by its CCxE bit in CCER.
constexpr uint32_t LL_TIM_CHANNEL_CH1 = 1u << 0;
constexpr uint32_t LL_TIM_CHANNEL_CH2 = 1u << 4;
constexpr uint32_t LL_TIM_CHANNEL_CH3 = 1u << 8;
constexpr uint32_t LL_TIM_CHANNEL_CH4 = TIM_CCER_CC4E;

// Output compare settings, in channel 1's position of CCMRx and CCER.
constexpr uint32_t LL_TIM_OCMODE_PWM1 = 0x6u << 4;  // OCxM = 110
constexpr uint32_t LL_TIM_OCSTATE_DISABLE = 0u;
constexpr uint32_t LL_TIM_OCSTATE_ENABLE = 1u;  // CCxE
constexpr uint32_t LL_TIM_OCPOLARITY_HIGH = 0u;
constexpr uint32_t LL_TIM_OCPOLARITY_LOW = 1u << 1;  // CCxP

constexpr uint32_t LL_TIM_ETR_POLARITY_NONINVERTED = 0u;
constexpr uint32_t LL_TIM_ETR_PRESCALER_DIV1 = 0u;
constexpr uint32_t LL_TIM_ETR_FILTER_FDIV1 = 0u;

constexpr uint32_t LL_TIM_CLOCKSOURCE_INTERNAL = 0u;
constexpr uint32_t LL_TIM_CLOCKSOURCE_EXT_MODE2 = TIM_SMCR_ECE;
constexpr uint32_t LL_TIM_TS_ITR2 = 0x2u << 4;
constexpr uint32_t LL_TIM_SLAVEMODE_GATED = 0x5u;
constexpr uint32_t LL_TIM_TRGO_RESET = 0u;
constexpr uint32_t LL_TIM_TRGO_OC4REF = 0x7u << 4;

// Channel n (0-3) has its 8-bit half of CCMR1 (n = 0, 1) or CCMR2 (n = 2, 3) and a 4-bit
// group in CCER.
static constexpr uint32_t ll_tim_channel_index(uint32_t Channel) {
  return Channel == LL_TIM_CHANNEL_CH1   ? 0u
         : Channel == LL_TIM_CHANNEL_CH2 ? 1u
         : Channel == LL_TIM_CHANNEL_CH3 ? 2u
                                         : 3u;
}

static inline io32& ll_tim_ccmr(TIM_TypeDef* TIMx, uint32_t Channel) {
  return ll_tim_channel_index(Channel) < 2u ? TIMx->CCMR1 : TIMx->CCMR2;
}

static constexpr uint32_t ll_tim_ccmr_shift(uint32_t Channel) { return (ll_tim_channel_index(Channel) & 1u) * 8u; }

// ---- Time base -------------------------------------------------------------------------

// The update event (EGR.UG) at the end loads the prescaler at once and clears the counter.
static inline ErrorStatus LL_TIM_Init(TIM_TypeDef* TIMx, LL_TIM_InitTypeDef* TIM_InitStruct) {
  TIMx->CR1 = (TIMx->CR1 & ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD)) | TIM_InitStruct->CounterMode |
              TIM_InitStruct->ClockDivision;
  TIMx->ARR = TIM_InitStruct->Autoreload;
  TIMx->PSC = TIM_InitStruct->Prescaler;
  TIMx->EGR = TIM_EGR_UG;
  return SUCCESS;
}

static inline void LL_TIM_EnableCounter(TIM_TypeDef* TIMx) { TIMx->CR1 |= TIM_CR1_CEN; }
static inline void LL_TIM_DisableARRPreload(TIM_TypeDef* TIMx) { TIMx->CR1 &= ~TIM_CR1_ARPE; }

// ---- Clock source, trigger and slave mode ----------------------------------------------

static inline void LL_TIM_ConfigETR(TIM_TypeDef* TIMx, uint32_t ETRPolarity, uint32_t ETRPrescaler,
                                    uint32_t ETRFilter) {
  TIMx->SMCR = (TIMx->SMCR & ~(TIM_SMCR_ETP | TIM_SMCR_ETPS | TIM_SMCR_ETF)) | ETRPolarity | ETRPrescaler | ETRFilter;
}

// Clears SMS together with ECE: a slave mode must be chosen after the clock source.
static inline void LL_TIM_SetClockSource(TIM_TypeDef* TIMx, uint32_t ClockSource) {
  TIMx->SMCR = (TIMx->SMCR & ~(TIM_SMCR_SMS | TIM_SMCR_ECE)) | ClockSource;
}

static inline void LL_TIM_SetTriggerInput(TIM_TypeDef* TIMx, uint32_t TriggerInput) {
  TIMx->SMCR = (TIMx->SMCR & ~TIM_SMCR_TS) | TriggerInput;
}

static inline void LL_TIM_SetSlaveMode(TIM_TypeDef* TIMx, uint32_t SlaveMode) {
  TIMx->SMCR = (TIMx->SMCR & ~TIM_SMCR_SMS) | SlaveMode;
}

static inline void LL_TIM_EnableMasterSlaveMode(TIM_TypeDef* TIMx) { TIMx->SMCR |= TIM_SMCR_MSM; }
static inline void LL_TIM_DisableMasterSlaveMode(TIM_TypeDef* TIMx) { TIMx->SMCR &= ~TIM_SMCR_MSM; }

static inline void LL_TIM_SetTriggerOutput(TIM_TypeDef* TIMx, uint32_t TimerSynchronization) {
  TIMx->CR2 = (TIMx->CR2 & ~TIM_CR2_MMS) | TimerSynchronization;
}

// ---- Interrupts, DMA requests and flags ------------------------------------------------

static inline void LL_TIM_EnableIT_CC4(TIM_TypeDef* TIMx) { TIMx->DIER |= TIM_DIER_CC4IE; }
static inline void LL_TIM_DisableIT_TRIG(TIM_TypeDef* TIMx) { TIMx->DIER &= ~TIM_DIER_TIE; }
static inline void LL_TIM_DisableDMAReq_TRIG(TIM_TypeDef* TIMx) { TIMx->DIER &= ~TIM_DIER_TDE; }

// SR flags are rc_w0: writing 1 leaves a flag alone, so one plain write clears just CC4IF
// without the race of a read-modify-write against flags the hardware sets meanwhile.
static inline void LL_TIM_ClearFlag_CC4(TIM_TypeDef* TIMx) { TIMx->SR = ~TIM_SR_CC4IF; }

// ---- Output compare --------------------------------------------------------------------

static inline void LL_TIM_CC_EnableChannel(TIM_TypeDef* TIMx, uint32_t Channels) { TIMx->CCER |= Channels; }

// With OCxPE set, CCRx writes go to the preload register and act from the next update event.
static inline void LL_TIM_OC_EnablePreload(TIM_TypeDef* TIMx, uint32_t Channel) {
  ll_tim_ccmr(TIMx, Channel) |= TIM_CCMR2_OC4PE >> 8 << ll_tim_ccmr_shift(Channel);
}

static inline void LL_TIM_OC_DisableFast(TIM_TypeDef* TIMx, uint32_t Channel) {
  ll_tim_ccmr(TIMx, Channel) &= ~(TIM_CCMR2_OC4FE >> 8 << ll_tim_ccmr_shift(Channel));
}

// RM0090 asks for CCxE clear while CCxS is changed. Output idle states (CR2 OISx) exist on
// the advanced timers only, so CR2 is not touched here.
static inline ErrorStatus LL_TIM_OC_Init(TIM_TypeDef* TIMx, uint32_t Channel,
                                         LL_TIM_OC_InitTypeDef* TIM_OC_InitStruct) {
  if (Channel != LL_TIM_CHANNEL_CH1 && Channel != LL_TIM_CHANNEL_CH2 && Channel != LL_TIM_CHANNEL_CH3 &&
      Channel != LL_TIM_CHANNEL_CH4) {
    return ERROR;
  }
  const uint32_t ccmr_shift = ll_tim_ccmr_shift(Channel);
  const uint32_t ccer_shift = ll_tim_channel_index(Channel) * 4u;
  const uint32_t ccxs = 0x3u << ccmr_shift;
  const uint32_t ocxm = 0x7u << (4u + ccmr_shift);

  TIMx->CCER &= ~Channel;
  io32& ccmr = ll_tim_ccmr(TIMx, Channel);
  ccmr = (ccmr & ~(ccxs | ocxm)) | (TIM_OC_InitStruct->OCMode << ccmr_shift);
  switch (Channel) {
    case LL_TIM_CHANNEL_CH1: TIMx->CCR1 = TIM_OC_InitStruct->CompareValue; break;
    case LL_TIM_CHANNEL_CH2: TIMx->CCR2 = TIM_OC_InitStruct->CompareValue; break;
    case LL_TIM_CHANNEL_CH3: TIMx->CCR3 = TIM_OC_InitStruct->CompareValue; break;
    default: TIMx->CCR4 = TIM_OC_InitStruct->CompareValue; break;
  }
  TIMx->CCER = (TIMx->CCER & ~((LL_TIM_OCPOLARITY_LOW | LL_TIM_OCSTATE_ENABLE) << ccer_shift)) |
               ((TIM_OC_InitStruct->OCPolarity | TIM_OC_InitStruct->OCState) << ccer_shift);
  return SUCCESS;
}
