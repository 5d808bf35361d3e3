@ SDIV by zero gives 0 until CCR.DIV_0_TRP is set: then it is a UsageFault DIVBYZERO.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.USGFAULTENA: UsageFault taken as itself
    ldr r1, =0x00040000
    str r1, [r0]
    movs r5, #7
    movs r6, #0
    sdiv r7, r5, r6          @ 0, no fault
    ldr r0, =0xE000ED14
    ldr r1, [r0]
    orr r1, r1, #16          @ DIV_0_TRP
    str r1, [r0]
    dsb                      @ the new setting applies from here on
    isb
    .global faulting
    .type faulting, %function
faulting:
    udiv r7, r5, r6
    b .
ENDF Reset_Handler

#include "fault_record.inc"
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

