// gatecount: a frequency counter on the STM32F407VG.
//
// TIM2 counts rising edges on PA15 (ETR, external clock mode 2) while TIM3's OC4REF, passed
// to TIM2 as ITR2 and used as a gate (gated slave mode), is high: the design's window out of
// every period (gatecount_design.h). At the gate end TIM3's CC4 interrupt hands the count over
// (stm32f4xx_it.cpp) and the loop below writes it to the LCD in hertz.

#include "main.h"

#include "LCD_cube2x16.h"
#include "dd.h"
#include "gate_timing.h"
#include "gatecount_design.h"

// The display module is part of this unit (its code sits with the application's in flash).
#include "LCD_cube2x16.cpp"

// TIM3's prescaler, compare and reload for the crystal's error, chosen by the compiler.
static constexpr GateTiming kGate = gate_timing(GATECOUNT_CRYSTAL_MILLI_PPM);
static_assert(gate_timing(0).prescaler + 1 == 84000000 / design::kGateTickHz &&
                  gate_timing(0).compare == design::kGateWindowTicks &&
                  gate_timing(0).autoreload + 1 == design::kGatePeriodTicks,
              "on a nominal crystal TIM3 makes the design's gate exactly, in ticks of kGateTickHz");

// Measurement hand-off (main.h), written by TIM3_IRQHandler and taken by the display loop.
volatile int Tim2Flag = 0;
volatile int Tim2Safe;

static void MX_GPIO_Init(void);
static void MX_TIM2_Init(void);
static void MX_TIM3_Init(void);

// Screen layout (gatecount_design.h): the caption, and the count right-aligned in the value
// field. Counts of eight digits (10 MHz and more, up to the 21 MHz input limit) take the column
// before the field as well, which is otherwise blank.
#define CAPTION_POS design::ddram_address(design::kCaptionRow, design::kCaptionColumn)
#define VALUE_POS design::ddram_address(design::kValueRow, design::kValueFirstColumn)
#define WIDE_VALUE_POS (VALUE_POS - 1)
#define WIDE_MIN design::kWideValueFrom
#define WIDE_MAX design::kWideValueTo
static_assert(design::kValueWidth == 7, "LCD_uInt32 writes seven characters");

// Whether the column before the field holds the top digit of the last count shown.
static char wide_value_shown;

static void show_count(int count) {
  if (count >= WIDE_MIN && count <= WIDE_MAX) {
    // Bin2String gives seven true digits below 10 000 000 only; the top digit goes in front.
    char ch[10] = {};
    const int top = count / WIDE_MIN;
    Bin2String(count - top * WIDE_MIN, ch);
    ch[0] = (char)('0' + top);
    LCD_string(ch, WIDE_VALUE_POS);
    wide_value_shown = 1;
    return;
  }
  if (wide_value_shown != 0) {
    LCD_string(" ", WIDE_VALUE_POS);
    wide_value_shown = 0;
  }
  LCD_uInt32(count, VALUE_POS, 1);
}

int main(void) {
  LL_APB2_GRP1_EnableClock(LL_APB2_GRP1_PERIPH_SYSCFG);
  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR);
  NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_0);

  SystemClock_Config();
  MX_GPIO_Init();
  MX_TIM2_Init();
  MX_TIM3_Init();
  LCD_init();
  LCD_string(design::kCaption, CAPTION_POS);

  // The gate timer runs first; TIM2 is armed last and counts only inside a gate window.
  LL_TIM_EnableCounter(TIM3);
  LL_TIM_EnableMasterSlaveMode(TIM3);
  LL_TIM_EnableIT_CC4(TIM3);
  LL_TIM_CC_EnableChannel(TIM3, LL_TIM_CHANNEL_CH4);
  LL_TIM_EnableCounter(TIM2);

  for (;;) {
    if (Tim2Flag != 0) {
      // Cleared before the count is read: a gate end in between leaves the flag set again
      // and the newer count is shown once more on the next pass.
      Tim2Flag = 0;
#if GATECOUNT_MODE_AUTO
      show_reading();
#else
      show_count(Tim2Safe * design::kHzPerCount);
#endif
    }
  }
}

#if GATECOUNT_MODE_AUTO
static constexpr uint64_t kReciprocalNumerator = auto_range::timer_micro_numerator(GATECOUNT_CRYSTAL_MILLI_PPM);

// A gated reading as the product shows it; a reciprocal one in eight characters with the decimal
// point, over the field and the column before it.
void show_reading(void) {
  const uint32_t span = AutoSpan;
  if (span == 0) {
    show_count(Tim2Safe);
    return;
  }
  char text[9];
  auto_range::reciprocal_text(auto_range::reciprocal_micro_hz(AutoEdges, span, kReciprocalNumerator), text);
  LCD_string(text, WIDE_VALUE_POS);
  wide_value_shown = 1;
}
#endif

// 168 MHz from the 8 MHz crystal: VCO in 1 MHz (PLLM 8), VCO out 336 MHz (PLLN 336),
// SYSCLK 168 MHz (PLLP 2); AHB 168 MHz, APB1 42 MHz (timers 84 MHz), APB2 84 MHz.
void SystemClock_Config(void) {
  // Five wait states for 150 < HCLK <= 168 MHz at 2.7-3.6 V, set before the clock rises.
  LL_FLASH_SetLatency(LL_FLASH_LATENCY_5);
  while (LL_FLASH_GetLatency() != LL_FLASH_LATENCY_5) {
  }
  LL_PWR_SetRegulVoltageScaling(LL_PWR_REGU_VOLTAGE_SCALE1);
  LL_RCC_HSE_Enable();
  while (LL_RCC_HSE_IsReady() != 1) {
  }
  LL_RCC_PLL_ConfigDomain_SYS(LL_RCC_PLLSOURCE_HSE, LL_RCC_PLLM_DIV_8, 336, LL_RCC_PLLP_DIV_2);
  LL_RCC_PLL_Enable();
  while (LL_RCC_PLL_IsReady() != 1) {
  }
  // Dividers before the switch, so APB1 never exceeds 42 MHz nor APB2 84 MHz.
  LL_RCC_SetAHBPrescaler(LL_RCC_SYSCLK_DIV_1);
  LL_RCC_SetAPB1Prescaler(LL_RCC_APB1_DIV_4);
  LL_RCC_SetAPB2Prescaler(LL_RCC_APB2_DIV_2);
  LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_PLL);
  while (LL_RCC_GetSysClkSource() != LL_RCC_SYS_CLKSOURCE_STATUS_PLL) {
  }
  LL_Init1msTick(168000000);
  LL_SetSystemCoreClock(168000000);
}

// Pulse counter: TIM2 clocked by PA15 (ETR, AF1) in external clock mode 2, gated by ITR2,
// which is TIM3's TRGO.
static void MX_TIM2_Init(void) {
  LL_TIM_InitTypeDef TIM_InitStruct = {};
  LL_GPIO_InitTypeDef GPIO_InitStruct = {};

  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_TIM2);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOA);

  GPIO_InitStruct.Pin = LL_GPIO_PIN_15;
  GPIO_InitStruct.Mode = LL_GPIO_MODE_ALTERNATE;
  GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
  GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
  GPIO_InitStruct.Alternate = LL_GPIO_AF_1;
  LL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  TIM_InitStruct.Prescaler = 0;
  TIM_InitStruct.CounterMode = LL_TIM_COUNTERMODE_UP;
  TIM_InitStruct.Autoreload = 4294967295u;
  TIM_InitStruct.ClockDivision = LL_TIM_CLOCKDIVISION_DIV1;
  LL_TIM_Init(TIM2, &TIM_InitStruct);
  LL_TIM_DisableARRPreload(TIM2);
#if defined(GATECOUNT_ETR_FILTER)
  // A build for noisy inputs: SMCR.ETF's digital filter, whose window drops glitches shorter
  // than N samples at the chosen sampling rate.
  LL_TIM_ConfigETR(TIM2, LL_TIM_ETR_POLARITY_NONINVERTED, LL_TIM_ETR_PRESCALER_DIV1,
                   ((uint32_t)(GATECOUNT_ETR_FILTER) << 8) & TIM_SMCR_ETF);
#else
  LL_TIM_ConfigETR(TIM2, LL_TIM_ETR_POLARITY_NONINVERTED, LL_TIM_ETR_PRESCALER_DIV1, LL_TIM_ETR_FILTER_FDIV1);
#endif
  // SetClockSource clears SMS, so the gated mode comes after it; TS changes while SMS is 000
  // so that no false trigger edge is seen (RM0090, TIMx_SMCR).
  LL_TIM_SetClockSource(TIM2, LL_TIM_CLOCKSOURCE_EXT_MODE2);
  LL_TIM_SetTriggerInput(TIM2, LL_TIM_TS_ITR2);
  LL_TIM_SetSlaveMode(TIM2, LL_TIM_SLAVEMODE_GATED);
  LL_TIM_DisableIT_TRIG(TIM2);
  LL_TIM_DisableDMAReq_TRIG(TIM2);
  LL_TIM_SetTriggerOutput(TIM2, LL_TIM_TRGO_RESET);
  LL_TIM_DisableMasterSlaveMode(TIM2);
#if GATECOUNT_MODE_AUTO
  auto_mode_init();
#endif
}

// Gate timer: 84 MHz / 2000 = 42 kHz ticks, the design's period in ticks (ARR + 1), OC4REF high
// for the design's window in ticks (CCR4, PWM mode 1) and driven out as TRGO and, inverted, on
// PB1. With a crystal calibration the three values are those of gate_timing.h, whose gate lasts
// the design's window of true time on that crystal.
static void MX_TIM3_Init(void) {
#if GATECOUNT_CRYSTAL_MILLI_PPM != 0
  // Absolute symbols (no code, no data) from which the build reports the values it chose.
  __asm__(
      ".global gatecount_tim3_psc\n\t.set gatecount_tim3_psc, %c0\n\t"
      ".global gatecount_tim3_ccr4\n\t.set gatecount_tim3_ccr4, %c1\n\t"
      ".global gatecount_tim3_arr\n\t.set gatecount_tim3_arr, %c2\n\t"
      ".global gatecount_gate_window_us\n\t.set gatecount_gate_window_us, %c3"
      :
      : "i"(kGate.prescaler), "i"(kGate.compare), "i"(kGate.autoreload), "i"(design::kGateWindowUs));
#endif
  LL_TIM_InitTypeDef TIM_InitStruct = {};
  LL_TIM_OC_InitTypeDef TIM_OC_InitStruct = {};
  LL_GPIO_InitTypeDef GPIO_InitStruct = {};

  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_TIM3);

  NVIC_SetPriority(TIM3_IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), 0, 0));
  NVIC_EnableIRQ(TIM3_IRQn);

  TIM_InitStruct.Prescaler = kGate.prescaler;
  TIM_InitStruct.CounterMode = LL_TIM_COUNTERMODE_UP;
  TIM_InitStruct.Autoreload = kGate.autoreload;
  TIM_InitStruct.ClockDivision = LL_TIM_CLOCKDIVISION_DIV1;
  LL_TIM_Init(TIM3, &TIM_InitStruct);
  LL_TIM_DisableARRPreload(TIM3);
  LL_TIM_SetClockSource(TIM3, LL_TIM_CLOCKSOURCE_INTERNAL);
  // With the compare preload on and no update event after the CCR4 write, the active compare
  // value stays 0 (gate closed) until the first overflow: the first window is a whole one.
  LL_TIM_OC_EnablePreload(TIM3, LL_TIM_CHANNEL_CH4);
  TIM_OC_InitStruct.OCMode = LL_TIM_OCMODE_PWM1;
  TIM_OC_InitStruct.OCState = LL_TIM_OCSTATE_DISABLE;
  TIM_OC_InitStruct.OCNState = 0;
  TIM_OC_InitStruct.CompareValue = kGate.compare;
  TIM_OC_InitStruct.OCPolarity = LL_TIM_OCPOLARITY_LOW;
  LL_TIM_OC_Init(TIM3, LL_TIM_CHANNEL_CH4, &TIM_OC_InitStruct);
  LL_TIM_OC_DisableFast(TIM3, LL_TIM_CHANNEL_CH4);
  LL_TIM_SetTriggerOutput(TIM3, LL_TIM_TRGO_OC4REF);
  LL_TIM_EnableMasterSlaveMode(TIM3);

  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOB);
  GPIO_InitStruct.Pin = LL_GPIO_PIN_1;
  GPIO_InitStruct.Mode = LL_GPIO_MODE_ALTERNATE;
  GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
  GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
  GPIO_InitStruct.Alternate = LL_GPIO_AF_2;
  LL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

static void MX_GPIO_Init(void) {
  LL_GPIO_InitTypeDef GPIO_InitStruct = {};

  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOC);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOH);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOB);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOD);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOA);

  // LED levels low while the pins are still inputs, so they never show a high level.
  LL_GPIO_ResetOutputPin(GPIOD, LD4_Pin | LD3_Pin | LD5_Pin | LD6_Pin);

  GPIO_InitStruct.Pin = BOOT1_Pin;
  GPIO_InitStruct.Mode = LL_GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
  LL_GPIO_Init(BOOT1_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = LD4_Pin | LD3_Pin | LD5_Pin | LD6_Pin;
  GPIO_InitStruct.Mode = LL_GPIO_MODE_OUTPUT;
  GPIO_InitStruct.Speed = LL_GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.OutputType = LL_GPIO_OUTPUT_PUSHPULL;
  GPIO_InitStruct.Pull = LL_GPIO_PULL_NO;
  LL_GPIO_Init(GPIOD, &GPIO_InitStruct);

#if GATECOUNT_PE8_MARKER
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOE);
  GPIO_InitStruct.Pin = PE8_MARKER_Pin;
  LL_GPIO_Init(PE8_MARKER_GPIO_Port, &GPIO_InitStruct);
#endif
}

void Error_Handler(void) {}
