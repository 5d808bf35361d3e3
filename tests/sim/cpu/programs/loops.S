@ Counting loops as arm-none-eabi-gcc compiles them at -O0, -O1, -O2 and -Os, and look-alikes
@ that are not counting loops. The test sets `shape` (an index into `shapes`) and `count`; the
@ program runs that loop, then reaches `done`. IRQ 0, when the test raises it, copies the global
@ counter `ticks` into `seen`, the way a handler reads a counter the thread is stepping.
    .equ _estack, 0x20001000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000E100         @ NVIC_ISER0: IRQ 0
    movs r1, #1
    str r1, [r0]
    ldr r2, =shape
    ldr r1, [r2]
    ldr r0, [r2, #4]            @ count
    ldr r2, =shapes
    ldr r1, [r2, r1, lsl #2]
    blx r1
    .global done
    .type done, %function
done:
    b done
ENDF Reset_Handler

@ void delay_down(long n) { volatile long c = n; while (c-- > 0); }, -O0
FUNC o0_delay_down
    push {r7}
    sub sp, #20
    add r7, sp, #0
    str r0, [r7, #4]
    ldr r3, [r7, #4]
    str r3, [r7, #12]
    nop
    .global o0_delay_down_loop
    .type o0_delay_down_loop, %function
o0_delay_down_loop:
    ldr r3, [r7, #12]
    subs r2, r3, #1
    str r2, [r7, #12]
    cmp r3, #0
    bgt o0_delay_down_loop
    nop
    nop
    adds r7, #20
    mov sp, r7
    pop {r7}
    bx lr
ENDF o0_delay_down

@ void delay_up(int n) { for (volatile int i = 0; i < n; i++); }, -O0
FUNC o0_delay_up
    push {r7}
    sub sp, #20
    add r7, sp, #0
    str r0, [r7, #4]
    movs r3, #0
    str r3, [r7, #12]
    b 2f
1:  ldr r3, [r7, #12]
    adds r3, #1
    str r3, [r7, #12]
2:  ldr r3, [r7, #12]
    ldr r2, [r7, #4]
    cmp r2, r3
    bgt 1b
    nop
    nop
    adds r7, #20
    mov sp, r7
    pop {r7}
    bx lr
ENDF o0_delay_up

@ void count_global(unsigned n) { for (unsigned i = 0; i < n; i++) ticks++; }, -O0
FUNC o0_count_global
    push {r7}
    sub sp, #20
    add r7, sp, #0
    str r0, [r7, #4]
    movs r3, #0
    str r3, [r7, #12]
    b 2f
1:  ldr r3, 3f
    ldr r3, [r3, #0]
    adds r3, #1
    ldr r2, 3f
    str r3, [r2, #0]
    ldr r3, [r7, #12]
    adds r3, #1
    str r3, [r7, #12]
2:  ldr r2, [r7, #12]
    ldr r3, [r7, #4]
    cmp r2, r3
    bcc 1b
    nop
    nop
    adds r7, #20
    mov sp, r7
    pop {r7}
    bx lr
    .balign 4
3:  .word ticks
ENDF o0_count_global

@ delay_down at -O1 (and at -O2/-Os with the compare before the store): the firmware's shape
FUNC o1_delay_down
    sub sp, #8
    str r0, [sp, #4]
    .global o1_delay_down_loop
    .type o1_delay_down_loop, %function
o1_delay_down_loop:
    ldr r3, [sp, #4]
    .global o1_delay_down_store
    .type o1_delay_down_store, %function
o1_delay_down_store:
    subs r2, r3, #1
    str r2, [sp, #4]
    cmp r3, #0
    bgt o1_delay_down_loop
    add sp, #8
    bx lr
ENDF o1_delay_down

FUNC o2_delay_down
    sub sp, #8
    str r0, [sp, #4]
1:  ldr r3, [sp, #4]
    subs r2, r3, #1
    cmp r3, #0
    str r2, [sp, #4]
    bgt 1b
    add sp, #8
    bx lr
ENDF o2_delay_down

@ delay_up at -O1/-O2
FUNC o1_delay_up
    sub sp, #8
    movs r3, #0
    str r3, [sp, #4]
    ldr r3, [sp, #4]
    cmp r0, r3
    ble 2f
1:  ldr r3, [sp, #4]
    adds r3, #1
    str r3, [sp, #4]
    ldr r3, [sp, #4]
    cmp r3, r0
    blt 1b
2:  add sp, #8
    bx lr
ENDF o1_delay_up

@ void spin_reg(unsigned n) { while (n--) asm volatile(""); }, -O1: a register counts down
FUNC o1_spin_reg
    subs r3, r0, #1
    cbz r0, 2f
1:  subs r3, #1
    cmp.w r3, #4294967295
    bne 1b
2:  bx lr
ENDF o1_spin_reg

@ spin_reg at -O2: the borrow ends it
FUNC o2_spin_reg
    subs r3, r0, #1
    cbz r0, 2f
1:  subs r3, #1
    bcs 1b
2:  bx lr
ENDF o2_spin_reg

@ count_global at -O2: a global counter and a register count
FUNC o2_count_global
    cbz r0, 2f
    ldr r1, 3f
    movs r2, #0
1:  ldr r3, [r1, #0]
    adds r2, #1
    adds r3, #1
    cmp r0, r2
    str r3, [r1, #0]
    bne 1b
2:  bx lr
    .balign 4
3:  .word ticks
ENDF o2_count_global

@ -Os: loops of two blocks, the exit in the first
FUNC os_delay_up
    sub sp, #8
    movs r3, #0
1:  str r3, [sp, #4]
    ldr r3, [sp, #4]
    cmp r3, r0
    blt 2f
    add sp, #8
    bx lr
2:  ldr r3, [sp, #4]
    adds r3, #1
    b 1b
ENDF os_delay_up

FUNC os_spin_reg
1:  cbnz r0, 2f
    bx lr
2:  subs r0, #1
    b 1b
ENDF os_spin_reg

FUNC os_count_global
    ldr r1, 3f
    movs r3, #0
1:  cmp r3, r0
    bne 2f
    bx lr
2:  ldr r2, [r1, #0]
    adds r2, #1
    str r2, [r1, #0]
    adds r3, #1
    b 1b
    .balign 4
3:  .word ticks
ENDF os_count_global

@ Look-alikes: a store to a moving address (clearing a buffer) ...
FUNC fill_buffer
    ldr r1, =buffer
    movs r2, #0
1:  str r2, [r1]
    adds r1, #4
    subs r0, #1
    bne 1b
    bx lr
ENDF fill_buffer

@ ... a count that reads a peripheral on each pass ...
FUNC poll_count
    ldr r1, =0x40000008
1:  ldr r2, [r1]
    subs r0, #1
    bne 1b
    bx lr
ENDF poll_count

@ ... and one that calls out.
FUNC call_count
    push {r4, lr}
    mov r4, r0
1:  bl leaf
    subs r4, #1
    bne 1b
    pop {r4, pc}
ENDF call_count
FUNC leaf
    bx lr
ENDF leaf

FUNC IRQ0_Handler
    ldr r0, =ticks
    ldr r0, [r0]
    ldr r1, =seen
    str r0, [r1]
    bx lr
ENDF IRQ0_Handler
    .ltorg

#include "defaults.inc"

    .data
    .global shapes, shape, ticks, seen, buffer
    .type shapes, %object
    .type shape, %object
    .type ticks, %object
    .type seen, %object
    .type buffer, %object
shapes:
    .word o0_delay_down, o0_delay_up, o0_count_global, o1_delay_down, o2_delay_down, o1_delay_up
    .word o1_spin_reg, o2_spin_reg, o2_count_global, os_delay_up, os_spin_reg, os_count_global
    .word fill_buffer, poll_count, call_count
shape:  .word 0, 1000       @ index, count
ticks:  .word 0
seen:   .word 0
buffer: .space 4096
