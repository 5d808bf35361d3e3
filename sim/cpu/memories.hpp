#pragma once
// Inside the processor: the memories behind Unicorn (flash and its boot alias, SRAM, CCM RAM,
// placed where the chip's map says) and the 1 KiB I/O pages through which every window of the Bus
// is reached. Under --lenient, an access to nothing maps the hole of the map around it (up to an
// aligned 16 MiB) as one I/O region that answers nothing: Unicorn 2.0.1 holds fewer than 1024 memory sections and
// aborts past that, so a page per address touched (a memory test over an external-memory window)
// would bring it down. A window mapped later inside such a hole splits it. Implemented in access.cpp.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/cpu/memory_map.hpp"

namespace gcsim {

class Bus;

namespace cpu_detail {

constexpr std::uint32_t kPage = 0x400;  // Unicorn page size chosen so each 1 KiB peripheral window maps alone

// What an I/O page's accesses are handed to.
class IoSink {
 public:
  virtual std::uint64_t io_read(std::uint32_t addr, unsigned size) = 0;
  virtual void io_write(std::uint32_t addr, unsigned size, std::uint64_t value) = 0;

 protected:
  ~IoSink() = default;
};

class Memories {
 public:
  explicit Memories(const CpuMemoryMap& m);
  Memories(const Memories&) = delete;
  Memories& operator=(const Memories&) = delete;

  const CpuMemoryMap map;
  std::vector<std::uint8_t> flash, sram, ccm;
  // Names what flash holds: a new number at every change (load, a probe's programming), the
  // number it had back when a checkpoint puts its bytes back.
  std::uint64_t flash_version = 0;
  void flash_written() { flash_version = ++flash_versions_; }

  // Maps the memories into `uc`; the I/O pages follow with map_io_page as windows appear.
  void map_into(uc_engine* uc, IoSink& sink);
  // Every page of every window of `bus` as I/O (the windows mapped since the last call).
  void map_bus_windows(const Bus& bus);
  // One page of a Bus window as I/O.
  void map_io_page(std::uint32_t page);
  // Under --lenient: the hole around `addr` (no memory, no I/O page there) as one I/O region.
  void map_hole(std::uint32_t addr);
  std::size_t holes() const { return holes_.size(); }

  // The buffer behind [addr, addr + n), when one memory holds all of it (the boot alias is
  // flash); `writable_only`: SRAM and CCM RAM alone.
  std::uint8_t* buffer(std::uint32_t addr, std::size_t n, bool writable_only);
  // Reads [a, a + n) straight from the buffers: the vector and the stacked frame are read at
  // every entry and return, and Unicorn's own read looks the region up each time.
  bool read_direct(std::uint32_t a, void* out, std::uint32_t n) const;
  // [a, a + n) lies in RAM, where an exception frame may be.
  bool in_ram(std::uint32_t a, std::uint32_t n) const { return map.sram.holds(a, n) || map.ccm.holds(a, n); }
  // Drops translated code of [addr, addr + n), and of its boot alias if it lies in flash.
  void forget_code(std::uint32_t addr, std::uint32_t n) const;
  // Drops every translated block of the memories code can run from. Not Unicorn's whole-cache
  // flush (UC_CTL_TB_FLUSH): in 2.0.1 that touches all of its 1 GiB code buffer, a gigabyte of
  // resident memory and seconds of page faults; this costs about 0.2 ms.
  void forget_all_code() const;

  std::string unmapped_reason(std::uint32_t a) const {
    return map.unmapped_reason ? map.unmapped_reason(a) : std::string("nothing is mapped there");
  }

 private:
  struct PageCtx {
    IoSink* sink;
    std::uint32_t base;
  };
  const std::uint8_t* find(std::uint32_t addr, std::size_t n, bool with_alias, bool writable_only) const;
  uc_engine* uc_ = nullptr;
  IoSink* sink_ = nullptr;
  std::uint64_t flash_versions_ = 0;
  void map_io(std::uint32_t base, std::uint64_t size);
  std::set<std::uint32_t> io_pages_;
  std::map<std::uint32_t, std::uint64_t> holes_;  // base, size
  std::deque<PageCtx> page_ctx_;
  static std::uint64_t read_cb(uc_engine*, std::uint64_t off, unsigned size, void* user);
  static void write_cb(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* user);
};

}  // namespace cpu_detail
}  // namespace gcsim
