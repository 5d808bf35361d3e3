@ A counted loop of known length: from `start` to `done` execute 1 + 2 * 1000 instructions
@ (one nop, then 1000 passes of subs/bne). `rmw` does one write, three nops and a second write
@ to the register at 0x40000000, within one block, like an LCD enable pulse.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =1000
    ldr r4, =0x40000000
    movs r1, #1
    movs r2, #0
    .global pulse
    .type pulse, %function
pulse:
    str r1, [r4]
    nop
    ldr r3, [r4, #4]
    nop
    str r2, [r4]
    .global start
    .type start, %function
start:
    nop
loop:
    subs r0, #1
    bne loop
    .global done
    .type done, %function
done:
    nop
    .global after
    .type after, %function
after:
    b after
ENDF Reset_Handler
    .ltorg

#include "defaults.inc"
