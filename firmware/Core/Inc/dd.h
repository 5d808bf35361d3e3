// Single-bit masks and the user-LED switches of the STM32F4DISCOVERY board.
#pragma once

#include <stdint.h>

#define BIT_0 (1u << 0)
#define BIT_1 (1u << 1)
#define BIT_2 (1u << 2)
#define BIT_3 (1u << 3)
#define BIT_4 (1u << 4)
#define BIT_5 (1u << 5)
#define BIT_6 (1u << 6)
#define BIT_7 (1u << 7)
#define BIT_8 (1u << 8)
#define BIT_9 (1u << 9)
#define BIT_10 (1u << 10)
#define BIT_11 (1u << 11)
#define BIT_12 (1u << 12)
#define BIT_13 (1u << 13)
#define BIT_14 (1u << 14)
#define BIT_15 (1u << 15)
#define BIT_16 (1u << 16)
#define BIT_17 (1u << 17)
#define BIT_18 (1u << 18)
#define BIT_19 (1u << 19)
#define BIT_20 (1u << 20)
#define BIT_21 (1u << 21)
#define BIT_22 (1u << 22)
#define BIT_23 (1u << 23)
#define BIT_24 (1u << 24)
#define BIT_25 (1u << 25)
#define BIT_26 (1u << 26)
#define BIT_27 (1u << 27)
#define BIT_28 (1u << 28)
#define BIT_29 (1u << 29)
#define BIT_30 (1u << 30)
#define BIT_31 (1u << 31)

// The LEDs light on a high level. BSRR sets with the bit itself and resets with the bit
// shifted up by 16, in one write that leaves the rest of the port alone.
#define LED_GR_ON (GPIOD->BSRR = BIT_12)
#define LED_GR_OFF (GPIOD->BSRR = BIT_12 << 16)
#define LED_OR_ON (GPIOD->BSRR = BIT_13)
#define LED_OR_OFF (GPIOD->BSRR = BIT_13 << 16)
#define LED_RD_ON (GPIOD->BSRR = BIT_14)
#define LED_RD_OFF (GPIOD->BSRR = BIT_14 << 16)
#define LED_BL_ON (GPIOD->BSRR = BIT_15)
#define LED_BL_OFF (GPIOD->BSRR = BIT_15 << 16)
#define LED_GRGR_ON (GPIOA->BSRR = BIT_9)
#define LED_GRGR_OFF (GPIOA->BSRR = BIT_9 << 16)

#define S370 BIT_3
#define S371 BIT_4
#define S372 BIT_5
#define S373 BIT_6
