@ The DWT cycle counter read by the code it times. `result` receives:
@   +0  CYCCNT with TRCENA clear (the counter does not count): two reads 4 nops apart, subtracted
@   +4  CYCCNT read 5 cycles after it was written 0 (str 1, ldr 2: nothing pipelines after a store,
@       orr 1, str 1)
@   +8  two reads with 4 nops between (ldr 2 after the str before it, 4 nops): 6
@   +12 the same after CYCCNTENA is cleared again: 0
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r2, =0xE0001000       @ DWT_CTRL, DWT_CYCCNT at +4
    ldr r6, =result
    ldr r1, [r2]
    orr r1, r1, #1
    str r1, [r2]              @ CYCCNTENA, but TRCENA still clear
    ldr r4, [r2, #4]
    nop
    nop
    nop
    nop
    ldr r5, [r2, #4]
    subs r7, r5, r4
    str r7, [r6]
    ldr r0, =0xE000EDFC       @ DEMCR
    ldr r1, [r0]
    orr r1, r1, #0x01000000
    str r1, [r0]              @ TRCENA
    movs r3, #0
    str r3, [r2, #4]          @ CYCCNT = 0
    ldr r1, [r2]
    orr r1, r1, #1
    str r1, [r2]              @ CYCCNTENA again (unchanged: the counter already runs)
    ldr r4, [r2, #4]
    nop
    nop
    nop
    nop
    ldr r5, [r2, #4]
    str r4, [r6, #4]
    subs r7, r5, r4
    str r7, [r6, #8]
    ldr r1, [r2]
    bic r1, r1, #1
    str r1, [r2]              @ stop it
    ldr r4, [r2, #4]
    nop
    nop
    ldr r5, [r2, #4]
    subs r7, r5, r4
    str r7, [r6, #12]
    .global finished
    .type finished, %function
finished:
    b finished
ENDF Reset_Handler
    .ltorg

    .data
    .global result
    .type result, %object
result: .word 0, 0, 0, 0

#include "defaults.inc"
