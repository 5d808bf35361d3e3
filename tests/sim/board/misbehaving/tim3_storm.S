@ A gate-end handler that forgets to clear TIM3_SR.CC4IF: TIM3's interrupt stays pending and the
@ handler is entered again at once, for ever, while thread mode never runs again.
    .equ _estack, 0x20001000
#include "../../cpu/programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0x40023840      @ RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #2           @ TIM3EN
    str r1, [r0]
    ldr r0, =0x40000400      @ TIM3
    movw r1, #0xFFFF
    str r1, [r0, #0x2C]      @ ARR
    movs r1, #50
    str r1, [r0, #0x40]      @ CCR4
    movs r1, #0x10
    str r1, [r0, #0x0C]      @ DIER.CC4IE
    movs r1, #1
    str r1, [r0]             @ CR1.CEN
    ldr r0, =0xE000E100      @ NVIC_ISER0
    mov r1, #0x20000000      @ IRQ 29: TIM3
    str r1, [r0]
    ldr r4, =thread_passes
thread:
    ldr r1, [r4]
    adds r1, #1
    str r1, [r4]
    b thread
ENDF Reset_Handler

FUNC TIM3_IRQHandler
    ldr r0, =entries
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr                    @ CC4IF is still set
ENDF TIM3_IRQHandler
    .thumb_set IRQ29_Handler, TIM3_IRQHandler
    .ltorg

#include "../../cpu/programs/defaults.inc"

    .data
    .global thread_passes, entries
    .type thread_passes, %object
    .type entries, %object
thread_passes: .word 0
entries:       .word 0
