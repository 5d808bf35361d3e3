@ LDM from an address that is not a multiple of 4: UsageFault UNALIGNED whatever CCR says.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.USGFAULTENA: UsageFault taken as itself
    ldr r1, =0x00040000
    str r1, [r0]
    ldr r4, =buffer + 2
    .global faulting
    .type faulting, %function
faulting:
    ldm r4, {r5, r6}
    b .
ENDF Reset_Handler

@ The fault handlers record what the core reports and stop at a named place.
    .ifndef UsageFault_Handler
FUNC UsageFault_Handler
    bl record
usage_fault_reached:
    b usage_fault_reached
ENDF UsageFault_Handler
    .endif
FUNC HardFault_Handler
    bl record
hard_fault_reached:
    b hard_fault_reached
ENDF HardFault_Handler
FUNC record
    ldr r0, =0xE000ED28
    ldr r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, =seen
    str r1, [r3]
    str r2, [r3, #4]
    mrs r1, ipsr
    str r1, [r3, #8]
    bx lr
ENDF record
    .ltorg
#include "../programs/defaults.inc"
    .data
    .global seen
    .type seen, %object
seen: .word 0, 0, 0      @ CFSR, HFSR, IPSR in the handler
    .global buffer
    .type buffer, %object
    .balign 8
buffer: .word 1, 2, 3, 4

