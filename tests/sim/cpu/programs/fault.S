@ Accesses to addresses the board may not model. `target` and `op` (set by the test before
@ reset) choose the address and whether it is read (0) or written (1); after the access the
@ program reaches `done` with the value read in r5.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =target
    ldr r0, [r0]
    ldr r1, =op
    ldr r1, [r1]
    movs r5, #0x55
    cmp r1, #0
    bne do_write
    .global fault_read
    .type fault_read, %function
fault_read:
    ldr r5, [r0]
    b done
    .global fault_write
    .type fault_write, %function
fault_write:
do_write:
    str r5, [r0]
    .global done
    .type done, %function
done:
    b done
ENDF Reset_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global target, op
    .type target, %object
    .type op, %object
target: .word 0x50000000
op:     .word 0
