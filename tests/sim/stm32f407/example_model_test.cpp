// A complete small peripheral model written as sim/README.md says a model is added: the CRC
// calculation unit (RM0090 chapter 4), declared register by register with its fields, mapped at
// its row of the chip's map behind the row's clock gate, and tested through the bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/bus/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/periph/rcc.hpp"
#include "sim/stm32f407/map.hpp"

using namespace gcsim;
namespace map = gcsim::stm32f407;

namespace {

// CRC_DR takes a word and holds the CRC-32 (polynomial 0x04C11DB7, MSB first) of every word
// written since the last reset; CRC_IDR is a free byte; CRC_CR.RESET starts over at 0xFFFFFFFF.
class Crc : public RegisterBank {
 public:
  static constexpr std::uint32_t DR = 0x00, IDR = 0x04, CR = 0x08;
  static constexpr std::uint32_t kInit = 0xFFFFFFFFu, kPolynomial = 0x04C11DB7u;

  Crc() : RegisterBank(std::string(map::kCrc.name)) {
    define({.name = "DR",
            .offset = DR,
            .reset = kInit,
            .fields = {{"DR", 0, 32, Access::Trigger}},  // a write feeds the unit, it is not stored
            .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) { raw(DR) = step(raw(DR), w); }});
    define({.name = "IDR", .offset = IDR, .fields = {{"IDR", 0, 8}}});
    define({.name = "CR",
            .offset = CR,
            .fields = {{"RESET", 0, 1, Access::Trigger}},
            .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
              if (w & 1u) raw(DR) = kInit;
            }});
  }

 private:
  static std::uint32_t step(std::uint32_t crc, std::uint32_t word) {
    crc ^= word;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
    return crc;
  }
};

// The model at its row, as Stm32f407::map_models() maps the chip's own.
struct CrcOnItsRow {
  CrcOnItsRow() : rcc(sched, diag) {
    const map::Block& row = map::kCrc;
    bus.map(row.base, row.size, crc, [this, g = row.gate] { return rcc.clock_enabled(g); });
    bus.report_guest_errors(&diag);
    write(map::kRcc.address(Rcc::AHB1ENR), rcc.raw(Rcc::AHB1ENR) | 1u << row.gate.bit);
  }
  void write(std::uint32_t address, std::uint32_t v) {
    if (address - map::kRcc.base < map::kRcc.size)
      rcc.write(address - map::kRcc.base, v, 4, 0);
    else
      EXPECT_TRUE(bus.write(address, v, 4, 0, 0x08000000u));
  }
  std::uint32_t read(std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(bus.read(address, 4, 0, 0x08000000u, v));
    return v;
  }

  Scheduler sched;
  Diagnostics diag;
  Rcc rcc;
  Bus bus;
  Crc crc;
};

}  // namespace

// The values an STM32 CRC unit is known to give for these words, from its reset value.
TEST(ExampleModel, CrcOfTheWordsWrittenSinceTheLastReset) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t crc;
  } cases[] = {{{}, 0xFFFFFFFFu}, {{0x00000000u}, 0xC704DD7Bu}, {{0x12345678u}, 0xDF8A8A2Bu}};
  for (const Case& c : cases) {
    CrcOnItsRow f;
    f.write(map::kCrc.address(Crc::DR), 0xABCDEF01u);  // a word before the reset does not count
    f.write(map::kCrc.address(Crc::CR), 1);
    for (std::uint32_t w : c.words) f.write(map::kCrc.address(Crc::DR), w);
    EXPECT_EQ(f.read(map::kCrc.address(Crc::DR)), c.crc) << c.words.size() << " words";
    EXPECT_EQ(f.read(map::kCrc.address(Crc::CR)), 0u) << "RESET reads 0";
  }
}

// What the declaration gives without a line of the model's own: IDR keeps its byte only, the
// bits above it are reserved and named once; the debugger's view; the row's clock gate.
TEST(ExampleModel, FieldsGiveMasksReportsAndTheDebuggersViewAndTheRowItsGate) {
  CrcOnItsRow f;
  f.write(map::kCrc.address(Crc::IDR), 0x1234u);
  EXPECT_EQ(f.read(map::kCrc.address(Crc::IDR)), 0x34u);
  ASSERT_EQ(f.diag.items().size(), 1u);
  EXPECT_EQ(f.diag.items()[0].message,
            "write of 0x00001234 to CRC.IDR changes reserved bits 0x00001200, which keep their reset value (PC "
            "0x08000000)");
  EXPECT_EQ(f.crc.field_text(Crc::IDR, 0x34u), "IDR=52");

  f.write(map::kRcc.address(Rcc::AHB1ENR), 0);
  EXPECT_EQ(f.read(map::kCrc.address(Crc::IDR)), 0u) << "without its clock the block reads 0";
}
