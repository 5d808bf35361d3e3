@ A reset vector with the Thumb bit clear: the first instruction faults (INVSTATE), and as the
@ UsageFault is disabled out of reset it is taken as a HardFault (FORCED) before anything runs.
    .syntax unified
    .thumb
    .text
    .global g_pfnVectors
g_pfnVectors:
    .word 0x20001000
    .word reset_even            @ a plain label: bit 0 clear
    .word NMI_Handler
    .word HardFault_Handler
    .word 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

    .macro FUNC name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm
    .macro ENDF name
    .size \name, . - \name
    .endm

    .global reset_even
    .type reset_even, %object   @ not a Thumb function: its address keeps bit 0 clear
reset_even:
    movs r7, #0xA7              @ never executed
    ldr r0, =ran
    str r7, [r0]
    b .

FUNC NMI_Handler
    b NMI_Handler
ENDF NMI_Handler
FUNC HardFault_Handler
    ldr r0, =0xE000ED28
    ldr r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, =seen
    str r1, [r3]
    str r2, [r3, #4]
    mrs r1, ipsr
    str r1, [r3, #8]
hard_fault_reached:
    b hard_fault_reached
ENDF HardFault_Handler
    .ltorg
    .global _start
    .thumb_set _start, HardFault_Handler

    .data
    .global seen, ran
    .type seen, %object
    .type ran, %object
seen: .word 0, 0, 0
ran:  .word 0
