@ Toggles the LCD's enable line PD6 as fast as the core can store: every falling edge is a
@ transfer that breaks the controller's timing (E pulse too short, controller still busy).
    .equ _estack, 0x20001000
#include "../../cpu/programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0x40023830      @ RCC_AHB1ENR
    ldr r1, [r0]
    orr r1, r1, #8           @ GPIODEN
    str r1, [r0]
    ldr r0, =0x40020C00      @ GPIOD_MODER
    ldr r1, [r0]
    bic r1, r1, #0x3000
    orr r1, r1, #0x1000      @ PD6: general-purpose output
    str r1, [r0]
    ldr r0, =0x40020C18      @ GPIOD_BSRR
    movs r1, #0x40           @ BS6
    mov r2, #0x400000        @ BR6
toggle:
    str r1, [r0]
    str r2, [r0]
    b toggle
ENDF Reset_Handler
    .ltorg

#include "../../cpu/programs/defaults.inc"
