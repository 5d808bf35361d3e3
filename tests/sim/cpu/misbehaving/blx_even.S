@ BLX to an address with bit 0 clear would switch to ARM state, which the M4 does not have: UsageFault INVSTATE at the target.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.USGFAULTENA: UsageFault taken as itself
    ldr r1, =0x00040000
    str r1, [r0]
    ldr r4, =target
    bic r4, r4, #1
    .global faulting
    .type faulting, %function
faulting:
    blx r4
    b .
FUNC target
    b target
ENDF target
ENDF Reset_Handler

#include "fault_record.inc"
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

