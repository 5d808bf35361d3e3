@ STM to an address that is not a multiple of 4, with the UsageFault left disabled: HardFault (FORCED).
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r4, =buffer + 1
    movs r5, #5
    .global faulting
    .type faulting, %function
faulting:
    stm r4!, {r5, r6}
    b .
ENDF Reset_Handler

#include "fault_record.inc"
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

