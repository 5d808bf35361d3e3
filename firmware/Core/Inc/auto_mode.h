// The auto measuring mode (GATECOUNT_MODE=auto, auto_mode.cpp): reciprocal counting at low
// frequencies, gated counting above, the ETR prescaler past 21 MHz.
#pragma once

#include <stdint.h>

#include "auto_range.h"

extern "C" {
// After MX_TIM2_Init: the first gate's ETR prescale and TIM2's capture interrupt.
void auto_mode_init(void);
// From TIM3's gate-end interrupt: takes the reading and sets TIM2 up for the next window.
void auto_mode_gate_end(void);
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
// The display loop's side (main.cpp): shows the reading handed over.
void show_reading(void);
// The reading for the display loop, with Tim2Flag and Tim2Safe (main.h): AutoSpan = 0, a gated
// reading of Tim2Safe hertz; otherwise AutoEdges edges over AutoSpan timer clocks.
extern volatile uint32_t AutoEdges;
extern volatile uint32_t AutoSpan;
}
