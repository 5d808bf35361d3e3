// Exception handlers and the gate-end interrupt of gatecount.

#include "stm32f4xx_it.h"

#include "dd.h"
#include "main.h"

void NMI_Handler(void) {}

// MemManage, BusFault and UsageFault are not enabled in SHCSR, so those faults escalate here.
void HardFault_Handler(void) {
  for (;;) {
  }
}

void MemManage_Handler(void) {
  for (;;) {
  }
}

void BusFault_Handler(void) {
  for (;;) {
  }
}

void UsageFault_Handler(void) {
  for (;;) {
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

// SysTick runs with TICKINT clear; nothing raises this exception.
void SysTick_Handler(void) {}

// Gate end: TIM3's compare match on channel 4 has just dropped OC4REF, so TIM2 is halted for the rest
// of the period (0.100 s in the design): its count is stable between the read and the write of 0.
#if !GATECOUNT_MODE_AUTO  // (the auto mode's gate end is in auto_mode.cpp) PE8 is high while it runs.
void TIM3_IRQHandler(void) {
  PE8_MARKER_GPIO_Port->ODR |= BIT_8;
  LL_TIM_ClearFlag_CC4(TIM3);
  Tim2Safe = (int)TIM2->CNT;
  Tim2Flag = 1;
  TIM2->CNT = 0;
  PE8_MARKER_GPIO_Port->ODR &= ~BIT_8;
}
#endif
