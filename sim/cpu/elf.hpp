#pragma once
// The firmware image as the board loads it: the loadable segments of an ELF32 little-endian ARM
// executable, its entry point, and its function and object symbols for reports.
//
// Segments are placed at their load address (p_paddr), as a flash programmer would: the image of
// .data lies in flash at its LMA and the firmware's own start-up code copies it to RAM. Only the
// file bytes are programmed. The part of a segment beyond its file bytes (p_memsz > p_filesz:
// .bss, a heap or stack reservation) exists at run time only, at the segment's run-time address
// (p_vaddr) in RAM, where it is zeroed; it never overwrites flash, where the next section of the
// image may lie (a programmer leaves flash as the file has it). A tail whose run-time address is
// in flash is not programmed at all.
//
// The file is read only if it is a regular file of at most kMaxFileSize bytes (the memories with
// room for symbols and debug information), so a device or a pipe cannot make the board read
// without end.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cpu/memory_map.hpp"

namespace gcsim {

// One line for a person, naming the file and the reason ("fw.elf: not an ELF file").
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t load_address = 0;     // p_paddr: where data is programmed
  std::uint32_t virtual_address = 0;  // p_vaddr: where the segment lives at run time
  std::uint32_t mem_size = 0;         // bytes beyond data.size() are zero at virtual_address + data.size()
  std::vector<std::uint8_t> data;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t address = 0;  // Thumb bit cleared for functions
  std::uint32_t size = 0;
  bool function = false;
  bool global = false;
  bool weak = false;
};

class ElfImage {
 public:
  static constexpr std::uint64_t kMaxFileSize = 64ull << 20;

  // Throws ElfError for anything that is not an ARM executable whose segments lie in `memories`
  // (the chip's CpuMemoryMap::loadable()).
  static ElfImage load(const std::string& path, std::span<const MemoryRegion> memories);
  // Same checks on an image in memory; `name` is used in the error messages.
  static ElfImage parse(const std::uint8_t* bytes, std::size_t size, const std::string& name,
                        std::span<const MemoryRegion> memories);

  const std::string& name() const { return name_; }
  // SHA-256 of the file's bytes as parsed, in hex (what sha256sum prints).
  const std::string& sha256() const { return sha256_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  std::optional<std::uint32_t> symbol(std::string_view name) const;
  // The symbol that contains addr, if any.
  const ElfSymbol* symbol_at(std::uint32_t addr) const;
  // "TIM3_IRQHandler+0x6", "main", or "0x08000123" when no symbol covers the address.
  std::string describe(std::uint32_t addr) const;

 private:
  std::string name_;
  std::string sha256_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;  // sorted by address
};

}  // namespace gcsim
