// The image's start-up: its vector table as the core reads it, and RAM as main finds it.
#include <string>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

// Word n of the table at 0x08000000, as "name" where it holds a handler's Thumb address.
std::string vector_word(Board& b, unsigned n, const std::string& name) {
  const std::uint32_t word = b.peek(0x08000000u + 4 * n);
  if (name.empty()) return word == 0 ? "" : "non-zero";
  return word == (b.symbol(name) | 1u) ? name : "another handler";
}

TEST(Startup, EveryVectorWordNamesItsHandlerAndReservedWordsAreZero) {
  auto b = firmware_board(square(1000));
  EXPECT_EQ(b->peek(0x08000000u), 0x20020000u) << "initial stack pointer";
  std::string core[16] = {"",
                          "Reset_Handler",
                          "NMI_Handler",
                          "HardFault_Handler",
                          "MemManage_Handler",
                          "BusFault_Handler",
                          "UsageFault_Handler",
                          "",
                          "",
                          "",
                          "",
                          "SVC_Handler",
                          "DebugMon_Handler",
                          "",
                          "PendSV_Handler",
                          "SysTick_Handler"};
  for (unsigned n = 1; n < 16; ++n) EXPECT_EQ(vector_word(*b, n, core[n]), core[n]) << "word " << n;
  for (unsigned irq = 0; irq < 82; ++irq) {
    const std::string want = irq == 29 ? "TIM3_IRQHandler" : irq == 79 ? "" : "Default_Handler";
    EXPECT_EQ(vector_word(*b, 16 + irq, want), want) << "interrupt " << irq;
  }
  EXPECT_NE(b->symbol("Default_Handler"), b->symbol("HardFault_Handler"));
}

TEST(Startup, MainStartsWithDataCopiedAndTheHandOffZero) {
  auto b = firmware_board(square(1000));
  // RAM as a warm reset leaves it: the words hold what ran before.
  const std::uint32_t stale = 0xA5A5A5A5u;
  for (const char* name : {"SystemCoreClock", "Tim2Flag", "Tim2Safe"})
    ASSERT_TRUE(b->cpu.write_memory(b->symbol(name), &stale, 4)) << name;
  b->cpu.on_pc(b->symbol("main"), [&] { b->cpu.stop(); });
  b->run_until(kBootDone);
  ASSERT_EQ(b->cpu.pc(), b->symbol("main")) << "main not reached by " << Seconds{kBootDone};
  EXPECT_EQ(b->peek(b->symbol("SystemCoreClock")), 16'000'000u) << ".data not copied from its load image";
  EXPECT_EQ(b->peek(b->symbol("Tim2Flag")), 0u) << ".bss not zeroed";
  EXPECT_EQ(b->peek(b->symbol("Tim2Safe")), 0u) << ".bss not zeroed";
  EXPECT_EQ(b->peek(0xE000ED08u), 0x08000000u) << "VTOR";
}

}  // namespace
}  // namespace gcsim::test
