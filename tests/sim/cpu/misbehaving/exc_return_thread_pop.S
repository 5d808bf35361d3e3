@ POP {pc} of an EXC_RETURN value in Thread mode, with MemManage enabled: a branch into the
@ never-executable System region, taken as MemManage IACCVIOL.
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xE000ED24      @ SHCSR.MEMFAULTENA
    ldr r1, =0x00010000
    str r1, [r0]
    ldr r0, =0xFFFFFFF1
    push {r0}
    .global faulting
    .type faulting, %function
faulting:
    pop {pc}
    b .
ENDF Reset_Handler

#include "fault_record.inc"
