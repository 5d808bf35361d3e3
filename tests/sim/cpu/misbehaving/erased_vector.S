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
#include "fault_record.inc"
