#pragma once
// The fields of the registers the gatecount firmware programs, for `monitor reg`: a register's
// value as the reference manual's field names and values ("CEN=1 ARPE=1 CMS=0"). Blocks and
// registers without a table here are shown as a plain value.
#include <cstdint>
#include <string>

namespace gcsim::gdb {

// "SMS=5 TS=2 MSM=0 ..." for `reg` of a block named `block` ("TIM3", "RCC", "GPIOD", "FLASH",
// "PWR", "SysTick"); empty when no fields are known for it.
std::string decode_fields(const std::string& block, const std::string& reg, std::uint32_t value);

}  // namespace gcsim::gdb
