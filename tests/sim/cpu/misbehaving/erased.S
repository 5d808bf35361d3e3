@ A board whose vector table is erased flash: every vector reads 0xFFFFFFFF. The reset vector
@ points into the System region, which is never executable, so the first fetch faults; the
@ HardFault cannot even stack its frame (SP 0xFFFFFFFC is no memory): the core locks up.
    .syntax unified
    .thumb
    .text
    .fill 0x188, 1, 0xFF        @ the vector table's 98 words, erased
    .global code
    .type code, %function
    .thumb_func
code:
    b code
    .global _start
    .thumb_set _start, code
