// Images that misbehave as firmware does when it is wrong: each must fault on the board as it
// faults on a Cortex-M4, with the fault status bits the architecture defines, the handler the
// escalation rules choose, and the faulting instruction in the stacked frame.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "board_fixture.hpp"

namespace gcsim::test {
namespace {

// CFSR (UFSR in bits 31:16, BFSR 15:8, MMFSR 7:0) and HFSR bits.
constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
constexpr std::uint32_t kIaccviol = 1u << 0;
constexpr std::uint32_t kForced = 1u << 30;
constexpr unsigned kHardFault = 3, kMemManage = 4, kUsageFault = 6;
constexpr std::uint32_t kMemFaultEna = 1u << 16, kUsgFaultEna = 1u << 18;  // SHCSR
constexpr std::uint32_t kThumb = 1u << 24;                                 // xPSR.T

const char* handler_of(unsigned ipsr) {
  switch (ipsr) {
    case kMemManage: return "MemManage_Handler";
    case kUsageFault: return "UsageFault_Handler";
    default: return "HardFault_Handler";
  }
}

struct Misbehaviour {
  const char* name;    // the program
  std::uint32_t cfsr;  // as the handler reads it
  std::uint32_t hfsr;
  unsigned handler;      // IPSR in the handler
  const char* faulting;  // symbol of the instruction in the stacked frame, nullptr: not checked
  std::uint32_t stacked_pc = 0;  // else the address in the stacked frame, 0: not checked
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class Faults : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(Faults, AsTheCortexM4RaisesThem) {
  const Misbehaviour& m = GetParam();
  TestBoard b(m.name);
  b.cpu->run_for(100 * kPsPerUs);
  ASSERT_TRUE(b.cpu->halted_in().has_value()) << b.cpu->state() << "\n" << b.diagnostics();
  const char* handler = handler_of(m.handler);
  EXPECT_NE(b.cpu->halted_in()->find(handler), std::string::npos) << *b.cpu->halted_in() << "\n" << b.diagnostics();
  EXPECT_EQ(b.word("seen", 0), m.cfsr) << std::hex << "CFSR 0x" << b.word("seen", 0) << "\n" << b.diagnostics();
  EXPECT_EQ(b.word("seen", 4), m.hfsr) << std::hex << "HFSR 0x" << b.word("seen", 4);
  EXPECT_EQ(b.word("seen", 8), m.handler) << "IPSR in the handler";
  const std::uint32_t frame = b.cpu->reg(UC_ARM_REG_MSP);
  if (m.faulting != nullptr) {
    EXPECT_EQ(b.cpu->read_word(frame + 24), b.sym(m.faulting)) << "stacked PC: the faulting instruction";
  }
  if (m.stacked_pc != 0) {
    EXPECT_EQ(b.cpu->read_word(frame + 24), m.stacked_pc) << std::hex << "stacked PC: the address fetched";
  }
  EXPECT_GE(b.diag.count(Severity::Fault), 1u) << "reported like the other faults";
}

INSTANTIATE_TEST_SUITE_P(Table, Faults,
                         ::testing::Values(Misbehaviour{"unaligned_ldm", kUnaligned, 0, kUsageFault, "faulting"},
                                           Misbehaviour{"unaligned_stm", kUnaligned, kForced, kHardFault, "faulting"},
                                           Misbehaviour{"unaligned_ldrd", kUnaligned, 0, kUsageFault, "faulting"},
                                           Misbehaviour{"unaligned_strd", kUnaligned, 0, kUsageFault, "faulting"},
                                           Misbehaviour{"unaligned_trap", kUnaligned, 0, kUsageFault, "faulting"},
                                           Misbehaviour{"div_zero", kDivbyzero, 0, kUsageFault, "faulting"},
                                           Misbehaviour{"blx_even", kInvstate, 0, kUsageFault, "target"},
                                           Misbehaviour{"reset_arm", kInvstate, kForced, kHardFault, "reset_even"},
                                           Misbehaviour{"erased_vector", kIaccviol, kForced, kHardFault, nullptr},
                                           // EXC_RETURN in Thread mode: a branch, not a return
                                           Misbehaviour{"exc_return_thread_bx", kIaccviol, kForced, kHardFault,
                                                        nullptr, 0xFFFFFFF8u},
                                           Misbehaviour{"exc_return_thread_pop", kIaccviol, 0, kMemManage, nullptr,
                                                        0xFFFFFFF0u}),
                         [](const auto& i) { return std::string(i.param.name); });

// A debugger clears xPSR.T between two runs: the instruction the core stopped before faults with
// INVSTATE instead of running, taken as the fault handling is configured.
struct ThumbCleared {
  const char* name;
  std::uint32_t shcsr;
  bool set_again;  // the debugger sets T again before the core runs on
  unsigned handler;
  std::uint32_t hfsr;
};
void PrintTo(const ThumbCleared& c, std::ostream* os) { *os << c.name; }
class ThumbBit : public ::testing::TestWithParam<ThumbCleared> {};

TEST_P(ThumbBit, ClearedByADebuggerFaultsOnTheNextInstruction) {
  const ThumbCleared& c = GetParam();
  TestBoard b("thumb_cleared");
  b.set_word("shcsr", c.shcsr);
  b.cpu->run_for(10 * kPsPerUs);
  const std::uint32_t pc = b.cpu->pc(), r5 = b.cpu->reg(UC_ARM_REG_R5);
  ASSERT_EQ(b.diag.count(Severity::Fault), 0u) << b.diagnostics();
  const std::uint32_t xpsr = b.cpu->reg(UC_ARM_REG_XPSR);
  b.cpu->set_reg(UC_ARM_REG_XPSR, xpsr & ~kThumb);
  EXPECT_EQ(b.cpu->reg(UC_ARM_REG_XPSR) & kThumb, 0u) << "xPSR reads back as written";
  if (c.set_again) b.cpu->set_reg(UC_ARM_REG_XPSR, xpsr);
  b.cpu->run_for(100 * kPsPerUs);
  if (c.set_again) {
    EXPECT_EQ(b.diag.count(Severity::Fault), 0u) << b.diagnostics();
    EXPECT_GT(b.cpu->reg(UC_ARM_REG_R5), r5) << "the loop runs on";
    return;
  }
  ASSERT_TRUE(b.cpu->halted_in().has_value()) << b.cpu->state() << "\n" << b.diagnostics();
  EXPECT_NE(b.cpu->halted_in()->find(handler_of(c.handler)), std::string::npos) << *b.cpu->halted_in();
  EXPECT_EQ(b.word("seen", 0), kInvstate) << std::hex << "CFSR 0x" << b.word("seen", 0) << "\n" << b.diagnostics();
  EXPECT_EQ(b.word("seen", 4), c.hfsr) << std::hex << "HFSR 0x" << b.word("seen", 4);
  EXPECT_EQ(b.cpu->read_word(b.cpu->reg(UC_ARM_REG_MSP) + 24), pc) << "stacked PC: the instruction that did not run";
}

INSTANTIATE_TEST_SUITE_P(Table, ThumbBit,
                         ::testing::Values(ThumbCleared{"UsageFaultEnabled", kUsgFaultEna, false, kUsageFault, 0},
                                           ThumbCleared{"EscalatedToHardFault", kMemFaultEna, false, kHardFault,
                                                        kForced},
                                           ThumbCleared{"SetAgainBeforeRunning", kUsgFaultEna, true, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Faults, ResetVectorWithoutTheThumbBitRunsNoInstruction) {
  TestBoard b("reset_arm");
  b.cpu->run_for(100 * kPsPerUs);
  EXPECT_EQ(b.word("ran"), 0u) << "the code at the reset vector must not run";
}

TEST(Faults, ErasedFlashLocksTheCoreUp) {
  TestBoard b("erased");
  b.cpu->run_for(100 * kPsPerUs);
  EXPECT_TRUE(b.cpu->locked_up()) << b.cpu->state() << "\n" << b.diagnostics();
  EXPECT_EQ(b.diag.count("lockup"), 1u) << b.diagnostics();
  for (const Diagnostic& d : b.diag.items()) EXPECT_EQ(d.message.find("not modelled"), std::string::npos) << d.message;
}

}  // namespace
}  // namespace gcsim::test
