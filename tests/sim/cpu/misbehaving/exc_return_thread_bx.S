@ BX to an EXC_RETURN value in Thread mode is no exception return: it branches into the System
@ region, which is never executable, so the fetch there faults (MemManage IACCVIOL, escalated to
@ HardFault as MemManage is not enabled).
    .equ _estack, 0x20001000
#include "../programs/vectors.inc"

FUNC Reset_Handler
    ldr r0, =0xFFFFFFF9
    .global faulting
    .type faulting, %function
faulting:
    bx r0
    b .
ENDF Reset_Handler

#include "fault_record.inc"
