@ Idle polling: thread code polls `flag` in RAM and counts the passes it sees set; the IRQ 7
@ handler acknowledges the test peripheral (a write to 0x40000000), counts, and sets `flag`.
@ With `poll_io` set the thread instead polls the peripheral register at 0x40000008 until it
@ reads non-zero.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r4, =flag
    ldr r6, =poll_io
    ldr r6, [r6]
    cmp r6, #0
    bne io_poll
    .global poll
    .type poll, %function
poll:
    ldr r1, [r4]
    .global poll_check
    .type poll_check, %function
poll_check:
    cmp r1, #0
    beq poll
    movs r1, #0
    str r1, [r4]
    ldr r2, [r4, #4]
    adds r2, #1
    str r2, [r4, #4]
    b poll
io_poll:
    ldr r5, =0x40000008
1:  ldr r1, [r5]
    cmp r1, #0
    beq 1b
    .global io_done
    .type io_done, %function
io_done:
    b io_done
ENDF Reset_Handler

FUNC IRQ7_Handler
    ldr r0, =0x40000000
    movs r1, #0
    str r1, [r0]
    ldr r0, =flag
    movs r1, #1
    str r1, [r0]
    ldr r1, [r0, #8]
    adds r1, #1
    str r1, [r0, #8]
    bx lr
ENDF IRQ7_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global flag, poll_io
    .type flag, %object
    .type poll_io, %object
flag:    .word 0
seen:    .word 0
entries: .word 0
poll_io: .word 0
