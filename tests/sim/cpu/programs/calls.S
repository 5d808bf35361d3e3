@ Work that comes out wrong if the core ever resumes at a wrong instruction: 24 passes that read
@ the test register DATA, call a delay that keeps its count on the stack (as compiled code with a
@ volatile counter does), and call `mix`, which scrambles the running value r5 with an IT block and
@ writes it back to DATA. The IRQ 7 handler acknowledges the test peripheral and counts.
@ Re-running or skipping part of a block unbalances the stack or changes `result`.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r4, =0x40000000
    movs r5, #1
    movs r7, #24
    .global outer
    .type outer, %function
outer:
    ldr r0, [r4, #8]
    adds r5, r5, r0
    movs r0, #29
    bl delay
    bl mix
    subs r7, #1
    bne outer
    ldr r0, =result
    str r5, [r0]
    .global finished
    .type finished, %function
finished:
    b finished
ENDF Reset_Handler

FUNC delay
    sub sp, #8
    str r0, [sp, #4]
    .global delay_loop
    .type delay_loop, %function
delay_loop:
    ldr r3, [sp, #4]
    subs r2, r3, #1
    cmp r3, #0
    str r2, [sp, #4]
    bgt delay_loop
    add sp, #8
    bx lr
ENDF delay

FUNC mix
    push {r4, lr}
    lsls r1, r5, #5
    eors r5, r1
    lsrs r1, r5, #7
    eors r5, r1
    cmp r5, #0
    ite lt
    rsblt r5, r5, #0
    addge r5, r5, #3
    str r5, [r4, #8]
    ldr r1, [r4, #4]
    pop {r4, pc}
ENDF mix

FUNC unused
    bx lr
ENDF unused

FUNC IRQ7_Handler
    ldr r0, =0x40000000
    movs r1, #0
    str r1, [r0]
    ldr r0, =irqs
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
ENDF IRQ7_Handler
    .ltorg
    .global code_end
    .type code_end, %object
code_end:

#include "defaults.inc"

    .data
    .global result, irqs
    .type result, %object
    .type irqs, %object
result: .word 0
irqs:   .word 0
