// The auto measuring mode (GATECOUNT_MODE=auto): reciprocal counting below the threshold, gated
// counting above it, and the ETR prescaler past a quarter of the timer clock.
//
// Gated (as the product image): TIM2 counts PA15 through ETR while TIM3's gate is open; the
// reading is the count times the ETR prescale. The prescale for the next gate comes from this
// reading (auto_range.h). The first gate after reset, and the first after leaving reciprocal
// counting, count at /8: an input the sampler could not follow at /1 is then still read right
// (an input that jumps past 42 MHz while counted at /1 is read as the sampler aliases it).
//
// Reciprocal: TIM2 runs free on the 84 MHz timer clock and CH1 (TI1, PA15 as well) captures every
// 2^s-th rising edge; its interrupt keeps the first capture of the window, the last one and how
// many came. At the gate end the reading is the edges over the span between the two, and the
// last capture becomes the next window's first, so no edge between two windows is lost. A window
// without a second capture leaves the reading as it is (below 1 Hz a period spans windows), up
// to kReciprocalIdleWindows of them; no edge at all: 0. An input that outruns the capture
// interrupt (an over-capture) switches the interrupt off and is counted gated, at /8, next.
//
// Both handlers run at the same priority, so neither interrupts the other: the gate end sees the
// capture state as one.
#include "auto_mode.h"

#include "auto_range.h"
#include "dd.h"
#include "gatecount_design.h"
#include "main.h"

volatile uint32_t AutoEdges;
volatile uint32_t AutoSpan;

namespace {

constexpr uint64_t kNumerator = auto_range::timer_micro_numerator(GATECOUNT_CRYSTAL_MILLI_PPM);

#if defined(GATECOUNT_ETR_FILTER)
constexpr uint32_t kFilter = GATECOUNT_ETR_FILTER;
#else
constexpr uint32_t kFilter = 0;
#endif

bool reciprocal;        // the mode of the window in progress
uint8_t etr_shift = 3;  // ETPS of the gate in progress (gated)
uint8_t ic_shift;       // IC1PSC of the window in progress (reciprocal)
uint8_t idle_windows;   // windows since the last reading (reciprocal)
// Capture state, written by TIM2_IRQHandler.
bool have_first, overrun;
uint32_t first, last, captures;

void start_gated(uint32_t shift) {
  TIM2->DIER = 0;
  TIM2->CCER = 0;
  TIM2->CCMR1 = 0;
  etr_shift = (uint8_t)shift;
  // TS and the clock source change while SMS is 000 (RM0090, TIMx_SMCR), then the gated mode.
  const uint32_t etr = kFilter << 8 | shift << 12;
  TIM2->SMCR = etr | LL_TIM_CLOCKSOURCE_EXT_MODE2 | LL_TIM_TS_ITR2;
  TIM2->SMCR = etr | LL_TIM_CLOCKSOURCE_EXT_MODE2 | LL_TIM_TS_ITR2 | LL_TIM_SLAVEMODE_GATED;
  TIM2->CNT = 0;
  reciprocal = false;
}

void start_reciprocal(uint32_t shift) {
  TIM2->SMCR = 0;  // CK_INT, no slave mode: the counter runs through the gate's closed part too
  TIM2->CCER = 0;  // CC1S is written only while CC1E is clear
  TIM2->CCMR1 = TIM_CCMR1_CC1S_TI1 | shift << TIM_CCMR1_IC1PSC_Pos | kFilter << TIM_CCMR1_IC1F_Pos;
  TIM2->SR = 0;
  TIM2->CCER = TIM_CCER_CC1E;  // rising edges (CC1P = CC1NP = 0)
  TIM2->DIER = TIM_DIER_CC1IE;
  ic_shift = (uint8_t)shift;
  have_first = false;
  overrun = false;
  captures = 0;
  idle_windows = 0;
  reciprocal = true;
}

void hand_over(uint32_t value, uint32_t edges, uint32_t span) {
  Tim2Safe = (int)value;
  AutoEdges = edges;
  AutoSpan = span;
  Tim2Flag = 1;
}

}  // namespace

void auto_mode_init(void) {
  TIM2->SMCR = (TIM2->SMCR & ~TIM_SMCR_ETPS) | 3u << 12;  // the first gate at /8
  NVIC_SetPriority(TIM2_IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), 0, 0));
  NVIC_EnableIRQ(TIM2_IRQn);
}

void auto_mode_gate_end(void) {
  if (!reciprocal) {
    const uint32_t hz = TIM2->CNT << etr_shift;
    TIM2->CNT = 0;
    // A reading at /8 that leads to reciprocal counting is too coarse to show (48 for 50 Hz):
    // the reciprocal one follows a window later. No edge at all is 0 at once.
    if (hz == 0 || etr_shift == 0 || hz >= design::kReciprocalBelowHz) hand_over(hz, 0, 0);
    if (hz < design::kReciprocalBelowHz)
      start_reciprocal(auto_range::capture_shift(hz, 0));
    else
      start_gated(auto_range::etr_shift(hz, etr_shift));
    return;
  }
  if (overrun) {
    // The input outran the capture interrupt: far above the threshold, counted at /8 next.
    start_gated(3);
    return;
  }
  if (captures != 0) {
    const uint32_t edges = captures << ic_shift, span = last - first;
    hand_over(0, edges, span);
    first = last;
    captures = 0;
    idle_windows = 0;
    const uint32_t hz = (uint32_t)(auto_range::reciprocal_micro_hz(edges, span, kNumerator) / 1000000u);
    if (hz > design::kGatedAboveHz) {
      start_gated(3);
    } else {
      const uint32_t shift = auto_range::capture_shift(hz, ic_shift);
      if (shift != ic_shift) start_reciprocal(shift);
    }
    return;
  }
  if (!have_first || ++idle_windows >= design::kReciprocalIdleWindows) {
    hand_over(0, 0, 0);
    have_first = false;
    idle_windows = 0;
  }
}

// Gate end (TIM3 CC4), as the gated image's handler (stm32f4xx_it.cpp) with the reading of this
// mode. PE8 is high while it runs.
void TIM3_IRQHandler(void) {
  PE8_MARKER_GPIO_Port->ODR |= BIT_8;
  LL_TIM_ClearFlag_CC4(TIM3);
  auto_mode_gate_end();
  PE8_MARKER_GPIO_Port->ODR &= ~BIT_8;
}

// A capture on CH1. Reading CCR1 clears CC1IF. An over-capture (a capture while the flag was still
// set) means captures come faster than this handler: it would run back to back and, taking
// precedence over the gate end at the same priority (the lower IRQ number), starve it. The
// interrupt is switched off instead, and the gate end moves to gated counting.
void TIM2_IRQHandler(void) {
  if (TIM2->SR & TIM_SR_CC1OF) {
    TIM2->DIER = 0;
    overrun = true;
    return;
  }
  const uint32_t t = TIM2->CCR1;
  if (have_first) {
    last = t;
    ++captures;
  } else {
    first = t;
    have_first = true;
  }
}
