@ A program that enables an interrupt whose vector is erased (0xFFFFFFFF): the handler's first
@ fetch is from the System region, which is execute-never, so it faults (MemManage IACCVIOL,
@ escalated to HardFault).
    .equ _estack, 0x20001000
    .syntax unified
    .thumb
    .text
    .global g_pfnVectors
g_pfnVectors:
    .word _estack
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler
    .word 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
    .word 0xFFFFFFFF            @ IRQ 0: erased
    .macro FUNC name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm
    .macro ENDF name
    .size \name, . - \name
    .endm
FUNC Reset_Handler
    ldr r0, =0xE000E100         @ NVIC_ISER0: IRQ 0
    movs r1, #1
    str r1, [r0]
    ldr r0, =0xE000E200         @ NVIC_ISPR0: pend it
    str r1, [r0]
    .global faulting
    .type faulting, %function
faulting:
    b faulting
ENDF Reset_Handler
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
    .thumb_set _start, Reset_Handler
    .data
    .global seen
    .type seen, %object
seen: .word 0, 0, 0
