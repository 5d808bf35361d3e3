// The board map: one table of blocks that the board maps its models from, that names the blocks
// it leaves out, and whose clock gates are the ones the board applies.
#include <gtest/gtest.h>

#include <string>

#include "sim/board/board.hpp"
#include "sim/stm32f407/map.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
namespace map = gcsim::stm32f407;
using gcsim::test::hex;

TEST(BoardMap, BlocksAreInAddressOrderAndOnlyTheCoreRangesNestOthers) {
  const map::Block* prev = nullptr;
  for (const map::Block* b : map::kBlocks) {
    ASSERT_GT(b->size, 0u) << b->name;
    if (prev != nullptr && b->base < prev->base + prev->size) {
      // Only the system control space and the debug range may contain the windows before them.
      bool nests = prev->base >= b->base && prev->base + prev->size <= b->base + b->size;
      EXPECT_TRUE(nests && b->kind == map::Kind::Core)
          << b->name << " at " << hex(b->base) << " overlaps " << prev->name << " at " << hex(prev->base);
    } else if (prev != nullptr) {
      EXPECT_GE(b->base, prev->base) << b->name << " listed after " << prev->name;
    }
    prev = b;
  }
}

TEST(BoardMap, EveryModelSitsAtItsBlockUnderTheBlocksName) {
  Board board;
  for (const Bus::Mapping& m : board.bus.mappings()) {
    const map::Block* b = map::block_at(m.base);
    ASSERT_NE(b, nullptr) << m.p->name() << " mapped at " << hex(m.base) << ", outside the map";
    EXPECT_EQ(m.p->name(), std::string(b->name)) << "model at " << hex(m.base);
    EXPECT_EQ(m.base, b->base) << b->name;
    EXPECT_EQ(m.size, b->size) << b->name;
  }
}

TEST(BoardMap, AnAccessNoModelAnswersNamesTheBlockItHit) {
  struct Case {
    std::uint32_t address;
    const char* reason;
  };
  const Case cases[] = {
      {0x40013800u, "SYSCFG, not modelled"},
      {0x40011004u, "USART1, not modelled"},
      {0x40000800u, "TIM4, not modelled"},
      {0x40023000u, "CRC, not modelled"},
      {0xE000E0F0u, "system control space, not modelled"},
      {0x40007800u, "nothing is mapped there"},
      {0x60000000u, "FSMC external memory, not modelled"},
      {0x30000000u, "nothing is mapped there"},
  };
  Board board;
  for (const Case& c : cases) {
    EXPECT_FALSE(board.bus.mapped(c.address)) << hex(c.address) << " has a model";
    EXPECT_EQ(map::unmodelled_reason(c.address), c.reason) << hex(c.address);
  }
}

// The gates come from the map: with its enable bit clear, a block reads 0 and ignores writes.
TEST(BoardMap, EachModelIsGatedByTheEnableBitTheMapGivesIt) {
  struct Case {
    const map::Block* block;
    std::uint32_t enable_register;
    std::uint32_t probe_offset;  // a register that reads back what is written
  };
  const Case cases[] = {
      {&map::kTim2, Rcc::APB1ENR, GpTimer::ARR},   {&map::kTim3, Rcc::APB1ENR, GpTimer::ARR},
      {&map::kPwr, Rcc::APB1ENR, Pwr::CR},         {&map::kGpioA, Rcc::AHB1ENR, GpioPort::ODR},
      {&map::kGpioE, Rcc::AHB1ENR, GpioPort::ODR}, {&map::kGpioH, Rcc::AHB1ENR, GpioPort::ODR},
  };
  for (const Case& c : cases) {
    Board board;
    const std::uint32_t rcc_enr = map::kRcc.address(c.enable_register);
    const std::uint32_t probe = c.block->address(c.probe_offset);
    std::uint32_t v = 0xFFFFFFFFu;
    ASSERT_TRUE(board.bus.write(probe, 0x1234, 4, 0, 0));
    ASSERT_TRUE(board.bus.read(probe, 4, 0, 0, v));
    EXPECT_EQ(v, 0u) << c.block->name << " answers with its clock off";
    ASSERT_TRUE(board.bus.write(rcc_enr, 1u << c.block->gate.bit, 4, 0, 0));
    ASSERT_TRUE(board.bus.write(probe, 0x1234, 4, 0, 0));
    ASSERT_TRUE(board.bus.read(probe, 4, 0, 0, v));
    EXPECT_NE(v, 0u) << c.block->name << " stays dark with " << board.bus.describe(rcc_enr) << " bit "
                     << unsigned{c.block->gate.bit} << " set";
  }
}

// What the board used to special-case is now declared by each model: the registers a polling loop
// may read that move with time alone, so such a loop is never fast-forwarded.
TEST(BoardMap, TheRegistersThatMoveWithTimeAreDeclaredByTheirModels) {
  struct Case {
    const map::Block* block;
    std::uint32_t offset;
    bool varies;
  };
  const Case cases[] = {
      {&map::kTim2, GpTimer::CNT, true},    {&map::kTim3, GpTimer::CNT, true},
      {&map::kTim3, GpTimer::SR, false},    {&map::kGpioA, GpioPort::IDR, true},  // PA15, the input
      {&map::kGpioD, GpioPort::IDR, false}, {&map::kRcc, Rcc::CR, false},
      {&map::kSysTick, SysTick::VAL, true}, {&map::kSysTick, SysTick::CTRL, false},
  };
  Board board;
  for (const Case& c : cases) {
    const Peripheral* p = board.bus.peripheral_at(c.block->address(c.offset));
    ASSERT_NE(p, nullptr) << c.block->name;
    EXPECT_EQ(p->varies_with_time(c.offset), c.varies) << board.bus.describe(c.block->address(c.offset));
  }
}
