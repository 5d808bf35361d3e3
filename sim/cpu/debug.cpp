// The processor's side of a debugger: breakpoints as code hooks on single addresses (the image
// is never patched), watchpoints as Unicorn memory hooks on their ranges, and an instruction
// limit that stops the core before a given instruction count.
//
// Stopping between two instructions needs a hook on every instruction, which costs about a
// factor of three in speed; it is installed only while a watchpoint exists or while the limit
// lies inside the block about to run (the block hook stops at that block's start, the hook goes
// in, and the block runs again), and removed when the run ends without either.
//
// Order of hooks on one instruction: the board's PC callbacks were added first and run first;
// a stop from a later hook marks the instruction so that they do not run twice when the core
// resumes there.
#include <algorithm>
#include <cstring>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

namespace {

void step_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Cpu::Impl*>(user)->on_step(static_cast<std::uint32_t>(addr));
}
void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Cpu::Impl*>(user)->on_breakpoint(static_cast<std::uint32_t>(addr));
}
void watch_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
  static_cast<Cpu::Impl*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr), size);
}

// Drops every translated block of the memories code can run from. Not Unicorn's whole-cache
// flush (UC_CTL_TB_FLUSH): in 2.0.1 that touches all of its 1 GiB code buffer, a gigabyte of
// resident memory and seconds of page faults; this costs about 0.2 ms.
void flush_code(uc_engine* uc, const CpuMemoryMap& m) {
  for (const MemoryRegion& r : {m.flash, m.flash_alias, m.sram, m.ccm}) uc_ctl_remove_cache(uc, r.base, r.end());
}

}  // namespace

void Cpu::Impl::forget_blocks() {
  for (BlockInfo& b : blocks) b.addr = kNoBlock;
}

void Cpu::Impl::stop_before(std::uint32_t addr, int idx) {
  stop_req = true;
  if (block != nullptr && idx >= 0 &&
      std::binary_search(block->in_it.begin(), block->in_it.end(), static_cast<std::uint16_t>(idx))) {
    // Unicorn runs an IT block as one unit: stop at the next block boundary instead.
    attention = true;
    return;
  }
  uc_emu_stop(uc);
  stopped_in_code_hook = true;
  code_stop_pc = addr;
  debug_rest = true;
  if (pc_hooks.count(addr)) skip_hook_once = addr;
}

void Cpu::Impl::on_step(std::uint32_t addr) {
  if (stopped_in_code_hook || stopped_in_block_hook) return;
  int idx = index_of(addr);
  if (instructions + static_cast<std::uint64_t>(std::max(idx, 0)) < instruction_limit) return;
  stop_before(addr, idx);  // the run loop then finds the limit reached
}

void Cpu::Impl::on_breakpoint(std::uint32_t addr) {
  if (stopped_in_code_hook || stopped_in_block_hook) return;
  int idx = index_of(addr);
  std::uint64_t n = instructions + static_cast<std::uint64_t>(std::max(idx, 0));
  if (breakpoint_resume && breakpoint_resume->first == n && breakpoint_resume->second == addr) return;
  if (!breakpoints.count(addr)) return;
  stop_before(addr, idx);
  debug_stop = Cpu::DebugStop{Cpu::DebugStop::Kind::Breakpoint, addr, false};
}

void Cpu::Impl::on_watch(bool write, std::uint32_t addr, int size) {
  const Watch* hit = nullptr;
  for (const Watch& w : watches) {
    if ((write ? w.write : w.read) && addr < w.addr + w.len && addr + static_cast<std::uint32_t>(size) > w.addr) {
      hit = &w;
      break;
    }
  }
  if (hit == nullptr || pending_watch.kind != Cpu::DebugStop::Kind::None) return;
  // Which instruction made the access, without disturbing the bookkeeping of the peripheral
  // accesses that may follow in this block.
  int saved_mem = last_mem;
  std::uint64_t c = access_cycles, i = access_instructions;
  int idx = locate(addr, write);
  last_mem = saved_mem;
  access_cycles = c;
  access_instructions = i;
  std::uint64_t n = instructions + static_cast<std::uint64_t>(std::max(idx, 0));
  pending_watch = Cpu::DebugStop{Cpu::DebugStop::Kind::Watchpoint, std::max(addr, hit->addr), write};
  instruction_limit = std::min(instruction_limit, n + 1);
  attention = true;
}

// After a run stopped in a hook: ends the run when the limit is reached.
bool Cpu::Impl::limit_reached() {
  if (instructions < instruction_limit) return false;
  stop_req = true;
  if (pending_watch.kind != Cpu::DebugStop::Kind::None) {
    debug_stop = pending_watch;
    pending_watch = Cpu::DebugStop{};
    instruction_limit = user_limit;
  } else {
    debug_stop = Cpu::DebugStop{Cpu::DebugStop::Kind::Limit, read_reg(UC_ARM_REG_PC) & ~1u, false};
  }
  want_step_hook = false;
  return true;
}

void Cpu::Impl::update_step_hook() {
  bool want = !watches.empty() || (want_step_hook && instruction_limit != Cpu::kNoLimit);
  if (want == step_hook_on) return;
  if (want) {
    uc_hook_add(uc, &step_hook, UC_HOOK_CODE, reinterpret_cast<void*>(step_cb), this, 1, 0);
  } else {
    uc_hook_del(uc, step_hook);
    want_step_hook = false;
  }
  step_hook_on = want;
  // Translated blocks carry the hooks that existed when they were translated.
  flush_code(uc, mem);
}

void Cpu::add_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (p_->breakpoints.count(addr)) return;
  uc_hook hk;
  uc_hook_add(p_->uc, &hk, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_cb), p_.get(), addr, addr);
  p_->breakpoints[addr] = hk;
  uc_ctl_remove_cache(p_->uc, addr, addr + 4);
  p_->forget_blocks();
}

void Cpu::remove_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  auto it = p_->breakpoints.find(addr);
  if (it == p_->breakpoints.end()) return;
  uc_hook_del(p_->uc, it->second);
  p_->breakpoints.erase(it);
  uc_ctl_remove_cache(p_->uc, addr, addr + 4);
  p_->forget_blocks();
}

void Cpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  if (len == 0 || (!on_read && !on_write)) return;
  Impl::Watch w{addr, len, on_read, on_write, 0};
  int types = (on_read ? UC_HOOK_MEM_READ : 0) | (on_write ? UC_HOOK_MEM_WRITE : 0);
  uc_hook_add(p_->uc, &w.hook, types, reinterpret_cast<void*>(watch_cb), p_.get(), addr,
              static_cast<std::uint64_t>(addr) + len - 1);
  p_->watches.push_back(w);
  flush_code(p_->uc, p_->mem);
}

void Cpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  auto& ws = p_->watches;
  auto it = std::find_if(ws.begin(), ws.end(), [&](const Impl::Watch& w) {
    return w.addr == addr && w.len == len && w.read == on_read && w.write == on_write;
  });
  if (it == ws.end()) return;
  uc_hook_del(p_->uc, it->hook);
  ws.erase(it);
  flush_code(p_->uc, p_->mem);
  if (ws.empty()) p_->update_step_hook();
}

void Cpu::stop_at_instruction(std::uint64_t n) {
  p_->user_limit = n;
  p_->instruction_limit = n;
  p_->pending_watch = DebugStop{};
  p_->want_step_hook = false;
  p_->attention = true;
}

void Cpu::resume_from_breakpoint() {
  p_->breakpoint_resume = std::make_pair(p_->instructions, p_->read_reg(UC_ARM_REG_PC) & ~1u);
}
bool Cpu::program_flash(std::uint32_t addr, const void* data, std::size_t n) {
  const CpuMemoryMap& m = p_->mem;
  if (n > 0xFFFFFFFFu || !m.flash.holds(addr, static_cast<std::uint32_t>(n))) return false;
  std::memcpy(p_->flash.data() + (addr - m.flash.base), data, n);
  const auto end = addr + static_cast<std::uint32_t>(n);
  const std::uint32_t alias = addr - m.flash.base + m.flash_alias.base;
  uc_ctl_remove_cache(p_->uc, addr, end);
  uc_ctl_remove_cache(p_->uc, alias, alias + static_cast<std::uint32_t>(n));
  p_->forget_blocks();
  return true;
}

const Cpu::DebugStop& Cpu::debug_stop() const { return p_->debug_stop; }
std::uint64_t Cpu::instructions() const { return p_->in_access ? p_->access_instructions : p_->instructions; }

}  // namespace gcsim
