@ An unaligned LDR is allowed, until CCR.UNALIGN_TRP is set: then it is a UsageFault UNALIGNED.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.USGFAULTENA: UsageFault taken as itself
    ldr r1, =0x00040000
    str r1, [r0]
    ldr r4, =buffer + 1
    ldr r5, [r4]             @ allowed: UNALIGN_TRP is 0 after reset
    ldr r0, =0xE000ED14      @ CCR
    ldr r1, [r0]
    orr r1, r1, #8           @ UNALIGN_TRP
    str r1, [r0]
    dsb                      @ the new setting applies from here on
    isb
    .global faulting
    .type faulting, %function
faulting:
    ldrh r5, [r4]
    b .
ENDF Reset_Handler

#include "fault_record.inc"
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

