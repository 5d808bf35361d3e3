// Low-layer operations on the GPIO ports (RM0090 section 8.4).
#pragma once

#include "device.h"

constexpr uint32_t LL_GPIO_PIN_0 = 1u << 0;
constexpr uint32_t LL_GPIO_PIN_1 = 1u << 1;
constexpr uint32_t LL_GPIO_PIN_2 = 1u << 2;
constexpr uint32_t LL_GPIO_PIN_3 = 1u << 3;
constexpr uint32_t LL_GPIO_PIN_4 = 1u << 4;
constexpr uint32_t LL_GPIO_PIN_5 = 1u << 5;
constexpr uint32_t LL_GPIO_PIN_6 = 1u << 6;
constexpr uint32_t LL_GPIO_PIN_7 = 1u << 7;
constexpr uint32_t LL_GPIO_PIN_8 = 1u << 8;
constexpr uint32_t LL_GPIO_PIN_9 = 1u << 9;
constexpr uint32_t LL_GPIO_PIN_10 = 1u << 10;
constexpr uint32_t LL_GPIO_PIN_11 = 1u << 11;
constexpr uint32_t LL_GPIO_PIN_12 = 1u << 12;
constexpr uint32_t LL_GPIO_PIN_13 = 1u << 13;
constexpr uint32_t LL_GPIO_PIN_14 = 1u << 14;
constexpr uint32_t LL_GPIO_PIN_15 = 1u << 15;

// MODER field values.
constexpr uint32_t LL_GPIO_MODE_INPUT = 0u;
constexpr uint32_t LL_GPIO_MODE_OUTPUT = 1u;
constexpr uint32_t LL_GPIO_MODE_ALTERNATE = 2u;
constexpr uint32_t LL_GPIO_MODE_ANALOG = 3u;
// OSPEEDR field values.
constexpr uint32_t LL_GPIO_SPEED_FREQ_LOW = 0u;
constexpr uint32_t LL_GPIO_SPEED_FREQ_MEDIUM = 1u;
constexpr uint32_t LL_GPIO_SPEED_FREQ_HIGH = 2u;
constexpr uint32_t LL_GPIO_SPEED_FREQ_VERY_HIGH = 3u;
// OTYPER bit values.
constexpr uint32_t LL_GPIO_OUTPUT_PUSHPULL = 0u;
constexpr uint32_t LL_GPIO_OUTPUT_OPENDRAIN = 1u;
// PUPDR field values.
constexpr uint32_t LL_GPIO_PULL_NO = 0u;
constexpr uint32_t LL_GPIO_PULL_UP = 1u;
constexpr uint32_t LL_GPIO_PULL_DOWN = 2u;
// AFRL/AFRH field values.
constexpr uint32_t LL_GPIO_AF_0 = 0u;
constexpr uint32_t LL_GPIO_AF_1 = 1u;
constexpr uint32_t LL_GPIO_AF_2 = 2u;

struct LL_GPIO_InitTypeDef {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Speed;
  uint32_t OutputType;
  uint32_t Pull;
  uint32_t Alternate;
};

enum ErrorStatus { SUCCESS = 0, ERROR = 1 };

// BSRR bits 31:16 reset the pins in one write, without disturbing the port's other outputs.
static inline void LL_GPIO_ResetOutputPin(GPIO_TypeDef* GPIOx, uint32_t PinMask) { GPIOx->BSRR = PinMask << 16; }

// One pin at a time, lowest first; the mode is written last, so that a pin enters output or
// alternate mode with its speed, type, pull and alternate function already in place. Speed
// and output type only act on a driven pin, and the alternate function only in alternate
// mode, so those registers are left alone otherwise.
static inline ErrorStatus LL_GPIO_Init(GPIO_TypeDef* GPIOx, LL_GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t pins = GPIO_InitStruct->Pin;
  const uint32_t mode = GPIO_InitStruct->Mode;
  for (uint32_t pos = 0; (pins >> pos) != 0u; ++pos) {
    if ((pins & (1u << pos)) == 0u) continue;
    const uint32_t two = pos * 2u;
    if (mode == LL_GPIO_MODE_OUTPUT || mode == LL_GPIO_MODE_ALTERNATE) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(3u << two)) | (GPIO_InitStruct->Speed << two);
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pos)) | (GPIO_InitStruct->OutputType << pos);
    }
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(3u << two)) | (GPIO_InitStruct->Pull << two);
    if (mode == LL_GPIO_MODE_ALTERNATE) {
      const uint32_t four = (pos & 7u) * 4u;
      io32& afr = GPIOx->AFR[pos >> 3];
      afr = (afr & ~(0xFu << four)) | (GPIO_InitStruct->Alternate << four);
    }
    GPIOx->MODER = (GPIOx->MODER & ~(3u << two)) | (mode << two);
  }
  return SUCCESS;
}
