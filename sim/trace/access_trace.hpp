#pragma once
// The MMIO access trace: one line per peripheral access the bus reports, for reading next to the
// reference manual's register tables.
//
//   # time_s         pc          symbol                   op address    value       size register
//   0.000001234567   0x080001a4  MX_TIM3_Init+0x12        W  0x40000400 0x00000081  4    TIM3.CR1
//
// time_s is device time in seconds with picosecond resolution; symbol is "-" without a
// symbolizer; value has as many hex digits as the access is wide; register is "-" where nothing
// is mapped. A last column flags accesses the bus dropped: "clock-off" (the peripheral's bus
// clock is off, reads give 0) and "unmapped".
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "sim/bus/bus.hpp"

namespace gcsim {

class AccessTraceWriter {
 public:
  using Symbolizer = std::function<std::string(std::uint32_t pc)>;
  using RegisterNamer = std::function<std::string(std::uint32_t address)>;

  // Register names come from the bus ("TIM3.SR") when one is given.
  explicit AccessTraceWriter(std::ostream& out, const Bus* bus = nullptr);
  void set_symbolizer(Symbolizer s) { symbolizer_ = std::move(s); }
  void set_register_namer(RegisterNamer n) { namer_ = std::move(n); }

  // Writes the line (and the header before the first one). Usable as a Bus observer.
  void record(const BusAccess& a);
  std::string format(const BusAccess& a) const;
  static std::string header();
  std::uint64_t lines() const { return lines_; }

 private:
  std::ostream& out_;
  Symbolizer symbolizer_;
  RegisterNamer namer_;
  bool header_done_ = false;
  std::uint64_t lines_ = 0;
};

}  // namespace gcsim
