@ Toggles the gate pin PB1 as fast as the core can store: millions of edges per device-second.
    .equ _estack, 0x20001000
#include "../../cpu/programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0x40023830      @ RCC_AHB1ENR
    ldr r1, [r0]
    orr r1, r1, #2           @ GPIOBEN
    str r1, [r0]
    ldr r0, =0x40020400      @ GPIOB_MODER
    ldr r1, [r0]
    bic r1, r1, #0xC
    orr r1, r1, #0x4         @ PB1: general-purpose output
    str r1, [r0]
    ldr r0, =0x40020418      @ GPIOB_BSRR
    movs r1, #2              @ BS1
    mov r2, #0x20000         @ BR1
toggle:
    str r1, [r0]
    str r2, [r0]
    b toggle
ENDF Reset_Handler
    .ltorg

#include "../../cpu/programs/defaults.inc"
