@ Counting handlers for NMI, IRQ 2, IRQ 3 and SysTick; thread code optionally masks interrupts.
@ `mode` selects: 0 = plain wait, 1 = PRIMASK set (cpsid i) before waiting, 2 = sleep in WFI.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =mode
    ldr r0, [r0]
    cmp r0, #2
    beq sleep
    cmp r0, #1
    bne 1f
    cpsid i
1:
    .global spin
    .type spin, %function
spin:
    b spin
    .global sleep
    .type sleep, %function
sleep:
    wfi
    b sleep
ENDF Reset_Handler

    .macro COUNTER name, slot
FUNC \name
    ldr r0, =counts
    ldr r1, [r0, #\slot]
    adds r1, #1
    str r1, [r0, #\slot]
    bx lr
ENDF \name
    .endm
    COUNTER NMI_Handler, 0
    COUNTER IRQ2_Handler, 4
    COUNTER IRQ3_Handler, 8
    COUNTER SysTick_Handler, 12
    .ltorg

#include "defaults.inc"

    .data
    .global counts, mode
    .type counts, %object
    .type mode, %object
counts: .word 0, 0, 0, 0      @ NMI, IRQ 2, IRQ 3, SysTick
mode:   .word 0
