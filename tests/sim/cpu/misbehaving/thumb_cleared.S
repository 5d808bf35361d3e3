@ A thread loop for a debugger to clear xPSR.T in: the next instruction then faults with
@ INVSTATE. SHCSR is loaded from `shcsr` (set by the test) before the loop.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24
    ldr r1, =shcsr
    ldr r1, [r1]
    str r1, [r0]
    movs r5, #0
    .global spin
    .type spin, %function
spin:
    adds r5, #1
    b spin
ENDF Reset_Handler

#include "fault_record.inc"
    .global shcsr
    .type shcsr, %object
shcsr: .word 0
