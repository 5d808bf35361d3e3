@ Pre-emption: the IRQ 0 handler logs 'A', pends IRQ 1 through NVIC_ISPR0, logs 'a' and returns;
@ the IRQ 1 handler logs 'B'. The log shows whether IRQ 1 pre-empted IRQ 0.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    .global spin
    .type spin, %function
spin:
    b spin
ENDF Reset_Handler

FUNC log_char            @ r0 = character; uses r1, r2
    ldr r1, =log_len
    ldr r2, [r1]
    adds r2, #1
    str r2, [r1]
    adds r1, #3                @ the characters follow the count word
    strb r0, [r1, r2]
    bx lr
ENDF log_char

FUNC IRQ0_Handler
    push {r4, lr}
    movs r0, #'A'
    bl log_char
    ldr r1, =0xE000E200        @ NVIC_ISPR0
    movs r2, #2
    str r2, [r1]
    dsb
    isb
    b 1f
1:  movs r0, #'a'
    bl log_char
    pop {r4, pc}
ENDF IRQ0_Handler

FUNC IRQ1_Handler
    push {r4, lr}
    movs r0, #'B'
    bl log_char
    pop {r4, pc}
ENDF IRQ1_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global log_len
    .type log_len, %object
log_len: .word 0
    .space 16
