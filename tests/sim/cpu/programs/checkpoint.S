@ State for checkpoints to get right: SysTick interrupts every 1000 cycles whose handler uses the
@ FPU (so entries stack the extended frame), FP arithmetic and an IT block in thread code, reads
@ and writes of the test register DATA, a counting loop, and two routines that collide in the
@ core's direct-mapped block cache: `flash_work` at offset 0x400 of flash and `ram_work`, run
@ from SRAM, at offset 0x400 of SRAM. `flash_alt` and `ram_alt` are the same shape with other
@ constants, for a test to copy over them. With `mode` 1 the thread sleeps in WFI each pass;
@ DWT_CYCCNT times each pass (into results+12) and is zeroed for the next;
@ with `swap` set the thread copies ram_alt over ram_work (and clears `swap`).
    .equ _estack, 0x20002000
#include "vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000E010        @ SysTick: LOAD 999, VAL 0, CTRL ENABLE|TICKINT|CLKSOURCE
    ldr r1, =999
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    ldr r0, =0xE000EDFC        @ DEMCR.TRCENA, then DWT_CTRL.CYCCNTENA
    ldr r1, =0x01000000
    str r1, [r0]
    ldr r0, =0xE0001000
    movs r1, #1
    str r1, [r0]
    ldr r4, =0x40000000
    movs r5, #1
    movs r6, #0
    vmov.f32 s16, #1.0
    vmov.f32 s17, #0.5
    .global main_loop
    .type main_loop, %function
main_loop:
    ldr r0, [r4, #8]
    adds r5, r5, r0
    bl flash_work
    ldr r0, =ram_work
    orr r0, r0, #1
    blx r0
    vmov s0, r5
    vcvt.f32.u32 s0, s0
    vmul.f32 s1, s0, s17
    vadd.f32 s16, s16, s1
    cmp r5, r6
    ite hi
    addhi r6, r6, #3
    subls r6, r6, #1
    str r5, [r4, #8]
    movs r0, #200
    .global count_loop
    .type count_loop, %function
count_loop:
    subs r0, #1
    bne count_loop
    ldr r1, =results
    str r5, [r1]
    str r6, [r1, #4]
    vstr s16, [r1, #8]
    ldr r2, =0xE0001004        @ DWT_CYCCNT: the cycles of this pass, then counted afresh
    ldr r3, [r2]
    str r3, [r1, #12]
    movs r3, #0
    str r3, [r2]
    ldr r1, =swap              @ swap set: copy ram_alt over ram_work, as code that patches itself
    ldr r2, [r1]
    cbz r2, 2f
    movs r2, #0
    str r2, [r1]
    ldr r1, =ram_alt
    bic r1, r1, #1
    ldr r2, =ram_work
    bic r2, r2, #1
    ldm r1, {r0, r3, r7}
    stm r2, {r0, r3, r7}
    dsb
    isb
2:
    ldr r1, =mode
    ldr r1, [r1]
    cmp r1, #1
    bne main_loop
    wfi
    b main_loop
ENDF Reset_Handler

FUNC SysTick_Handler
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    vmov s2, r1
    vcvt.f32.u32 s2, s2
    vadd.f32 s3, s3, s2
    vstr s3, [r0, #4]
    bx lr
ENDF SysTick_Handler
    .ltorg

    .org 0x400
FUNC flash_work
    movw r1, #0x2345
    eors r5, r1
    lsls r1, r5, #3
    adds r5, r5, r1
    bx lr
ENDF flash_work
FUNC flash_alt
    movw r1, #0x0777
    eors r5, r1
    lsls r1, r5, #3
    adds r5, r5, r1
    bx lr
ENDF flash_alt

#include "defaults.inc"

    .data
    .global results, ticks, mode, swap
    .type results, %object
    .type ticks, %object
    .type mode, %object
    .type swap, %object
results: .word 0, 0, 0, 0
ticks:   .word 0, 0
mode:    .word 0
swap:    .word 0
    .space 0x400 - (. - results)
FUNC ram_work
    movw r1, #0x1111
    adds r6, r6, r1
    ror r6, r6, #5
    bx lr
ENDF ram_work
FUNC ram_alt
    movw r1, #0x0042
    adds r6, r6, r1
    ror r6, r6, #5
    bx lr
ENDF ram_alt
