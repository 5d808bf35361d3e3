@ A memory test over addresses the board may not model: `count` words from `base`, `stride`
@ bytes apart (set by the test before reset), each written and read back; the values read are
@ ORed into r3, and the program reaches `done`.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r4, =base
    ldr r0, [r4]
    ldr r6, [r4, #4]        @ stride
    ldr r7, [r4, #8]        @ count
    movs r1, #0xA5
    movs r3, #0
1:  str r1, [r0]
    ldr r2, [r0]
    orrs r3, r2
    add r0, r6
    subs r7, #1
    bne 1b
    .global done
    .type done, %function
done:
    b done
ENDF Reset_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global base
    .type base, %object
base:   .word 0x60000000, 0x400, 1   @ base, stride, count
