@ Exception entry and return: thread code fills r0-r12 with known values and waits; the IRQ 5
@ handler records what it finds on entry (SP, LR, IPSR and the stacked frame pointer), clobbers
@ the caller-saved registers and returns.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xA0
    ldr r1, =0xA1
    ldr r2, =0xA2
    ldr r3, =0xA3
    ldr r4, =0xA4
    ldr r5, =0xA5
    ldr r6, =0xA6
    ldr r7, =0xA7
    ldr r8, =0xA8
    ldr r9, =0xA9
    ldr r10, =0xAA
    ldr r11, =0xAB
    ldr r12, =0xAC
    ldr r1, =0xA0000000
    msr apsr_nzcvq, r1          @ flags N and C, so that xPSR restoration shows
    ldr r1, =0xA1
    .global spin
    .type spin, %function
spin:
    b spin
ENDF Reset_Handler

FUNC IRQ5_Handler
    ldr r0, =seen_sp
    mov r1, sp
    str r1, [r0]
    str lr, [r0, #4]
    mrs r1, ipsr
    str r1, [r0, #8]
    ldr r1, [r0, #12]
    adds r1, #1
    str r1, [r0, #12]
    movs r0, #0
    movs r1, #0
    movs r2, #0
    movs r3, #0
    mov r12, r0
    bx lr
ENDF IRQ5_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global seen_sp
    .type seen_sp, %object
seen_sp:    .word 0     @ +0 SP in the handler, +4 LR, +8 IPSR, +12 entries
    .word 0, 0, 0
