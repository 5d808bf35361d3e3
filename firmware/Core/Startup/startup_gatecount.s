/* Start-up of gatecount on the STM32F407VG: vector table and reset entry.
 *
 * The core fetches word 0 (initial MSP) and word 1 (reset vector) from 0x08000000, aliased at
 * 0 when booting from flash (RM0090 2.4). Words 16 to 97 are the 82 device interrupts of
 * RM0090 table 61; word 95 (interrupt 79) has no source on the STM32F407 and stays 0. Every
 * handler name is a weak alias of Default_Handler, so the name defined in the interrupt unit
 * takes its place at link time.
 */
  .syntax unified
  .cpu cortex-m4
  .fpu fpv4-sp-d16
  .thumb

/* Runs on the reset stack the core loaded from word 0; sets it again so that a debugger
 * restart at Reset_Handler starts from a known stack. */
  .section .text.Reset_Handler, "ax", %progbits
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr   sp, =_estack
  ldr   r0, =_sdata          /* copy .data from its load image in flash */
  ldr   r1, =_edata
  ldr   r2, =_sidata
  b     2f
1:
  ldr   r3, [r2], #4
  str   r3, [r0], #4
2:
  cmp   r0, r1
  bcc   1b
  ldr   r0, =_sbss           /* zero .bss */
  ldr   r1, =_ebss
  movs  r3, #0
  b     4f
3:
  str   r3, [r0], #4
4:
  cmp   r0, r1
  bcc   3b
  bl    SystemInit
  bl    __libc_init_array
  bl    main                 /* main never returns */
  .ltorg
  .size Reset_Handler, . - Reset_Handler

/* __libc_init_array calls _init, which crti.o would supply; this image links no start files
 * and has nothing to run there. */
  .section .text._init, "ax", %progbits
  .global _init
  .type _init, %function
_init:
  bx    lr
  .size _init, . - _init

/* An exception or interrupt without a handler of its own stops here. */
  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
  b     Default_Handler
  .size Default_Handler, . - Default_Handler

  .section .isr_vector, "a", %progbits
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                     /*  0 initial stack pointer */
  .word Reset_Handler               /*  1 Reset */
  .word NMI_Handler                 /*  2 NMI */
  .word HardFault_Handler           /*  3 HardFault */
  .word MemManage_Handler           /*  4 MemManage */
  .word BusFault_Handler            /*  5 BusFault */
  .word UsageFault_Handler          /*  6 UsageFault */
  .word 0                           /*  7 reserved */
  .word 0                           /*  8 reserved */
  .word 0                           /*  9 reserved */
  .word 0                           /* 10 reserved */
  .word SVC_Handler                 /* 11 SVC */
  .word DebugMon_Handler            /* 12 DebugMon */
  .word 0                           /* 13 reserved */
  .word PendSV_Handler              /* 14 PendSV */
  .word SysTick_Handler             /* 15 SysTick */
  .word WWDG_IRQHandler             /* 16 interrupt 0 */
  .word PVD_IRQHandler              /* 17 interrupt 1 */
  .word TAMP_STAMP_IRQHandler       /* 18 interrupt 2 */
  .word RTC_WKUP_IRQHandler         /* 19 interrupt 3 */
  .word FLASH_IRQHandler            /* 20 interrupt 4 */
  .word RCC_IRQHandler              /* 21 interrupt 5 */
  .word EXTI0_IRQHandler            /* 22 interrupt 6 */
  .word EXTI1_IRQHandler            /* 23 interrupt 7 */
  .word EXTI2_IRQHandler            /* 24 interrupt 8 */
  .word EXTI3_IRQHandler            /* 25 interrupt 9 */
  .word EXTI4_IRQHandler            /* 26 interrupt 10 */
  .word DMA1_Stream0_IRQHandler     /* 27 interrupt 11 */
  .word DMA1_Stream1_IRQHandler     /* 28 interrupt 12 */
  .word DMA1_Stream2_IRQHandler     /* 29 interrupt 13 */
  .word DMA1_Stream3_IRQHandler     /* 30 interrupt 14 */
  .word DMA1_Stream4_IRQHandler     /* 31 interrupt 15 */
  .word DMA1_Stream5_IRQHandler     /* 32 interrupt 16 */
  .word DMA1_Stream6_IRQHandler     /* 33 interrupt 17 */
  .word ADC_IRQHandler              /* 34 interrupt 18 */
  .word CAN1_TX_IRQHandler          /* 35 interrupt 19 */
  .word CAN1_RX0_IRQHandler         /* 36 interrupt 20 */
  .word CAN1_RX1_IRQHandler         /* 37 interrupt 21 */
  .word CAN1_SCE_IRQHandler         /* 38 interrupt 22 */
  .word EXTI9_5_IRQHandler          /* 39 interrupt 23 */
  .word TIM1_BRK_TIM9_IRQHandler    /* 40 interrupt 24 */
  .word TIM1_UP_TIM10_IRQHandler    /* 41 interrupt 25 */
  .word TIM1_TRG_COM_TIM11_IRQHandler/* 42 interrupt 26 */
  .word TIM1_CC_IRQHandler          /* 43 interrupt 27 */
  .word TIM2_IRQHandler             /* 44 interrupt 28 */
  .word TIM3_IRQHandler             /* 45 interrupt 29 */
  .word TIM4_IRQHandler             /* 46 interrupt 30 */
  .word I2C1_EV_IRQHandler          /* 47 interrupt 31 */
  .word I2C1_ER_IRQHandler          /* 48 interrupt 32 */
  .word I2C2_EV_IRQHandler          /* 49 interrupt 33 */
  .word I2C2_ER_IRQHandler          /* 50 interrupt 34 */
  .word SPI1_IRQHandler             /* 51 interrupt 35 */
  .word SPI2_IRQHandler             /* 52 interrupt 36 */
  .word USART1_IRQHandler           /* 53 interrupt 37 */
  .word USART2_IRQHandler           /* 54 interrupt 38 */
  .word USART3_IRQHandler           /* 55 interrupt 39 */
  .word EXTI15_10_IRQHandler        /* 56 interrupt 40 */
  .word RTC_Alarm_IRQHandler        /* 57 interrupt 41 */
  .word OTG_FS_WKUP_IRQHandler      /* 58 interrupt 42 */
  .word TIM8_BRK_TIM12_IRQHandler   /* 59 interrupt 43 */
  .word TIM8_UP_TIM13_IRQHandler    /* 60 interrupt 44 */
  .word TIM8_TRG_COM_TIM14_IRQHandler/* 61 interrupt 45 */
  .word TIM8_CC_IRQHandler          /* 62 interrupt 46 */
  .word DMA1_Stream7_IRQHandler     /* 63 interrupt 47 */
  .word FSMC_IRQHandler             /* 64 interrupt 48 */
  .word SDIO_IRQHandler             /* 65 interrupt 49 */
  .word TIM5_IRQHandler             /* 66 interrupt 50 */
  .word SPI3_IRQHandler             /* 67 interrupt 51 */
  .word UART4_IRQHandler            /* 68 interrupt 52 */
  .word UART5_IRQHandler            /* 69 interrupt 53 */
  .word TIM6_DAC_IRQHandler         /* 70 interrupt 54 */
  .word TIM7_IRQHandler             /* 71 interrupt 55 */
  .word DMA2_Stream0_IRQHandler     /* 72 interrupt 56 */
  .word DMA2_Stream1_IRQHandler     /* 73 interrupt 57 */
  .word DMA2_Stream2_IRQHandler     /* 74 interrupt 58 */
  .word DMA2_Stream3_IRQHandler     /* 75 interrupt 59 */
  .word DMA2_Stream4_IRQHandler     /* 76 interrupt 60 */
  .word ETH_IRQHandler              /* 77 interrupt 61 */
  .word ETH_WKUP_IRQHandler         /* 78 interrupt 62 */
  .word CAN2_TX_IRQHandler          /* 79 interrupt 63 */
  .word CAN2_RX0_IRQHandler         /* 80 interrupt 64 */
  .word CAN2_RX1_IRQHandler         /* 81 interrupt 65 */
  .word CAN2_SCE_IRQHandler         /* 82 interrupt 66 */
  .word OTG_FS_IRQHandler           /* 83 interrupt 67 */
  .word DMA2_Stream5_IRQHandler     /* 84 interrupt 68 */
  .word DMA2_Stream6_IRQHandler     /* 85 interrupt 69 */
  .word DMA2_Stream7_IRQHandler     /* 86 interrupt 70 */
  .word USART6_IRQHandler           /* 87 interrupt 71 */
  .word I2C3_EV_IRQHandler          /* 88 interrupt 72 */
  .word I2C3_ER_IRQHandler          /* 89 interrupt 73 */
  .word OTG_HS_EP1_OUT_IRQHandler   /* 90 interrupt 74 */
  .word OTG_HS_EP1_IN_IRQHandler    /* 91 interrupt 75 */
  .word OTG_HS_WKUP_IRQHandler      /* 92 interrupt 76 */
  .word OTG_HS_IRQHandler           /* 93 interrupt 77 */
  .word DCMI_IRQHandler             /* 94 interrupt 78 */
  .word 0                           /* 95 interrupt 79: none on the STM32F407 */
  .word HASH_RNG_IRQHandler         /* 96 interrupt 80 */
  .word FPU_IRQHandler              /* 97 interrupt 81 */
  .size g_pfnVectors, . - g_pfnVectors

  .weak NMI_Handler
  .thumb_set NMI_Handler, Default_Handler
  .weak HardFault_Handler
  .thumb_set HardFault_Handler, Default_Handler
  .weak MemManage_Handler
  .thumb_set MemManage_Handler, Default_Handler
  .weak BusFault_Handler
  .thumb_set BusFault_Handler, Default_Handler
  .weak UsageFault_Handler
  .thumb_set UsageFault_Handler, Default_Handler
  .weak SVC_Handler
  .thumb_set SVC_Handler, Default_Handler
  .weak DebugMon_Handler
  .thumb_set DebugMon_Handler, Default_Handler
  .weak PendSV_Handler
  .thumb_set PendSV_Handler, Default_Handler
  .weak SysTick_Handler
  .thumb_set SysTick_Handler, Default_Handler
  .weak WWDG_IRQHandler
  .thumb_set WWDG_IRQHandler, Default_Handler
  .weak PVD_IRQHandler
  .thumb_set PVD_IRQHandler, Default_Handler
  .weak TAMP_STAMP_IRQHandler
  .thumb_set TAMP_STAMP_IRQHandler, Default_Handler
  .weak RTC_WKUP_IRQHandler
  .thumb_set RTC_WKUP_IRQHandler, Default_Handler
  .weak FLASH_IRQHandler
  .thumb_set FLASH_IRQHandler, Default_Handler
  .weak RCC_IRQHandler
  .thumb_set RCC_IRQHandler, Default_Handler
  .weak EXTI0_IRQHandler
  .thumb_set EXTI0_IRQHandler, Default_Handler
  .weak EXTI1_IRQHandler
  .thumb_set EXTI1_IRQHandler, Default_Handler
  .weak EXTI2_IRQHandler
  .thumb_set EXTI2_IRQHandler, Default_Handler
  .weak EXTI3_IRQHandler
  .thumb_set EXTI3_IRQHandler, Default_Handler
  .weak EXTI4_IRQHandler
  .thumb_set EXTI4_IRQHandler, Default_Handler
  .weak DMA1_Stream0_IRQHandler
  .thumb_set DMA1_Stream0_IRQHandler, Default_Handler
  .weak DMA1_Stream1_IRQHandler
  .thumb_set DMA1_Stream1_IRQHandler, Default_Handler
  .weak DMA1_Stream2_IRQHandler
  .thumb_set DMA1_Stream2_IRQHandler, Default_Handler
  .weak DMA1_Stream3_IRQHandler
  .thumb_set DMA1_Stream3_IRQHandler, Default_Handler
  .weak DMA1_Stream4_IRQHandler
  .thumb_set DMA1_Stream4_IRQHandler, Default_Handler
  .weak DMA1_Stream5_IRQHandler
  .thumb_set DMA1_Stream5_IRQHandler, Default_Handler
  .weak DMA1_Stream6_IRQHandler
  .thumb_set DMA1_Stream6_IRQHandler, Default_Handler
  .weak ADC_IRQHandler
  .thumb_set ADC_IRQHandler, Default_Handler
  .weak CAN1_TX_IRQHandler
  .thumb_set CAN1_TX_IRQHandler, Default_Handler
  .weak CAN1_RX0_IRQHandler
  .thumb_set CAN1_RX0_IRQHandler, Default_Handler
  .weak CAN1_RX1_IRQHandler
  .thumb_set CAN1_RX1_IRQHandler, Default_Handler
  .weak CAN1_SCE_IRQHandler
  .thumb_set CAN1_SCE_IRQHandler, Default_Handler
  .weak EXTI9_5_IRQHandler
  .thumb_set EXTI9_5_IRQHandler, Default_Handler
  .weak TIM1_BRK_TIM9_IRQHandler
  .thumb_set TIM1_BRK_TIM9_IRQHandler, Default_Handler
  .weak TIM1_UP_TIM10_IRQHandler
  .thumb_set TIM1_UP_TIM10_IRQHandler, Default_Handler
  .weak TIM1_TRG_COM_TIM11_IRQHandler
  .thumb_set TIM1_TRG_COM_TIM11_IRQHandler, Default_Handler
  .weak TIM1_CC_IRQHandler
  .thumb_set TIM1_CC_IRQHandler, Default_Handler
  .weak TIM2_IRQHandler
  .thumb_set TIM2_IRQHandler, Default_Handler
  .weak TIM3_IRQHandler
  .thumb_set TIM3_IRQHandler, Default_Handler
  .weak TIM4_IRQHandler
  .thumb_set TIM4_IRQHandler, Default_Handler
  .weak I2C1_EV_IRQHandler
  .thumb_set I2C1_EV_IRQHandler, Default_Handler
  .weak I2C1_ER_IRQHandler
  .thumb_set I2C1_ER_IRQHandler, Default_Handler
  .weak I2C2_EV_IRQHandler
  .thumb_set I2C2_EV_IRQHandler, Default_Handler
  .weak I2C2_ER_IRQHandler
  .thumb_set I2C2_ER_IRQHandler, Default_Handler
  .weak SPI1_IRQHandler
  .thumb_set SPI1_IRQHandler, Default_Handler
  .weak SPI2_IRQHandler
  .thumb_set SPI2_IRQHandler, Default_Handler
  .weak USART1_IRQHandler
  .thumb_set USART1_IRQHandler, Default_Handler
  .weak USART2_IRQHandler
  .thumb_set USART2_IRQHandler, Default_Handler
  .weak USART3_IRQHandler
  .thumb_set USART3_IRQHandler, Default_Handler
  .weak EXTI15_10_IRQHandler
  .thumb_set EXTI15_10_IRQHandler, Default_Handler
  .weak RTC_Alarm_IRQHandler
  .thumb_set RTC_Alarm_IRQHandler, Default_Handler
  .weak OTG_FS_WKUP_IRQHandler
  .thumb_set OTG_FS_WKUP_IRQHandler, Default_Handler
  .weak TIM8_BRK_TIM12_IRQHandler
  .thumb_set TIM8_BRK_TIM12_IRQHandler, Default_Handler
  .weak TIM8_UP_TIM13_IRQHandler
  .thumb_set TIM8_UP_TIM13_IRQHandler, Default_Handler
  .weak TIM8_TRG_COM_TIM14_IRQHandler
  .thumb_set TIM8_TRG_COM_TIM14_IRQHandler, Default_Handler
  .weak TIM8_CC_IRQHandler
  .thumb_set TIM8_CC_IRQHandler, Default_Handler
  .weak DMA1_Stream7_IRQHandler
  .thumb_set DMA1_Stream7_IRQHandler, Default_Handler
  .weak FSMC_IRQHandler
  .thumb_set FSMC_IRQHandler, Default_Handler
  .weak SDIO_IRQHandler
  .thumb_set SDIO_IRQHandler, Default_Handler
  .weak TIM5_IRQHandler
  .thumb_set TIM5_IRQHandler, Default_Handler
  .weak SPI3_IRQHandler
  .thumb_set SPI3_IRQHandler, Default_Handler
  .weak UART4_IRQHandler
  .thumb_set UART4_IRQHandler, Default_Handler
  .weak UART5_IRQHandler
  .thumb_set UART5_IRQHandler, Default_Handler
  .weak TIM6_DAC_IRQHandler
  .thumb_set TIM6_DAC_IRQHandler, Default_Handler
  .weak TIM7_IRQHandler
  .thumb_set TIM7_IRQHandler, Default_Handler
  .weak DMA2_Stream0_IRQHandler
  .thumb_set DMA2_Stream0_IRQHandler, Default_Handler
  .weak DMA2_Stream1_IRQHandler
  .thumb_set DMA2_Stream1_IRQHandler, Default_Handler
  .weak DMA2_Stream2_IRQHandler
  .thumb_set DMA2_Stream2_IRQHandler, Default_Handler
  .weak DMA2_Stream3_IRQHandler
  .thumb_set DMA2_Stream3_IRQHandler, Default_Handler
  .weak DMA2_Stream4_IRQHandler
  .thumb_set DMA2_Stream4_IRQHandler, Default_Handler
  .weak ETH_IRQHandler
  .thumb_set ETH_IRQHandler, Default_Handler
  .weak ETH_WKUP_IRQHandler
  .thumb_set ETH_WKUP_IRQHandler, Default_Handler
  .weak CAN2_TX_IRQHandler
  .thumb_set CAN2_TX_IRQHandler, Default_Handler
  .weak CAN2_RX0_IRQHandler
  .thumb_set CAN2_RX0_IRQHandler, Default_Handler
  .weak CAN2_RX1_IRQHandler
  .thumb_set CAN2_RX1_IRQHandler, Default_Handler
  .weak CAN2_SCE_IRQHandler
  .thumb_set CAN2_SCE_IRQHandler, Default_Handler
  .weak OTG_FS_IRQHandler
  .thumb_set OTG_FS_IRQHandler, Default_Handler
  .weak DMA2_Stream5_IRQHandler
  .thumb_set DMA2_Stream5_IRQHandler, Default_Handler
  .weak DMA2_Stream6_IRQHandler
  .thumb_set DMA2_Stream6_IRQHandler, Default_Handler
  .weak DMA2_Stream7_IRQHandler
  .thumb_set DMA2_Stream7_IRQHandler, Default_Handler
  .weak USART6_IRQHandler
  .thumb_set USART6_IRQHandler, Default_Handler
  .weak I2C3_EV_IRQHandler
  .thumb_set I2C3_EV_IRQHandler, Default_Handler
  .weak I2C3_ER_IRQHandler
  .thumb_set I2C3_ER_IRQHandler, Default_Handler
  .weak OTG_HS_EP1_OUT_IRQHandler
  .thumb_set OTG_HS_EP1_OUT_IRQHandler, Default_Handler
  .weak OTG_HS_EP1_IN_IRQHandler
  .thumb_set OTG_HS_EP1_IN_IRQHandler, Default_Handler
  .weak OTG_HS_WKUP_IRQHandler
  .thumb_set OTG_HS_WKUP_IRQHandler, Default_Handler
  .weak OTG_HS_IRQHandler
  .thumb_set OTG_HS_IRQHandler, Default_Handler
  .weak DCMI_IRQHandler
  .thumb_set DCMI_IRQHandler, Default_Handler
  .weak HASH_RNG_IRQHandler
  .thumb_set HASH_RNG_IRQHandler, Default_Handler
  .weak FPU_IRQHandler
  .thumb_set FPU_IRQHandler, Default_Handler
