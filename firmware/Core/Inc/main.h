// gatecount application unit: board pin names, priority grouping constants, public set-up.
#pragma once

#include "cortex_m4.h"
#include "device.h"
#include "ll_gpio.h"
#include "ll_rcc.h"
#include "ll_tim.h"

// Build options (firmware/cmake/options.cmake) as defines, with the design's values here.

// Build option: clock port E and drive PE8 as an output, so that the gate-end handler's
// marker pulse reaches the pin. Off, the marker writes go to an unclocked port.
#ifndef GATECOUNT_PE8_MARKER
#define GATECOUNT_PE8_MARKER 0
#endif

// Build option: the crystal's frequency error in thousandths of a ppm (GATECOUNT_CRYSTAL_PPM in
// the build). TIM3's gate is lengthened or shortened to one second of true time; 0 keeps the
// nominal 84 MHz values.
#ifndef GATECOUNT_CRYSTAL_MILLI_PPM
#define GATECOUNT_CRYSTAL_MILLI_PPM 0
#endif

// Build options for test images only: three of the display waits, in delay passes. The defaults
// are the design; a shorter one makes an image the display must reject.
#ifndef GATECOUNT_LCD_E_WAIT
#define GATECOUNT_LCD_E_WAIT 30
#endif
#ifndef GATECOUNT_LCD_NIBBLE_WAIT
#define GATECOUNT_LCD_NIBBLE_WAIT 0x550
#endif
#ifndef GATECOUNT_LCD_CLEAR_WAIT
#define GATECOUNT_LCD_CLEAR_WAIT 0x10000
#endif

// Build option: wait out the display's power-on reset before initialising it. Only the image
// that shows the cold-start fault of a display brought up too early is built without it.
#ifndef GATECOUNT_LCD_POWER_ON_WAIT
#define GATECOUNT_LCD_POWER_ON_WAIT 1
#endif

// Build option: the auto measuring mode (auto_mode.cpp) in place of the gated count alone.
#ifndef GATECOUNT_MODE_AUTO
#define GATECOUNT_MODE_AUTO 0
#endif

// PRIGROUP values for 0 to 4 pre-emption bits with the device's four priority bits.
#define NVIC_PRIORITYGROUP_0 0x00000007u
#define NVIC_PRIORITYGROUP_1 0x00000006u
#define NVIC_PRIORITYGROUP_2 0x00000005u
#define NVIC_PRIORITYGROUP_3 0x00000004u
#define NVIC_PRIORITYGROUP_4 0x00000003u

// Board pin map (STM32F4DISCOVERY).
#define PC14_OSC32_IN_Pin LL_GPIO_PIN_14
#define PC14_OSC32_IN_GPIO_Port GPIOC
#define PC15_OSC32_OUT_Pin LL_GPIO_PIN_15
#define PC15_OSC32_OUT_GPIO_Port GPIOC
#define PH0_OSC_IN_Pin LL_GPIO_PIN_0
#define PH0_OSC_IN_GPIO_Port GPIOH
#define PH1_OSC_OUT_Pin LL_GPIO_PIN_1
#define PH1_OSC_OUT_GPIO_Port GPIOH
#define BOOT1_Pin LL_GPIO_PIN_2
#define BOOT1_GPIO_Port GPIOB
#define LD4_Pin LL_GPIO_PIN_12
#define LD4_GPIO_Port GPIOD
#define LD3_Pin LL_GPIO_PIN_13
#define LD3_GPIO_Port GPIOD
#define LD5_Pin LL_GPIO_PIN_14
#define LD5_GPIO_Port GPIOD
#define LD6_Pin LL_GPIO_PIN_15
#define LD6_GPIO_Port GPIOD
#define SWDIO_Pin LL_GPIO_PIN_13
#define SWDIO_GPIO_Port GPIOA
#define SWCLK_Pin LL_GPIO_PIN_14
#define SWCLK_GPIO_Port GPIOA
#define SWO_Pin LL_GPIO_PIN_3
#define SWO_GPIO_Port GPIOB
// Scope marker of the gate-end handler.
#define PE8_MARKER_Pin LL_GPIO_PIN_8
#define PE8_MARKER_GPIO_Port GPIOE

extern "C" {
void SystemClock_Config(void);
void Error_Handler(void);
// Measurement hand-off, defined in the application unit: TIM3_IRQHandler stores TIM2's count in
// Tim2Safe and sets Tim2Flag; the display loop clears the flag and shows the count. Each access
// is one aligned 32-bit access performed on memory.
extern volatile int Tim2Flag;
extern volatile int Tim2Safe;
}

#if GATECOUNT_MODE_AUTO
#include "auto_mode.h"
#endif
