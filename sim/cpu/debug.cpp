// The debug control (debug_control.hpp).
//
// Order of hooks on one instruction: the board's PC callbacks were added first and run first;
// a stop from a later hook marks the instruction so that they do not run twice when the core
// resumes there.
#include <algorithm>
#include <cstring>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

namespace cpu_detail {

namespace {

// Measured in device time, since update_step_hook compares it with c.now().
constexpr Picos kStepHookLinger = 10 * kPsPerSecond;

void step_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<DebugControl*>(user)->on_step(static_cast<std::uint32_t>(addr));
}
void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<DebugControl*>(user)->on_breakpoint(static_cast<std::uint32_t>(addr));
}
void watch_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
  static_cast<DebugControl*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr), size);
}

}  // namespace

// Ends the run so that the instruction at addr has not executed yet. idx is its position in the
// current block, and a negative one means it was not found there. Inside an IT block only a stop
// request is left, and none of the flags that describe a stop at addr are set.
void DebugControl::stop_before(std::uint32_t addr, int idx) {
  Cpu::Impl& c = core_;
  c.stop_req = true;
  // binary_search relies on in_it being in ascending order. The test for idx >= 0 must come first,
  // because -1 cast to 16 bits would look like instruction 65535.
  if (c.block != nullptr && idx >= 0 &&
      std::binary_search(c.block->in_it.begin(), c.block->in_it.end(), static_cast<std::uint16_t>(idx))) {
    // Unicorn runs an IT block as one unit: stop at the next block boundary instead.
    c.attend();
    return;
  }
  uc_emu_stop(c.uc);
  c.stopped_in_code_hook = true;
  c.code_stop_pc = addr;
  rest_pending = true;
  if (c.pc_hooks.count(addr)) c.skip_hook_once = addr;
}

void DebugControl::on_step(std::uint32_t addr) {
  Cpu::Impl& c = core_;
  // An earlier hook on this instruction may have stopped the core already; a second stop would
  // overwrite the place it recorded.
  if (c.stopped_in_code_hook || c.stopped_in_block_hook) return;
  int idx = c.index_of(addr);
  // c.instructions counts up to the start of the block, so adding idx gives the number completed
  // before this instruction. With 100 at the block start and a limit of 103, idx 2 runs on and idx
  // 3 stops, after exactly 103 instructions.
  if (c.instructions + static_cast<std::uint64_t>(std::max(idx, 0)) < c.instruction_limit) return;
  stop_before(addr, idx);  // the run loop then finds the limit reached
}

void DebugControl::on_breakpoint(std::uint32_t addr) {
  Cpu::Impl& c = core_;
  if (c.stopped_in_code_hook || c.stopped_in_block_hook) return;
  int idx = c.index_of(addr);
  std::uint64_t n = c.instructions + static_cast<std::uint64_t>(std::max(idx, 0));
  // Lets the core leave the breakpoint it rests on. Both count and PC must match, so when a loop
  // comes back to the same address with a higher count, the breakpoint stops it again.
  if (breakpoint_resume_ && breakpoint_resume_->first == n && breakpoint_resume_->second == addr) return;
  if (!breakpoints_.count(addr)) return;
  stop_before(addr, idx);
  stop_ = Cpu::DebugStop{Cpu::DebugStop::Kind::Breakpoint, addr, false};
}

// Runs in the middle of an instruction, which has to finish before the core can stop. The hit is
// therefore parked in pending_watch_ and the limit lowered; limit_reached later turns the two into
// the reported stop.
void DebugControl::on_watch(bool write, std::uint32_t addr, int size) {
  Cpu::Impl& c = core_;
  const Watch* hit = nullptr;
  for (const Watch& w : watches_) {
    // Both ranges are half-open: a watch of 4 bytes at 0x20000004 is not hit by an access at
    // 0x20000008. The first matching watch in the order of adding is taken.
    if ((write ? w.write : w.read) && addr < w.addr + w.len && addr + static_cast<std::uint32_t>(size) > w.addr) {
      hit = &w;
      break;
    }
  }
  // The first hit stays pending; further accesses before the stop do not replace it.
  if (hit == nullptr || pending_watch_.kind != Cpu::DebugStop::Kind::None) return;
  // Which instruction made the access, without disturbing the bookkeeping of the peripheral
  // accesses that may follow in this block.
  int saved_mem = c.last_mem;
  std::uint64_t saved_cycles = c.access_cycles, saved_instructions = c.access_instructions;
  int idx = c.locate(addr, write);
  c.last_mem = saved_mem;
  c.access_cycles = saved_cycles;
  c.access_instructions = saved_instructions;
  std::uint64_t n = c.instructions + static_cast<std::uint64_t>(std::max(idx, 0));
  // The larger of the two start addresses is the first byte that access and watch have in common.
  pending_watch_ = Cpu::DebugStop{Cpu::DebugStop::Kind::Watchpoint, std::max(addr, hit->addr), write};
  // n instructions precede the accessing one, so n + 1 stops right after it: block count 50 and
  // idx 2 give n = 52 and a limit of 53. The minimum keeps a nearer limit of the debugger's own.
  c.instruction_limit = std::min(c.instruction_limit, n + 1);
  c.attend();
}

bool DebugControl::limit_inside_block() {
  if (step_hook_on_) return false;
  // Only a request: update_step_hook installs the hook at the start of the next slice.
  want_step_hook_ = true;
  return true;
}

bool DebugControl::limit_reached() {
  Cpu::Impl& c = core_;
  if (c.instructions < c.instruction_limit) return false;
  c.stop_req = true;
  // A parked watch hit takes precedence over the plain limit. Restoring user_limit_ undoes the
  // lowering done in on_watch, and a user limit at the same count stays in force for the next
  // check.
  if (pending_watch_.kind != Cpu::DebugStop::Kind::None) {
    stop_ = pending_watch_;
    pending_watch_ = Cpu::DebugStop{};
    c.instruction_limit = user_limit_;
  } else {
    stop_ = Cpu::DebugStop{Cpu::DebugStop::Kind::Limit, c.read_reg(UC_ARM_REG_PC) & ~1u, false};
  }
  want_step_hook_ = false;
  return true;
}

void DebugControl::update_step_hook() {
  Cpu::Impl& c = core_;
  // Watchpoints need the hook throughout, as a hit may lower the limit to the very next
  // instruction. A limit alone needs it only once limit_inside_block has asked.
  bool want = !watches_.empty() || (want_step_hook_ && c.instruction_limit != Cpu::kNoLimit);
  if (want) step_hook_needed_ = c.now();
  if (!want && step_hook_on_ && c.now() - step_hook_needed_ < kStepHookLinger) return;
  if (want == step_hook_on_) return;
  if (want) {
    // In Unicorn a begin address above the end address (1, 0) means the hook covers all addresses.
    uc_hook_add(c.uc, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(step_cb), this, 1, 0);
  } else {
    uc_hook_del(c.uc, step_hook_);
    want_step_hook_ = false;
  }
  step_hook_on_ = want;
  // Translated blocks carry the hooks that existed when they were translated.
  c.mem.forget_all_code();
}

bool DebugControl::watches_reads() const {
  return std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return w.read; });
}

void DebugControl::end_run() {
  // The permission to step off a breakpoint lasts for one run.
  breakpoint_resume_.reset();
  if (watches_.empty() && core_.instruction_limit == Cpu::kNoLimit) update_step_hook();
}

void DebugControl::add_breakpoint(std::uint32_t addr) {
  Cpu::Impl& c = core_;
  // A second hook for the same address would overwrite the handle of the first, which could then
  // no longer be deleted.
  if (breakpoints_.count(addr)) return;
  uc_hook hk;
  uc_hook_add(c.uc, &hk, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_cb), this, addr, addr);
  breakpoints_[addr] = hk;
  // Code translated earlier has no call to the new hook, so it must be translated again. Four
  // bytes cover the longest Thumb instruction.
  uc_ctl_remove_cache(c.uc, addr, addr + 4);
  c.forget_blocks();
}

void DebugControl::remove_breakpoint(std::uint32_t addr) {
  Cpu::Impl& c = core_;
  auto it = breakpoints_.find(addr);
  if (it == breakpoints_.end()) return;
  uc_hook_del(c.uc, it->second);
  breakpoints_.erase(it);
  uc_ctl_remove_cache(c.uc, addr, addr + 4);
  c.forget_blocks();
}

bool DebugControl::has_breakpoint_in(std::uint32_t addr, std::uint32_t size) const {
  if (breakpoints_.empty()) return false;
  // The first breakpoint at or above addr decides, since the map is ordered; one exactly at addr +
  // size is outside.
  auto it = breakpoints_.lower_bound(addr);
  return it != breakpoints_.end() && it->first < addr + size;
}

void DebugControl::add_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  if (len == 0 || (!on_read && !on_write)) return;
  Watch w{addr, len, on_read, on_write, 0};
  int types = (on_read ? UC_HOOK_MEM_READ : 0) | (on_write ? UC_HOOK_MEM_WRITE : 0);
  // Unicorn's end address is inclusive: 4 bytes at 0x20000000 end at 0x20000003. The handle must
  // be in w before the copy into watches_, or removal could not find the hook.
  uc_hook_add(core_.uc, &w.hook, types, reinterpret_cast<void*>(watch_cb), this, addr,
              static_cast<std::uint64_t>(addr) + len - 1);
  watches_.push_back(w);
  core_.mem.forget_all_code();
}

// All four values must match those given when adding. Of identical watchpoints one is removed per
// call.
void DebugControl::remove_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
    return w.addr == addr && w.len == len && w.read == on_read && w.write == on_write;
  });
  if (it == watches_.end()) return;
  uc_hook_del(core_.uc, it->hook);
  watches_.erase(it);
  core_.mem.forget_all_code();
  if (watches_.empty()) update_step_hook();
}

bool DebugControl::watched(std::uint32_t addr, std::uint32_t len) const {
  return std::any_of(watches_.begin(), watches_.end(),
                     [&](const Watch& w) { return addr < w.addr + w.len && w.addr < addr + len; });
}

void DebugControl::stop_at_instruction(std::uint64_t n) {
  // Kept apart from instruction_limit, which a watch hit may lower for a while. The pending hit is
  // dropped because its lowered limit has just been overwritten.
  user_limit_ = n;
  core_.instruction_limit = n;
  pending_watch_ = Cpu::DebugStop{};
  want_step_hook_ = false;
  core_.attend();
}

void DebugControl::after_restore() {
  // A parked watch hit and its lowered limit belong together, so both are discarded here.
  stop_ = pending_watch_ = Cpu::DebugStop{};
  breakpoint_resume_.reset();
  want_step_hook_ = false;
  core_.instruction_limit = user_limit_;
  core_.attend();
}

void DebugControl::resume_from_breakpoint() {
  breakpoint_resume_ = std::make_pair(core_.instructions, core_.read_reg(UC_ARM_REG_PC) & ~1u);
}

}  // namespace cpu_detail

// Bit 0 of a Thumb code address marks the instruction set; the hooks see the even address.
void Cpu::add_breakpoint(std::uint32_t addr) { p_->debug.add_breakpoint(addr & ~1u); }
void Cpu::remove_breakpoint(std::uint32_t addr) { p_->debug.remove_breakpoint(addr & ~1u); }
void Cpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  p_->debug.add_watchpoint(addr, len, on_read, on_write);
}
void Cpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write) {
  p_->debug.remove_watchpoint(addr, len, on_read, on_write);
}
void Cpu::stop_at_instruction(std::uint64_t n) { p_->debug.stop_at_instruction(n); }
void Cpu::resume_from_breakpoint() { p_->debug.resume_from_breakpoint(); }

bool Cpu::program_flash(std::uint32_t addr, const void* data, std::size_t n) {
  cpu_detail::Memories& m = p_->mem;
  // The size is checked before it is narrowed: 0x100000004 would otherwise pass as 4 bytes.
  if (n > 0xFFFFFFFFu || !m.map.flash.holds(addr, static_cast<std::uint32_t>(n))) return false;
  // The new bytes go in first; everything derived from the old contents is dropped afterwards.
  std::memcpy(m.flash.data() + (addr - m.map.flash.base), data, n);
  m.flash_written();
  m.forget_code(addr, static_cast<std::uint32_t>(n));
  p_->forget_blocks();
  p_->exceptions.forget_checks_in(addr, static_cast<std::uint32_t>(n));
  // The same flash also appears at its alias, so the offset into flash is applied to that base
  // too.
  p_->exceptions.forget_checks_in(addr - m.map.flash.base + m.map.flash_alias.base, static_cast<std::uint32_t>(n));
  p_->loops.forget_shapes();
  return true;
}

const Cpu::DebugStop& Cpu::debug_stop() const { return p_->debug.stop(); }
// While an access is being served, the count belonging to the accessing instruction is returned.
std::uint64_t Cpu::instructions() const { return p_->in_access ? p_->access_instructions : p_->instructions; }

}  // namespace gcsim
