#pragma once
// Which RCC enable bit clocks a block: the bus whose RCC_xxxENR register holds it and its
// position there. The chip's map names one per block; the RCC model answers whether it is open.
#include <cstdint>

namespace gcsim {

enum class ClockBus : std::uint8_t { None, Ahb1, Ahb2, Ahb3, Apb1, Apb2 };

struct ClockGate {
  ClockBus bus = ClockBus::None;  // None: always clocked (RCC, FLASH, the core's own blocks)
  std::uint8_t bit = 0;           // enable bit in that bus's RCC_xxxENR
};

}  // namespace gcsim
