#pragma once
// The memories and system windows of the chip the core sits in, as that chip's map gives them to
// the processor: the ELF loader places an image in the memories, the core maps them into Unicorn,
// routes accesses and reads exception frames through them, and serves its own system control
// registers at the windows. The processor spells no address of its own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gcsim {

struct MemoryRegion {
  std::string_view name;
  std::uint32_t base = 0;
  std::uint32_t size = 0;

  constexpr bool contains(std::uint32_t address) const { return address - base < size; }
  // [address, address + n) lies inside, with no wrap past the end of the address space.
  constexpr bool holds(std::uint32_t address, std::uint32_t n) const {
    return address >= base && address - base <= size && n <= size - (address - base);
  }
  constexpr std::uint32_t end() const { return base + size; }
};

struct CpuMemoryMap {
  MemoryRegion flash;        // code and constants: fetched and read, never written by a store
  MemoryRegion flash_alias;  // the same flash seen again where the core boots (vectors at reset)
  MemoryRegion sram;         // read, write and execute
  MemoryRegion ccm;          // data only: the core cannot fetch from it

  // The system control space windows that the core's own models serve.
  MemoryRegion ictr;  // ICTR, ACTLR
  MemoryRegion systick, nvic, scb;
  MemoryRegion stir;  // STIR and the FPU's context registers
  MemoryRegion dcb;   // DHCSR ... DEMCR
  MemoryRegion dwt;   // DWT control and cycle counter

  // Names what lies at an address that no memory and no window answers, for fault reports
  // ("SYSCFG, not modelled", "nothing is mapped there").
  std::string (*unmapped_reason)(std::uint32_t address) = nullptr;

  // The memories an image may be loaded into, in the order a report names them.
  constexpr std::array<MemoryRegion, 3> loadable() const { return {flash, sram, ccm}; }
};

}  // namespace gcsim
