#pragma once
// The STM32F407VG's memory map (RM0090 section 2.3, table 1; the Cortex-M4 system control space)
// in one table: every block's name, base, size, the RCC enable bit that clocks it and its
// interrupt lines. The chip (chip.hpp) maps and gates its models from it and gives the processor
// its memories and system control windows from it; a bus fault names the block it hit ("write to
// 0x40013800 (SYSCFG, not modelled)"). Blocks the chip does not model are listed as well, so that
// an access to one is named rather than reported as a bare address.
//
// Header only. The layers below the chip (the processor, the models, the bus) never read it: they
// are handed what they need of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/cpu/memory_map.hpp"
#include "sim/periph/clock_gate.hpp"

namespace gcsim::stm32f407 {

// The bus and bit of RCC_xxxENR that clock a block (sim/periph/clock_gate.hpp).
using gcsim::ClockBus;
using gcsim::ClockGate;

// Interrupt lines of a block (IRQ numbers: exception 16 + n). Most blocks have one.
inline constexpr int kNoIrq = -1;

enum class Kind : std::uint8_t { Memory, Peripheral, Core };

struct Block {
  std::string_view name;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  Kind kind = Kind::Peripheral;
  ClockGate gate{};
  int irq = kNoIrq;
  int irq2 = kNoIrq;  // a second line (error or event interrupts of I2C, CAN)

  constexpr bool contains(std::uint32_t address) const { return address - base < size; }
  constexpr std::uint32_t address(std::uint32_t offset) const { return base + offset; }
};

constexpr ClockGate ahb1(std::uint8_t bit) { return {ClockBus::Ahb1, bit}; }
constexpr ClockGate ahb2(std::uint8_t bit) { return {ClockBus::Ahb2, bit}; }
constexpr ClockGate ahb3(std::uint8_t bit) { return {ClockBus::Ahb3, bit}; }
constexpr ClockGate apb1(std::uint8_t bit) { return {ClockBus::Apb1, bit}; }
constexpr ClockGate apb2(std::uint8_t bit) { return {ClockBus::Apb2, bit}; }

// A peripheral register window on the APB and AHB buses.
inline constexpr std::uint32_t kWindow = 0x400;

// --- memories ------------------------------------------------------------------------------
// Flash also answers at 0 while BOOT0 is low (the boot alias the core fetches its vectors from).
inline constexpr Block kFlash{.name = "flash", .base = 0x08000000u, .size = 0x00100000u, .kind = Kind::Memory};
inline constexpr Block kFlashAlias{
    .name = "flash (boot alias)", .base = 0x00000000u, .size = 0x00100000u, .kind = Kind::Memory};
inline constexpr Block kCcm{.name = "CCM RAM", .base = 0x10000000u, .size = 0x00010000u, .kind = Kind::Memory};
inline constexpr Block kSystemMemory{
    .name = "system memory", .base = 0x1FFF0000u, .size = 0x7800u, .kind = Kind::Memory};
inline constexpr Block kOtp{.name = "OTP area", .base = 0x1FFF7800u, .size = 0x210u, .kind = Kind::Memory};
inline constexpr Block kOptionBytes{.name = "option bytes", .base = 0x1FFFC000u, .size = 0x10u, .kind = Kind::Memory};
// SRAM1 (112 KiB) and SRAM2 (16 KiB) are contiguous: one region for the loader and the core.
inline constexpr Block kSram{.name = "SRAM", .base = 0x20000000u, .size = 0x00020000u, .kind = Kind::Memory};
inline constexpr Block kBackupSram{
    .name = "BKPSRAM", .base = 0x40024000u, .size = 0x1000u, .kind = Kind::Memory, .gate = ahb1(18)};

// --- APB1 ----------------------------------------------------------------------------------
inline constexpr Block kTim2{.name = "TIM2", .base = 0x40000000u, .size = kWindow, .gate = apb1(0), .irq = 28};
inline constexpr Block kTim3{.name = "TIM3", .base = 0x40000400u, .size = kWindow, .gate = apb1(1), .irq = 29};
inline constexpr Block kTim4{.name = "TIM4", .base = 0x40000800u, .size = kWindow, .gate = apb1(2), .irq = 30};
inline constexpr Block kTim5{.name = "TIM5", .base = 0x40000C00u, .size = kWindow, .gate = apb1(3), .irq = 50};
inline constexpr Block kTim6{.name = "TIM6", .base = 0x40001000u, .size = kWindow, .gate = apb1(4), .irq = 54};
inline constexpr Block kTim7{.name = "TIM7", .base = 0x40001400u, .size = kWindow, .gate = apb1(5), .irq = 55};
inline constexpr Block kTim12{.name = "TIM12", .base = 0x40001800u, .size = kWindow, .gate = apb1(6), .irq = 43};
inline constexpr Block kTim13{.name = "TIM13", .base = 0x40001C00u, .size = kWindow, .gate = apb1(7), .irq = 44};
inline constexpr Block kTim14{.name = "TIM14", .base = 0x40002000u, .size = kWindow, .gate = apb1(8), .irq = 45};
inline constexpr Block kRtc{.name = "RTC", .base = 0x40002800u, .size = kWindow, .irq = 3, .irq2 = 41};
inline constexpr Block kWwdg{.name = "WWDG", .base = 0x40002C00u, .size = kWindow, .gate = apb1(11), .irq = 0};
inline constexpr Block kIwdg{.name = "IWDG", .base = 0x40003000u, .size = kWindow};
inline constexpr Block kI2s2ext{.name = "I2S2ext", .base = 0x40003400u, .size = kWindow};
inline constexpr Block kSpi2{.name = "SPI2", .base = 0x40003800u, .size = kWindow, .gate = apb1(14), .irq = 36};
inline constexpr Block kSpi3{.name = "SPI3", .base = 0x40003C00u, .size = kWindow, .gate = apb1(15), .irq = 51};
inline constexpr Block kI2s3ext{.name = "I2S3ext", .base = 0x40004000u, .size = kWindow};
inline constexpr Block kUsart2{.name = "USART2", .base = 0x40004400u, .size = kWindow, .gate = apb1(17), .irq = 38};
inline constexpr Block kUsart3{.name = "USART3", .base = 0x40004800u, .size = kWindow, .gate = apb1(18), .irq = 39};
inline constexpr Block kUart4{.name = "UART4", .base = 0x40004C00u, .size = kWindow, .gate = apb1(19), .irq = 52};
inline constexpr Block kUart5{.name = "UART5", .base = 0x40005000u, .size = kWindow, .gate = apb1(20), .irq = 53};
inline constexpr Block kI2c1{
    .name = "I2C1", .base = 0x40005400u, .size = kWindow, .gate = apb1(21), .irq = 31, .irq2 = 32};
inline constexpr Block kI2c2{
    .name = "I2C2", .base = 0x40005800u, .size = kWindow, .gate = apb1(22), .irq = 33, .irq2 = 34};
inline constexpr Block kI2c3{
    .name = "I2C3", .base = 0x40005C00u, .size = kWindow, .gate = apb1(23), .irq = 72, .irq2 = 73};
inline constexpr Block kCan1{.name = "CAN1", .base = 0x40006400u, .size = kWindow, .gate = apb1(25), .irq = 19};
inline constexpr Block kCan2{.name = "CAN2", .base = 0x40006800u, .size = kWindow, .gate = apb1(26), .irq = 63};
inline constexpr Block kPwr{.name = "PWR", .base = 0x40007000u, .size = kWindow, .gate = apb1(28), .irq = 1};
inline constexpr Block kDac{.name = "DAC", .base = 0x40007400u, .size = kWindow, .gate = apb1(29), .irq = 54};

// --- APB2 ----------------------------------------------------------------------------------
inline constexpr Block kTim1{.name = "TIM1", .base = 0x40010000u, .size = kWindow, .gate = apb2(0), .irq = 27};
inline constexpr Block kTim8{.name = "TIM8", .base = 0x40010400u, .size = kWindow, .gate = apb2(1), .irq = 46};
inline constexpr Block kUsart1{.name = "USART1", .base = 0x40011000u, .size = kWindow, .gate = apb2(4), .irq = 37};
inline constexpr Block kUsart6{.name = "USART6", .base = 0x40011400u, .size = kWindow, .gate = apb2(5), .irq = 71};
inline constexpr Block kAdc{.name = "ADC", .base = 0x40012000u, .size = kWindow, .gate = apb2(8), .irq = 18};
inline constexpr Block kSdio{.name = "SDIO", .base = 0x40012C00u, .size = kWindow, .gate = apb2(11), .irq = 49};
inline constexpr Block kSpi1{.name = "SPI1", .base = 0x40013000u, .size = kWindow, .gate = apb2(12), .irq = 35};
inline constexpr Block kSyscfg{.name = "SYSCFG", .base = 0x40013800u, .size = kWindow, .gate = apb2(14)};
inline constexpr Block kExti{.name = "EXTI", .base = 0x40013C00u, .size = kWindow, .irq = 6};
inline constexpr Block kTim9{.name = "TIM9", .base = 0x40014000u, .size = kWindow, .gate = apb2(16), .irq = 24};
inline constexpr Block kTim10{.name = "TIM10", .base = 0x40014400u, .size = kWindow, .gate = apb2(17), .irq = 25};
inline constexpr Block kTim11{.name = "TIM11", .base = 0x40014800u, .size = kWindow, .gate = apb2(18), .irq = 26};

// --- AHB1 ----------------------------------------------------------------------------------
// GPIO port n (A = 0 ... I = 8) at 0x40020000 + 0x400 n, clocked by RCC_AHB1ENR bit n.
inline constexpr Block kGpioA{.name = "GPIOA", .base = 0x40020000u, .size = kWindow, .gate = ahb1(0)};
inline constexpr Block kGpioB{.name = "GPIOB", .base = 0x40020400u, .size = kWindow, .gate = ahb1(1)};
inline constexpr Block kGpioC{.name = "GPIOC", .base = 0x40020800u, .size = kWindow, .gate = ahb1(2)};
inline constexpr Block kGpioD{.name = "GPIOD", .base = 0x40020C00u, .size = kWindow, .gate = ahb1(3)};
inline constexpr Block kGpioE{.name = "GPIOE", .base = 0x40021000u, .size = kWindow, .gate = ahb1(4)};
inline constexpr Block kGpioF{.name = "GPIOF", .base = 0x40021400u, .size = kWindow, .gate = ahb1(5)};
inline constexpr Block kGpioG{.name = "GPIOG", .base = 0x40021800u, .size = kWindow, .gate = ahb1(6)};
inline constexpr Block kGpioH{.name = "GPIOH", .base = 0x40021C00u, .size = kWindow, .gate = ahb1(7)};
inline constexpr Block kGpioI{.name = "GPIOI", .base = 0x40022000u, .size = kWindow, .gate = ahb1(8)};
inline constexpr Block kCrc{.name = "CRC", .base = 0x40023000u, .size = kWindow, .gate = ahb1(12)};
inline constexpr Block kRcc{.name = "RCC", .base = 0x40023800u, .size = kWindow, .irq = 5};
inline constexpr Block kFlashInterface{.name = "FLASH", .base = 0x40023C00u, .size = kWindow, .irq = 4};
inline constexpr Block kDma1{.name = "DMA1", .base = 0x40026000u, .size = kWindow, .gate = ahb1(21), .irq = 11};
inline constexpr Block kDma2{.name = "DMA2", .base = 0x40026400u, .size = kWindow, .gate = ahb1(22), .irq = 56};
inline constexpr Block kEthernet{.name = "ETH", .base = 0x40028000u, .size = 0x1400u, .gate = ahb1(25), .irq = 61};
inline constexpr Block kUsbOtgHs{
    .name = "USB OTG HS", .base = 0x40040000u, .size = 0x40000u, .gate = ahb1(29), .irq = 77};

// --- AHB2, AHB3 ----------------------------------------------------------------------------
inline constexpr Block kUsbOtgFs{
    .name = "USB OTG FS", .base = 0x50000000u, .size = 0x40000u, .gate = ahb2(7), .irq = 67};
inline constexpr Block kDcmi{.name = "DCMI", .base = 0x50050000u, .size = kWindow, .gate = ahb2(0), .irq = 78};
inline constexpr Block kRng{.name = "RNG", .base = 0x50060800u, .size = kWindow, .gate = ahb2(6), .irq = 80};
inline constexpr Block kFsmcBanks{
    .name = "FSMC external memory", .base = 0x60000000u, .size = 0x40000000u, .kind = Kind::Memory, .gate = ahb3(0)};
inline constexpr Block kFsmc{.name = "FSMC", .base = 0xA0000000u, .size = 0x1000u, .gate = ahb3(0), .irq = 48};

// --- Cortex-M4 system control space --------------------------------------------------------
// The windows the processor model serves: ICTR/ACTLR, SysTick, the NVIC's register arrays, the
// SCB up to CPACR, and STIR with the FPU's context registers.
inline constexpr Block kScnScb{.name = "SCnSCB", .base = 0xE000E000u, .size = 0x10u, .kind = Kind::Core};
inline constexpr Block kSysTick{.name = "SysTick", .base = 0xE000E010u, .size = 0x10u, .kind = Kind::Core};
inline constexpr Block kNvic{.name = "NVIC", .base = 0xE000E100u, .size = 0x400u, .kind = Kind::Core};
inline constexpr Block kScb{.name = "SCB", .base = 0xE000ED00u, .size = 0x90u, .kind = Kind::Core};
inline constexpr Block kStir{.name = "STIR", .base = 0xE000EF00u, .size = 0x40u, .kind = Kind::Core};
// The debug control block (DHCSR ... DEMCR) and the DWT's control and cycle counter.
inline constexpr Block kDcb{.name = "DCB", .base = 0xE000EDF0u, .size = 0x10u, .kind = Kind::Core};
inline constexpr Block kDwt{.name = "DWT", .base = 0xE0001000u, .size = 0x8u, .kind = Kind::Core};
inline constexpr Block kSystemControlSpace{
    .name = "system control space", .base = 0xE000E000u, .size = 0x1000u, .kind = Kind::Core};
inline constexpr Block kDebug{.name = "debug components", .base = 0xE0000000u, .size = 0x100000u, .kind = Kind::Core};

// Every block, in address order. The system control space and the debug range come after the
// windows inside them, so the first match is the most precise name.
inline constexpr const Block* kBlocks[] = {
    &kFlashAlias, &kFlash,
    &kCcm,        &kSystemMemory,
    &kOtp,        &kOptionBytes,
    &kSram,       &kTim2,
    &kTim3,       &kTim4,
    &kTim5,       &kTim6,
    &kTim7,       &kTim12,
    &kTim13,      &kTim14,
    &kRtc,        &kWwdg,
    &kIwdg,       &kI2s2ext,
    &kSpi2,       &kSpi3,
    &kI2s3ext,    &kUsart2,
    &kUsart3,     &kUart4,
    &kUart5,      &kI2c1,
    &kI2c2,       &kI2c3,
    &kCan1,       &kCan2,
    &kPwr,        &kDac,
    &kTim1,       &kTim8,
    &kUsart1,     &kUsart6,
    &kAdc,        &kSdio,
    &kSpi1,       &kSyscfg,
    &kExti,       &kTim9,
    &kTim10,      &kTim11,
    &kGpioA,      &kGpioB,
    &kGpioC,      &kGpioD,
    &kGpioE,      &kGpioF,
    &kGpioG,      &kGpioH,
    &kGpioI,      &kCrc,
    &kRcc,        &kFlashInterface,
    &kBackupSram, &kDma1,
    &kDma2,       &kEthernet,
    &kUsbOtgHs,   &kUsbOtgFs,
    &kDcmi,       &kRng,
    &kFsmcBanks,  &kFsmc,
    &kDwt,        &kScnScb,
    &kSysTick,    &kNvic,
    &kScb,        &kDcb,
    &kStir,       &kSystemControlSpace,
    &kDebug,
};

// GPIO port by letter ('A' ... 'I').
constexpr const Block& gpio(char port) {
  constexpr const Block* ports[] = {&kGpioA, &kGpioB, &kGpioC, &kGpioD, &kGpioE, &kGpioF, &kGpioG, &kGpioH, &kGpioI};
  return *ports[port - 'A'];
}

// The block an address falls in, if the device has one there.
constexpr const Block* block_at(std::uint32_t address) {
  for (const Block* b : kBlocks)
    if (b->contains(address)) return b;
  return nullptr;
}

// Why an access that no model answered went nowhere, for fault reports: "SYSCFG, not modelled",
// or "nothing is mapped there" for a hole in the device's map.
inline std::string unmodelled_reason(std::uint32_t address) {
  if (const Block* b = block_at(address)) return std::string(b->name) + ", not modelled";
  return "nothing is mapped there";
}

// The memories and system control windows the processor is built with.
constexpr CpuMemoryMap cpu_memory_map() {
  auto r = [](const Block& b) { return MemoryRegion{b.name, b.base, b.size}; };
  return {.flash = r(kFlash),
          .flash_alias = r(kFlashAlias),
          .sram = r(kSram),
          .ccm = r(kCcm),
          .ictr = r(kScnScb),
          .systick = r(kSysTick),
          .nvic = r(kNvic),
          .scb = r(kScb),
          .stir = r(kStir),
          .dcb = r(kDcb),
          .dwt = r(kDwt),
          .unmapped_reason = unmodelled_reason};
}

}  // namespace gcsim::stm32f407
