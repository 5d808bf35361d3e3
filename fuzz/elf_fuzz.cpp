// libFuzzer target for the ELF loader: any byte string must either load, giving segments inside
// the board's memories, or be refused with one ElfError line that names the input. Anything else
// (another exception, a sanitizer report, a hang) is a loader bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/stm32f407/map.hpp"
#include "sim/cpu/elf.hpp"

namespace {

constexpr auto kMemories = gcsim::stm32f407::cpu_memory_map().loadable();

const gcsim::MemoryRegion* region_of(std::uint32_t addr, std::uint32_t size) {
  for (const gcsim::MemoryRegion& r : kMemories)
    if (r.holds(addr, size)) return &r;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    gcsim::ElfImage img = gcsim::ElfImage::parse(data, size, "input.elf", kMemories);
    if (img.segments().empty()) __builtin_trap();
    for (const gcsim::ElfSegment& s : img.segments()) {
      if (s.data.size() > s.mem_size) __builtin_trap();
      // The file bytes are programmed at the load address; the zero-filled rest lives at the
      // run-time address.
      const std::uint32_t bytes = static_cast<std::uint32_t>(s.data.size());
      if (region_of(s.load_address, bytes) == nullptr) __builtin_trap();
      if (s.mem_size > bytes && region_of(s.virtual_address + bytes, s.mem_size - bytes) == nullptr) __builtin_trap();
    }
    // The lookups reports make, on a bounded number of symbols.
    std::size_t n = 0;
    for (const gcsim::ElfSymbol& s : img.symbols()) {
      if (++n > 64) break;
      if (s.name.empty()) __builtin_trap();
      if (img.symbol_at(s.address) == nullptr) __builtin_trap();  // a symbol covers its own address
      (void)img.describe(s.address + 1);
      if (!img.symbol(s.name)) __builtin_trap();
    }
    (void)img.describe(img.entry());
  } catch (const gcsim::ElfError& e) {
    std::string_view m = e.what();
    if (m.rfind("input.elf: ", 0) != 0 || m.size() <= 11 || m.find('\n') != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
