@ A check that belongs to the code: `access` loads through r1, 2 bytes past a word boundary, with
@ LDR (which may be unaligned); `access_ldrd` is the same size with LDRD, which faults there. A
@ test copies one over the other. Every pass counts in `passes`.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r1, =buffer + 2
    ldr r4, =passes
1:
    bl access
    ldr r0, [r4]
    adds r0, #1
    str r0, [r4]
    b 1b
ENDF Reset_Handler
    .ltorg

    .balign 4
FUNC access
    ldr.w r2, [r1]
    bx lr
ENDF access
    .balign 4
FUNC access_ldrd
    ldrd r2, r3, [r1]
    bx lr
ENDF access_ldrd

#include "defaults.inc"

    .data
    .global passes, buffer
    .type passes, %object
    .type buffer, %object
passes: .word 0
buffer: .word 1, 2, 3
