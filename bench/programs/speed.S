@ Speed benchmark program. `mode` (set before reset) selects:
@   0: busy loop forever (subs/bne), the executing speed;
@   1: poll `flag` forever, set by the IRQ 0 handler at each timer event, the idle speed;
@   2: alternate a busy loop of 2 000 000 instructions with a poll for the next event;
@   3: branch-heavy code of short blocks (2-4 instructions): a call, a leaf that pushes, loads,
@      stores and pops, and a counted loop around them, the shape of ordinary compiled code.
    .syntax unified
    .thumb
    .text
    .word 0x20001000
    .word Reset_Handler
    .rept 14
    .word Fault_Handler
    .endr
    .word IRQ0_Handler

    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r4, =flag
    ldr r5, [r4, #4]          @ mode
    cmp r5, #1
    beq poll
    cmp r5, #3
    beq calls
round:
    ldr r0, =1000000
busy:
    subs r0, #1
    bne busy
    cmp r5, #0
    beq round
poll:
    ldr r1, [r4]
    cmp r1, #0
    beq poll
    movs r1, #0
    str r1, [r4]
    ldr r2, [r4, #8]
    adds r2, #1
    str r2, [r4, #8]
    cmp r5, #1
    beq poll
    b round

calls:
    ldr r6, =work
    ldr r3, =100000
call:
    ldr r0, [r6]
    bl leaf
    str r0, [r6]
    subs r3, #1
    bne call
    ldr r3, =100000
    b call

    .type leaf, %function
    .thumb_func
leaf:
    push {r4, lr}
    ldr r4, [r6, #4]
    adds r0, r0, r4
    str r0, [r6, #4]
    pop {r4, pc}

    .type IRQ0_Handler, %function
    .thumb_func
IRQ0_Handler:
    ldr r0, =0x40000000       @ acknowledge the benchmark timer
    movs r1, #0
    str r1, [r0]
    ldr r0, =flag
    movs r1, #1
    str r1, [r0]
    bx lr

    .type Fault_Handler, %function
    .thumb_func
Fault_Handler:
    b Fault_Handler
    .ltorg

    .data
    .global flag
    .type flag, %object
flag:   .word 0
mode:   .word 0
rounds: .word 0
work:   .word 1, 3
