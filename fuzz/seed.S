@ Seed image for the ELF loader fuzz target: a vector table, a function, a weak alias and an
@ initialised word in SRAM, so that both loadable segments and the symbol table are present.
    .syntax unified
    .thumb
    .text
    .global g_pfnVectors
    .type g_pfnVectors, %object
g_pfnVectors:
    .word 0x20001000
    .word Reset_Handler
    .size g_pfnVectors, . - g_pfnVectors

    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =value
    ldr r1, [r0]
    b Reset_Handler
    .size Reset_Handler, . - Reset_Handler
    .ltorg
    .weak Default_Handler
    .thumb_set Default_Handler, Reset_Handler
    .global _start
    .thumb_set _start, Reset_Handler

    .data
    .global value
    .type value, %object
value:
    .word 0x12345678
    .size value, 4
