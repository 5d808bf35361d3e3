// MMIO access trace lines: columns, widths, symbols, register names and dropped accesses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sim/bus/bus.hpp"
#include "sim/bus/peripheral.hpp"
#include "sim/stm32f407/map.hpp"
#include "sim/trace/access_trace.hpp"

using namespace gcsim;

namespace {
// A bank with two named registers and no behaviour: enough for the trace to print TIM3.CR1 and
// TIM3.SR, and for reads to give the reset value 0.
struct Tim3 : RegisterBank {
  Tim3() : RegisterBank("TIM3") {
    for (auto [name, offset] : {std::pair{"CR1", 0x00u}, std::pair{"SR", 0x10u}}) {
      RegisterDef d;
      d.name = name;
      d.offset = offset;
      define(d);
    }
  }
};
}  // namespace

// Three accesses go through the bus and reach the writer by its observer; the fourth is handed to
// the writer directly.
TEST(AccessTraceTest, OneLinePerAccessWithHeader) {
  Bus bus;
  Tim3 tim3;
  bool clock = true;
  const std::uint32_t cr1 = stm32f407::kTim3.address(0x00), sr = stm32f407::kTim3.address(0x10);
  // The gate captures clock by reference, so setting it to false further down stops the block's
  // clock for the accesses that follow.
  bus.map(stm32f407::kTim3.base, stm32f407::kTim3.size, tim3, [&] { return clock; });
  std::ostringstream out;
  AccessTraceWriter trace(out, &bus);
  // An empty symbol means the address has no name; the writer then prints "-" to keep the column
  // filled.
  trace.set_symbolizer(
      [](std::uint32_t pc) { return pc == 0x080001a4 ? std::string("MX_TIM3_Init+0x12") : std::string(); });
  bus.add_observer([&](const BusAccess& a) { trace.record(a); });

  std::uint32_t v = 0;
  // The odd picosecond shows that the time column keeps all twelve decimals. The three sizes used
  // here show the value printed at the width of the access: 0x00000081 for 4 bytes, 0x0000 for 2
  // and 0x00 for 1.
  bus.write(cr1, 0x81, 4, 1'100'000'000'001, 0x080001a4);
  bus.read(sr, 2, 2'100'000'000'000, 0x08000200, v);
  clock = false;
  bus.write(sr, 0, 1, 3 * kPsPerSecond, 0x08000204);
  // The null pointer stands where the peripheral goes, which is what makes the line end in "-
  // unmapped".
  trace.record(BusAccess{4 * kPsPerSecond, 0x08000208, 0x50000000, 0, 4, false, nullptr, false});

  std::istringstream in(out.str());
  std::string header, l1, l2, l3, l4;
  std::getline(in, header);
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  EXPECT_EQ(header,
            "# time_s          pc          symbol                   op address    value       size register "
            "[unmapped|clock-off]");
  EXPECT_EQ(l1, "1.100000000001    0x080001a4  MX_TIM3_Init+0x12        W  0x40000400 0x00000081  4    TIM3.CR1");
  EXPECT_EQ(l2, "2.100000000000    0x08000200  -                        R  0x40000410 0x0000      2    TIM3.SR");
  EXPECT_EQ(l3,
            "3.000000000000    0x08000204  -                        W  0x40000410 0x00        1    TIM3.SR clock-off");
  EXPECT_EQ(l4, "4.000000000000    0x08000208  -                        R  0x50000000 0x00000000  4    - unmapped");
  // The header is not counted.
  EXPECT_EQ(trace.lines(), 4u);
}

// A symbol wider than its column pushes the rest of the line to the right, but one space still
// parts it from the next column. Its own spaces become underscores, so splitting a line at white
// space gives the same fields.
TEST(AccessTraceTest, LongNamesKeepColumnsSeparated) {
  std::ostringstream out;
  AccessTraceWriter trace(out);
  trace.set_symbolizer([](std::uint32_t) { return std::string("a_rather_long_function_name(int, char)+0x1c"); });
  Tim3 tim3;
  // This writer was given no bus, and the register column shows the peripheral's name alone
  // although the address is that of CR1.
  std::string line = trace.format(BusAccess{0, 0x08000000, stm32f407::kTim3.base, 1, 4, true, &tim3, false});
  EXPECT_EQ(
      line,
      "0.000000000000    0x08000000  a_rather_long_function_name(int,_char)+0x1c W  0x40000400 0x00000001  4    TIM3");
}
