@ A write to 0x40000000 (the test's clock register) switches HCLK; then 100 nops run before
@ `done`, all at the new clock.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =0x40000000
    movs r1, #1
    .global switch_clock
    .type switch_clock, %function
switch_clock:
    str r1, [r0]
    .rept 100
    nop
    .endr
    .global done
    .type done, %function
done:
    b done
ENDF Reset_Handler
    .ltorg

#include "defaults.inc"
