@ LDM from an address that is not a multiple of 4: UsageFault UNALIGNED whatever CCR says.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.USGFAULTENA: UsageFault taken as itself
    ldr r1, =0x00040000
    str r1, [r0]
    ldr r4, =buffer + 2
    .global faulting
    .type faulting, %function
faulting:
    ldm r4, {r5, r6}
    b .
ENDF Reset_Handler

#include "fault_record.inc"
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

