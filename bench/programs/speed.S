@ Speed benchmark program. `mode` (set before reset) selects:
@   0: busy loop forever (subs/bne), the executing speed;
@   1: poll `flag` forever, set by the IRQ 0 handler at each timer event, the idle speed;
@   2: alternate a busy loop of 2 000 000 instructions with a poll for the next event;
@   3: branch-heavy code of short blocks (2-4 instructions): a call, a leaf that pushes, loads,
@      stores and pops, and a counted loop around them, the shape of ordinary compiled code;
@   4: compute in the manner of CoreMark's kernels, forever: a CRC-16 over a 64-byte table in
@      flash (byte loads through a register), a linked-list walk in SRAM, a 4x4 matrix product of
@      halfwords with multiply-accumulate and a divide; `rounds` counts the iterations.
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
    cmp r5, #4
    beq compute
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

compute:
    ldr r7, =crc_table
    movs r0, #0               @ crc
    movs r1, #64
crc:
    ldrb r2, [r7], #1
    eors r0, r0, r2
    lsls r3, r0, #1
    tst r0, #0x8000
    it ne
    eorne r3, r3, #0x1000
    uxth r0, r3
    subs r1, #1
    bne crc
    ldr r1, =nodes            @ list: each node {next, value}
    movs r2, #0
walk:
    ldr r3, [r1, #4]
    adds r2, r2, r3
    ldr r1, [r1]
    cmp r1, #0
    bne walk
    ldr r6, =mat_a            @ 4x4 halfwords, a x a into mat_c
    ldr r8, =mat_c
    movs r9, #0               @ i
row_loop:
    movs r10, #0              @ j
col_loop:
    movs r11, #0              @ sum
    movs r12, #0              @ k
dot:
    add r3, r9, r12           @ a[i][k]: (4i + k) halfwords
    add r3, r3, r9, lsl #1
    add r3, r3, r9
    ldrh r3, [r6, r3, lsl #1]
    add r5, r10, r12, lsl #2  @ a[k][j]
    ldrh r5, [r6, r5, lsl #1]
    mla r11, r3, r5, r11
    adds r12, #1
    cmp r12, #4
    bne dot
    add r3, r10, r9, lsl #2
    strh r11, [r8, r3, lsl #1]
    adds r10, #1
    cmp r10, #4
    bne col_loop
    adds r9, #1
    cmp r9, #4
    bne row_loop
    adds r0, r0, r2
    movs r3, #7
    udiv r0, r0, r3
    ldr r2, [r4, #8]          @ rounds (r4 = flag)
    adds r2, #1
    str r2, [r4, #8]
    b compute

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

    .align 2
crc_table:
    .byte 0x3f, 0x91, 0x0c, 0x7e, 0xa4, 0x12, 0x58, 0xc3, 0x6d, 0x2b, 0xf0, 0x44, 0x87, 0x19, 0xde, 0x05
    .byte 0x61, 0xb8, 0x2f, 0x93, 0x4a, 0xe7, 0x0d, 0x76, 0xc9, 0x35, 0x8e, 0x50, 0x1b, 0xa2, 0x6f, 0xd4
    .byte 0x27, 0x9c, 0x43, 0xf8, 0x15, 0x6a, 0xb1, 0x0e, 0x84, 0x5d, 0xe2, 0x39, 0x70, 0xcb, 0x16, 0xa9
    .byte 0x52, 0x0f, 0xbd, 0x68, 0x33, 0xe5, 0x9a, 0x47, 0x1e, 0xc0, 0x7b, 0x24, 0xf9, 0x86, 0x5b, 0x02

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
nodes:  .word nodes + 8, 3, nodes + 16, 1, nodes + 24, 4, nodes + 32, 1, nodes + 40, 5
        .word nodes + 48, 9, nodes + 56, 2, 0, 6
mat_a:  .hword 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3
mat_c:  .space 32
