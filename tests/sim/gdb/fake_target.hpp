/*
 * Stands in for a board behind the Target interface, with public fields so that a test can set up
 * state and inspect it directly. resume() drives step_one(), which moves the PC in regs and may
 * store into ram through write_memory(). Breakpoints are looked up before a step and watchpoints
 * after its store, in the sets that the insert and remove calls fill. The counters and
 * monitor_lines record which calls arrived.
 */
#pragma once
// A Target small enough to see through, for the protocol tests: 64 KiB of RAM at 0x20000000, 16 KiB
// of flash at 0x08000000 (erased to 0xFF, programmed by AND), the register file, and a "program"
// in which every step advances PC by 2, and the instruction at `store_pc` writes `store_value` to
// `store_addr`.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "sim/gdb/target.hpp"

namespace gcsim::gdb::test {

class FakeTarget : public Target {
 public:
  static constexpr std::uint32_t kRam = 0x20000000, kRamSize = 0x10000, kFlash = 0x08000000, kFlashSize = 0x4000;
  std::array<std::uint64_t, kNumRegisters> regs{};
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
  // Starts as 0x5A, not erased, so programming without an erase shows: 0xF0 over 0x5A leaves 0x50.
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0x5A);
  int register_writes = 0;
  std::set<std::uint32_t> breakpoints;
  std::map<std::uint32_t, BreakKind> kinds;
  std::set<std::tuple<int, std::uint32_t, std::uint32_t>> watchpoints;
  // The default store_pc is odd, so a PC stepping by 2 from an even address never reaches it and
  // nothing is stored.
  std::uint32_t store_pc = 0xFFFFFFFF, store_addr = 0, store_value = 0;
  std::uint64_t steps = 0;
  int resumes = 0, detaches = 0, kills = 0;
  std::vector<std::string> monitor_lines;

  FakeTarget() {
    for (unsigned i = 0; i < kNumRegisters; ++i) regs[i] = 0x1000 + i;
    regs[kRegPc] = 0x08000100;
  }

  bool read_register(unsigned n, std::uint64_t& v) override {
    if (n >= kNumRegisters) return false;
    v = regs[n];
    return true;
  }
  bool write_register(unsigned n, std::uint64_t v) override {
    if (n >= kNumRegisters) return false;
    // A 32-bit register keeps the low half: 0x123456789 is stored as 0x23456789.
    regs[n] = register_info(n).bits == 32 ? (v & 0xFFFFFFFFu) : v;
    ++register_writes;
    return true;
  }
  // Returns how many bytes were readable from `a` on, stopping at the region's end: 8 bytes asked
  // at 0x2000FFFC give 4, an unmapped address gives 0.
  std::size_t read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) override {
    std::size_t k = 0;
    if (a >= kFlash && a < kFlash + kFlashSize) {
      for (; k < n && a + k - kFlash < kFlashSize; ++k) out[k] = flash[a + k - kFlash];
      return k;
    }
    for (; k < n && a + k - kRam < kRamSize && a + k >= kRam; ++k) out[k] = ram[a + k - kRam];
    return k;
  }
  bool erase_flash(std::uint32_t a, std::uint32_t n) override {
    if (a < kFlash || a - kFlash + n > kFlashSize) return false;
    std::fill_n(flash.begin() + (a - kFlash), n, 0xFF);
    return true;
  }
  bool program_flash(std::uint32_t a, const std::uint8_t* d, std::size_t n) override {
    if (a < kFlash || a - kFlash + n > kFlashSize) return false;
    for (std::size_t i = 0; i < n; ++i) flash[a - kFlash + i] &= d[i];
    return true;
  }
  bool write_memory(std::uint32_t a, const std::uint8_t* d, std::size_t n) override {
    if (a < kRam || a - kRam + n > kRamSize) return false;
    std::memcpy(&ram[a - kRam], d, n);
    return true;
  }
  bool insert_breakpoint(BreakKind k, std::uint32_t a) override {
    kinds[a] = k;
    return breakpoints.insert(a).second;
  }
  // The entry in kinds stays behind; resume() reads it only for addresses still in breakpoints.
  bool remove_breakpoint(BreakKind, std::uint32_t a) override { return breakpoints.erase(a) == 1; }
  bool insert_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t n) override {
    return watchpoints.insert({static_cast<int>(k), a, n}).second;
  }
  bool remove_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t n) override {
    return watchpoints.erase({static_cast<int>(k), a, n}) == 1;
  }

  // One instruction; returns the watchpoint it hit, if any.
  std::optional<StopInfo> step_one() {
    std::uint32_t pc = static_cast<std::uint32_t>(regs[kRegPc]);
    // Advanced before the store, so a watchpoint stop leaves the PC past the storing instruction.
    regs[kRegPc] = pc + 2;
    ++steps;
    if (pc != store_pc) return std::nullopt;
    write_memory(store_addr, reinterpret_cast<const std::uint8_t*>(&store_value), 4);
    for (auto& [k, a, n] : watchpoints) {
      // Half-open ranges must overlap: a store at 0x20000010 hits a 2-byte watch at 0x20000012,
      // but not one at 0x20000014. The stop reports the watchpoint's start, not the store's
      // address.
      if (k != static_cast<int>(WatchKind::Read) && store_addr + 4 > a && store_addr < a + n) {
        StopInfo s{StopInfo::Why::Watchpoint};
        s.watch = static_cast<WatchKind>(k);
        s.address = a;
        return s;
      }
    }
    return std::nullopt;
  }

  StopInfo resume(Resume how, const std::function<bool()>& interrupted) override {
    ++resumes;
    if (how == Resume::Step) {
      if (auto w = step_one()) return *w;
      return StopInfo{StopInfo::Why::Step};
    }
    // The instruction at the starting PC runs even when it carries a breakpoint.
    for (bool first = true;; first = false) {
      std::uint32_t pc = static_cast<std::uint32_t>(regs[kRegPc]);
      if (!first && breakpoints.count(pc)) {
        StopInfo s{StopInfo::Why::Breakpoint};
        s.breakpoint = kinds[pc];
        s.address = pc;
        return s;
      }
      if (auto w = step_one()) return *w;
      // steps carries over between resumes, so the first poll comes after 1 to 4096 steps. With no
      // breakpoint or watchpoint hit, this is the loop's only way out.
      if (steps % 4096 == 0 && interrupted()) return StopInfo{StopInfo::Why::Interrupt};
    }
  }
  bool can_reverse() const override { return false; }
  std::string monitor(const std::string& line) override {
    monitor_lines.push_back(line);
    return "you said: " + line + "\n";
  }
  std::string memory_map_xml() const override {
    return "<memory-map><memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/></memory-map>";
  }
  bool restart() override {
    // Only the PC goes back; memory, the other registers, breakpoints and counters keep their
    // values.
    regs[kRegPc] = 0x08000100;
    return true;
  }
  void detached() override { ++detaches; }
  void kill() override { ++kills; }
};

}  // namespace gcsim::gdb::test
