// Block analysis from the bytes alone (no engine): instruction lengths, memory operations and the
// timing class of each instruction as the cycle model reads them.
#include <gtest/gtest.h>

#include <vector>

#include "sim/cpu/block.hpp"

namespace gcsim::test {
namespace {

struct Decoded {
  const char* text;
  std::vector<std::uint8_t> bytes;  // one instruction, little-endian half-words
  unsigned cycles, cycles_max;
  BranchKind branch;
  bool conditional, load_store, literal;
  int mem_width;  // bytes the memory operation covers, -1 for none
};

void PrintTo(const Decoded& d, std::ostream* os) { *os << d.text; }

class Decoding : public ::testing::TestWithParam<Decoded> {};

TEST_P(Decoding, GivesTheTimingClassAndTheMemoryOperation) {
  const Decoded& d = GetParam();
  BlockDecoder dec;
  BlockInfo b;
  const std::uint32_t at = 0x08000100u;
  dec.decode(d.bytes.data(), at, static_cast<std::uint32_t>(d.bytes.size()), b);
  ASSERT_EQ(b.ninsn, 1u) << d.text;
  const InsnTiming& t = b.timing[0];
  EXPECT_EQ(t.cycles, d.cycles) << d.text;
  EXPECT_EQ(t.cycles_max, d.cycles_max) << d.text;
  EXPECT_EQ(t.branch, d.branch) << d.text;
  EXPECT_EQ(t.conditional, d.conditional) << d.text;
  EXPECT_EQ(t.load_store, d.load_store) << d.text;
  EXPECT_EQ(t.literal, d.literal) << d.text;
  if (d.literal) {
    EXPECT_EQ(t.literal_addr, (at + 4) + (d.mem_width == 4 ? 4u : 0u)) << d.text;  // [pc, #4] / [pc, r0]
  }
  if (d.mem_width < 0) {
    EXPECT_TRUE(b.mems.empty()) << d.text;
  } else {
    ASSERT_EQ(b.mems.size(), 1u) << d.text;
    EXPECT_EQ(b.mems[0].width, static_cast<std::uint32_t>(d.mem_width)) << d.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        Decoded{"adds r0, #1", {0x01, 0x30}, 1, 1, BranchKind::None, false, false, false, -1},
        Decoded{"ldr r1, [r0]", {0x01, 0x68}, 2, 2, BranchKind::None, false, true, false, 4},
        Decoded{"str r1, [r0, #8]", {0x81, 0x60}, 1, 1, BranchKind::None, false, true, false, 4},
        Decoded{"str r1, [r0, r2]", {0x81, 0x50}, 2, 2, BranchKind::None, false, true, false, 4},
        Decoded{"ldr r1, [pc, #4]", {0x01, 0x49}, 2, 2, BranchKind::None, false, true, true, 4},
        Decoded{"push {r4, lr}", {0x10, 0xB5}, 3, 3, BranchKind::None, false, false, false, 8},
        Decoded{"pop {r4, pc}", {0x10, 0xBD}, 3, 3, BranchKind::Indirect, false, false, false, 8},
        Decoded{"ldrd r2, r3, [r0]", {0xD0, 0xE9, 0x00, 0x23}, 3, 3, BranchKind::None, false, false, false, 8},
        Decoded{"bx lr", {0x70, 0x47}, 1, 1, BranchKind::Indirect, false, false, false, -1},
        Decoded{"bne (back)", {0xFD, 0xD1}, 1, 1, BranchKind::Direct, true, false, false, -1},
        Decoded{"bl", {0x00, 0xF0, 0x00, 0xF8}, 1, 1, BranchKind::Direct, false, false, false, -1},
        Decoded{"cbz r0", {0x00, 0xB1}, 1, 1, BranchKind::Direct, true, false, false, -1},
        Decoded{"udiv r0, r0, r1", {0xB0, 0xFB, 0xF1, 0xF0}, 2, 12, BranchKind::None, false, false, false, -1},
        Decoded{"it eq", {0x08, 0xBF}, 0, 1, BranchKind::None, false, false, false, -1},
        Decoded{"tbb [pc, r0]", {0xDF, 0xE8, 0x00, 0xF0}, 3, 3, BranchKind::Table, false, false, true, 1},
        // Issued in 1, the FPU busy 14 (3) cycles: least 1, most the whole count.
        Decoded{"vdiv.f32 s0, s0, s1", {0x80, 0xEE, 0x20, 0x0A}, 1, 14, BranchKind::None, false, false, false, -1},
        Decoded{"vmla.f32 s0, s1, s2", {0x00, 0xEE, 0x81, 0x0A}, 1, 3, BranchKind::None, false, false, false, -1},
        Decoded{"vldr s0, [r0]", {0x90, 0xED, 0x00, 0x0A}, 2, 2, BranchKind::None, false, false, false, 4},
        Decoded{"vldr d0, [r0]", {0x90, 0xED, 0x00, 0x0B}, 3, 3, BranchKind::None, false, false, false, 8},
        Decoded{"vmov d0, r0, r1", {0x41, 0xEC, 0x10, 0x0B}, 2, 2, BranchKind::None, false, false, false, -1},
        Decoded{"vmov s0, r0", {0x00, 0xEE, 0x10, 0x0A}, 1, 1, BranchKind::None, false, false, false, -1},
        Decoded{"mov pc, r0", {0x87, 0x46}, 1, 1, BranchKind::Indirect, false, false, false, -1}));

TEST(BlockDecoder, SplitsABlockIntoItsInstructionsAndTheOnesAnItCovers) {
  // itt eq; moveq r0, #1; moveq r1, #2; adds r2, #1
  const std::uint8_t code[] = {0x04, 0xBF, 0x01, 0x20, 0x02, 0x21, 0x01, 0x32};
  BlockDecoder dec;
  BlockInfo b;
  dec.decode(code, 0x20000000u, sizeof code, b);
  ASSERT_EQ(b.ninsn, 4u);
  EXPECT_EQ(b.offsets, (std::vector<std::uint16_t>{0, 2, 4, 6}));
  EXPECT_EQ(b.in_it, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_TRUE(b.timing[1].conditional);
  EXPECT_FALSE(b.timing[3].conditional);
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t h : halfwords) {
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

// The registers a block leaves as they were: what a run of such blocks may take as still read.
TEST(BlockDecoder, KnowsTheRegistersABlockKeeps) {
  BlockDecoder dec;
  BlockInfo b;
  // ldr r3, [r6]; cmp r3, #0; beq .-4: a polling loop writes r3 only.
  std::vector<std::uint8_t> code = bytes_of({0x6833, 0x2B00, 0xD0FC});
  dec.decode(code.data(), 0x08000824u, static_cast<std::uint32_t>(code.size()), b);
  EXPECT_EQ(b.kept_regs, 0x1FFFu & ~(1u << 3));
  // adds r0, r0, r4; str r0, [r6, #4]; pop {r4, pc}: a register list loaded keeps nothing.
  code = bytes_of({0x1900, 0x6070, 0xBD10});
  dec.decode(code.data(), 0x08000100u, static_cast<std::uint32_t>(code.size()), b);
  EXPECT_EQ(b.kept_regs, 0u);
  // ldr r1, [r0], #4: the base written back.
  code = bytes_of({0xF850, 0x1B04});
  dec.decode(code.data(), 0x08000100u, static_cast<std::uint32_t>(code.size()), b);
  EXPECT_EQ(b.kept_regs, 0u);
  // umull r0, r1, r2, r3: both halves written.
  code = bytes_of({0xFBA2, 0x0103});
  dec.decode(code.data(), 0x08000100u, static_cast<std::uint32_t>(code.size()), b);
  EXPECT_EQ(b.kept_regs, 0x1FFFu & ~3u);
}

// The addresses the cycle model checks at run time (flash, alignment) are traced from what the
// registers held at the block's start, literals and constants; an address the block computes from
// a loaded or combined value is not.
TEST(BlockDecoder, TracesTheAddressesItCanFromTheBlocksStart) {
  BlockDecoder dec;
  BlockInfo b;
  // ldr r3, [pc, #4]; ldrb r0, [r3, r1]; adds r2, r0, r1; ldr r4, [r2]
  std::vector<std::uint8_t> code = bytes_of({0x4B01, 0x5C58, 0x1842, 0x6814});
  dec.decode(code.data(), 0x08000100u, static_cast<std::uint32_t>(code.size()), b);
  ASSERT_EQ(b.operands.size(), 1u) << "only the ldrb's address is traced";
  EXPECT_EQ(b.operands[0].insn, 1u);
  EXPECT_EQ(b.operands[0].base.kind, TracedValue::Literal);
  EXPECT_EQ(b.operands[0].base.value, 0x08000108u) << "the literal's address";
  EXPECT_EQ(b.operands[0].index.kind, TracedValue::Entry);
  EXPECT_EQ(b.operands[0].index.reg, 1u);
  EXPECT_EQ(b.operand_regs, 1u << 1) << "r1 is read when the block starts";
  // ldr r1, [r0], #4; ldr r2, [r0]: the write-back leaves r0 untraced, so only the first is.
  code = bytes_of({0xF850, 0x1B04, 0x6802});
  dec.decode(code.data(), 0x20000000u, static_cast<std::uint32_t>(code.size()), b);
  ASSERT_EQ(b.operands.size(), 1u);
  EXPECT_EQ(b.operands[0].base.kind, TracedValue::Entry);
  EXPECT_EQ(b.operands[0].base.reg, 0u);
  // movw r1, #0xffff; movt r1, #0xffff; movs r3, #1; udiv r2, r1, r3: both operands constants.
  code = bytes_of({0xF64F, 0x71FF, 0xF6CF, 0x71FF, 0x2301, 0xFBB1, 0xF2F3});
  dec.decode(code.data(), 0x20000000u, static_cast<std::uint32_t>(code.size()), b);
  ASSERT_EQ(b.operands.size(), 1u);
  EXPECT_EQ(b.operands[0].kind, RunTimeOperand::Divide);
  EXPECT_EQ(b.operands[0].base.kind, TracedValue::Const);
  EXPECT_EQ(b.operands[0].base.value, 0xFFFFFFFFu);
  EXPECT_EQ(b.operands[0].index.value, 1u);
}

}  // namespace
}  // namespace gcsim::test
