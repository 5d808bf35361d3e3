#pragma once
// Inside the processor: the core that runs Unicorn in slices and its block hook, and the parts that
// own the rest of its state, each in its own header and source:
//   memories.hpp          access.cpp      flash, SRAM, CCM RAM and the I/O pages; memory-mapped I/O,
//                                         accesses to nothing, PC and interrupt callbacks
//   exception_engine.hpp  exceptions.cpp  exception entry and return, faults, checks, lockup
//   loop_detector.hpp     idle.cpp        loops whose next passes are known: idle fixed points
//   debug_control.hpp     debug.cpp       breakpoints, watchpoints, the instruction limit
//   checkpoint.hpp        checkpoint.cpp  checkpoints: save and restore, memories in shared pages
//   cpu.cpp                               construction, the run loop, the block hook's slow path, the API
//   block.cpp, timing.cpp                 block analysis (Capstone) and the cycle model
// The block hook and the loop detector's step, which run on every block, are defined here so that
// they inline. The block hook takes its slow path when device time reaches the next event, when
// the instruction limit lies in the block, or when something asked it to look (attend()).
#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/snapshot.hpp"
#include "sim/core/text.hpp"
#include "sim/cpu/block.hpp"
#include "sim/cpu/checkpoint.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/debug_control.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/exception_engine.hpp"
#include "sim/cpu/loop_detector.hpp"
#include "sim/cpu/memories.hpp"
#include "sim/cpu/timing.hpp"

namespace gcsim {

namespace cpu_detail {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnThreadMsp = 0xFFFFFFF9u,
                        kExcReturnThreadPsp = 0xFFFFFFFDu, kExcReturnNoFp = 1u << 4;
constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kXpsrThumb = 1u << 24, kXpsrAlign = 1u << 9, kXpsrItMask = 0x0600FC00u;
constexpr std::uint32_t kIpsrMask = 0x1FFu;

constexpr std::size_t kBlockCacheBits = 14;
constexpr std::size_t kBlockCacheMask = (std::size_t{1} << kBlockCacheBits) - 1;

}  // namespace cpu_detail

struct Cpu::Impl final : cpu_detail::IoSink {
  Impl(Bus& b, Scheduler& s, ClockSignal& h, Diagnostics& d, const CpuMemoryMap& m, CpuOptions o);
  ~Impl();

  // Members touched on every block, kept together at the front.
  std::uint64_t cycles = 0;        // cycles of everything before the current block
  std::uint64_t instructions = 0;  // instructions of everything before the current block
  std::uint64_t block_cycles = 0;  // cost of the current block, counted when the next one starts
  std::uint64_t block_start_cycles = 0;
  std::uint64_t stop_cycles = 0;  // the block hook stops the core once `cycles` reaches this
  // The earlier of the debugger's limit and the end of an instruction that hit a watchpoint: the
  // core stops right before instruction number `instruction_limit`.
  std::uint64_t instruction_limit = Cpu::kNoLimit;
  BlockInfo* block = nullptr;  // the block Unicorn is executing
  BlockInfo* blocks_base = nullptr;
  std::uint32_t block_instructions = 0;
  std::uint32_t fallthrough = kNoBlock;         // the address that follows the previous block
  std::uint32_t taken_extra = 0;                // the previous block's cost more if its last branch was taken
  const std::uint32_t* block_before = nullptr;  // cycles before each instruction of the current block
  // A block left at a PC callback's stop resumes as a block of its own from that instruction, with
  // the costs it had in the whole block: times are the same with or without a stop.
  std::uint32_t resume_pc = kNoBlock, resume_end = 0, resume_taken_extra = 0;
  std::vector<std::uint32_t> resume_before;
  std::uint32_t prev_flags = 0;
  int last_mem = -1;
  bool attention = true;  // set through attend()
  cpu_detail::LoopDetector loops{*this};
  CycleModel timing;

  Bus& bus;
  Scheduler& sched;
  ClockSignal& hclk;
  Diagnostics& diag;
  CpuOptions options;

  uc_engine* uc = nullptr;
  BlockDecoder decoder;
  std::vector<uc_hook> hooks;
  cpu_detail::Memories mem;

  Nvic nvic;
  Scb scb;
  SysTick systick;
  Dwt dwt;
  std::optional<ElfImage> image;

  ClockDomain clock;

  std::vector<BlockInfo> blocks;  // direct-mapped by address
  std::vector<std::uint8_t> scratch;

  cpu_detail::ExceptionEngine exceptions{*this};
  cpu_detail::DebugControl debug{*this};

  // Run control.
  bool running = false;
  bool stop_req = false;
  bool stopped_in_block_hook = false;
  bool stopped_in_code_hook = false;
  bool sleeping = false;   // after WFI/WFE, until an exception would pre-empt
  bool svc_stop = false;   // SVC pended its exception and left the slice
  std::uint32_t code_stop_pc = 0;
  std::uint32_t block_stop_pc = 0;
  std::optional<std::uint32_t> skip_hook_once;
  Picos run_end = 0;
  // Inside an access, PC or exception callback: the cycles and instructions before that instruction
  // (or that entry or return), which the block-level counters do not show yet.
  bool in_access = false;
  std::uint64_t access_cycles = 0;
  std::uint64_t access_instructions = 0;

  std::map<std::uint32_t, std::vector<std::function<void()>>> pc_hooks;
  std::set<std::uint32_t> lenient_warned;
  CpuStats stats;

  // Checkpoints (checkpoint.cpp): the memories as last saved or restored, whose unchanged pages
  // the next checkpoint shares, and the version of flash they show; the pages of SRAM code was
  // translated from, whose translations a restore that changes them drops.
  cpu_detail::MemoryImage ckpt_flash, ckpt_sram, ckpt_ccm;
  // Unicorn's CPU context goes through one context of its own, kept as bytes in pages like the
  // memories: most of it (the coprocessor state) does not move between two checkpoints.
  uc_context* ckpt_context = nullptr;
  std::vector<std::uint8_t> ckpt_context_bytes;
  cpu_detail::MemoryImage ckpt_cpu;
  std::uint64_t ckpt_flash_version = ~std::uint64_t{0};
  std::vector<bool> sram_code_pages;
  std::unique_ptr<snapshot::Saved> save();
  void restore(const snapshot::Saved& s);
  // Drops what was analysed from the code of [addr, addr + n): the blocks of the cache that
  // overlap it and the checks of its instructions.
  void forget_blocks_in(std::uint32_t addr, std::uint32_t n);

  // --- helpers --------------------------------------------------------------------------------
  std::uint32_t read_reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void write_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
  Picos time_at(std::uint64_t c) const { return clock.time_of(c); }
  Picos now() const { return time_at(in_access ? access_cycles : cycles); }
  std::string describe(std::uint32_t a) const { return image ? image->describe(a) : hex(a); }
  // EPSR.T: clear after a BX/BLX/POP to an even address, which the M-profile core cannot execute.
  bool thumb_state() const { return (read_reg(UC_ARM_REG_XPSR) & cpu_detail::kXpsrThumb) != 0; }
  unsigned current_ipsr() const { return read_reg(UC_ARM_REG_IPSR) & cpu_detail::kIpsrMask; }
  // The block hook takes its slow path at the next block: the next event, the pending exceptions
  // or the debugger's limit may have changed.
  void attend() { attention = true; }

  // --- the block hook ---------------------------------------------------------------------------
  void on_block(std::uint32_t addr, std::uint32_t size);
  [[gnu::noinline]] bool block_slow(BlockInfo& b, bool rest_of_block = false);  // true: the core stops before `b`
  [[gnu::noinline]] void analyse(BlockInfo& b, std::uint32_t addr, std::uint32_t size);
  [[gnu::noinline]] bool resume(const BlockInfo& b);
  void compute_stop();
  void forget_blocks();
  int index_of(std::uint32_t pc) const { return block ? block->index_of(pc) : -1; }
  std::uint64_t cycles_before(int idx) const {
    if (block == nullptr) return 0;
    return block_before[std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(idx, 0)), block->ninsn)];
  }
  std::uint32_t insn_pc(int idx) const { return block ? block->insn_addr(idx) : read_reg(UC_ARM_REG_PC); }
  // Ties an access to its instruction (the next memory instruction of the block whose effective
  // address covers it) and sets access_cycles/access_instructions to that instruction's.
  int locate(std::uint32_t addr, bool write);
  // The cycles a peripheral access costs on its bus, from `access_cycles` on (timing.hpp).
  void bus_stall(std::uint32_t addr, bool write);
  // Where the access range of `m` starts, from the live registers (before the instruction runs).
  std::uint32_t address_of(const MemOp& m) const;

  // --- memory-mapped I/O and Unicorn's callbacks (access.cpp) ------------------------------------
  std::uint64_t io_read(std::uint32_t addr, unsigned size) override;
  void io_write(std::uint32_t addr, unsigned size, std::uint64_t value) override;
  bool on_unmapped(uc_mem_type type, std::uint32_t addr, int size);
  void on_intr(std::uint32_t intno);
  void on_code(std::uint32_t addr);
  void unmodelled(std::uint32_t addr, unsigned size, bool write, int idx);

  // --- the run loop (cpu.cpp), in the order of its steps ------------------------------------------
  void run_until(Picos end);
  // Fires due events and takes exceptions; false when the slice would start at or past its stop.
  bool prepare_slice(bool mid_block);
  // Locked up or asleep: time passes to the next event with no instruction run. True if it did.
  bool idle_without_instructions();
  uc_err run_slice();
  // After Unicorn returned: the partial block, the checks, the debugger's limit.
  void settle_slice(uc_err err);
  void account_partial_block(uc_err err);
  // A fault, an emulator error or a WFI that ended the slice. True when the run loop goes on at once.
  bool handle_slice_end(uc_err err);
  void reset();
};

// --- the block hook ---------------------------------------------------------------------------

inline void Cpu::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
  cycles += block_cycles + (addr != fallthrough ? taken_extra : 0u);
  instructions += block_instructions;
  BlockInfo& b = blocks_base[(addr >> 1) & cpu_detail::kBlockCacheMask];
  if (b.addr != addr || b.size != size) [[unlikely]]
    analyse(b, addr, size);
  if (b.cost_generation != timing.generation()) [[unlikely]]
    timing.cost(b);
  // The block before ran whole in this slice, or the slice has just started.
  if (block != nullptr)
    timing.registers_kept(block->kept_regs);
  else
    timing.forget_registers();
  block = &b;
  last_mem = -1;
  bool fell_through = addr == fallthrough;
  fallthrough = addr + size;
  taken_extra = b.taken_extra;
  block_start_cycles = cycles;
  block_cycles = b.cycles;
  block_instructions = b.ninsn;
  block_before = b.before.data();
  bool resumed = addr == resume_pc && resume(b);
  attention |= (prev_flags & kCheckAfter) != 0;
  prev_flags = b.flags;
  const std::uint64_t stepped_from = instructions, stepped_at = cycles;
  if (b.flags & kNotIdle) [[unlikely]] {
    loops.forget();
  } else if (b.flags & kHasStore) {
    loops.store_step(b, cycles, instructions);
  } else {
    loops.step(b, cycles, instructions);
  }
  // Passes advanced without running them have moved the registers.
  if (instructions != stepped_from || cycles != stepped_at) [[unlikely]]
    timing.forget_registers();
  if (cycles >= stop_cycles || attention || instructions + b.ninsn > instruction_limit) [[unlikely]] {
    timing.forget_registers();  // the slow path may take an exception or stop for the debugger
    if (block_slow(b, resumed)) {
      // The block does not run now; when it does, it is reached the way it was reached now.
      fallthrough = fell_through ? addr : kNoBlock;
      if (resumed) resume_pc = addr;
      taken_extra = 0;
      block_cycles = 0;
      block_instructions = 0;
      return;
    }
  }
  if (b.fetch_wait && !resumed) [[unlikely]] {
    std::uint32_t stall = timing.enter(b, fell_through);
    block_start_cycles += stall;
    block_cycles += stall;
    if (const std::uint32_t* placed = timing.placed_before()) {
      block_before = placed;
      block_cycles = stall + placed[b.ninsn];
    }
  }
}

namespace cpu_detail {

inline void LoopDetector::step(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions) {
  if (store_head_ != 0) {
    if (store_blocks_ < kMaxLoopBlocks)
      store_path_[store_blocks_++] = b.addr;
    else
      store_head_ = 0;
  }
  if (b.addr != head_) {
    if (head_ != 0 && blocks_ < kMaxLoopBlocks) {
      path_[blocks_++] = b.addr;
      return;
    }
    restart(b);
    return;
  }
  // Came round to the loop head: one whole pass lies between head_cycles_ and now.
  if (skip_checks_ > 0 && !volatile_read_) {
    --skip_checks_;
    head_cycles_ = cycles;
    head_instructions_ = instructions;
    blocks_ = 0;
    io_read_valid_ = false;
    return;
  }
  check(b);
}

inline void LoopDetector::store_step(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions) {
  head_ = 0;  // never a fixed point
  if (b.addr == store_head_) {
    store_check(b, cycles, instructions);
    return;
  }
  if (store_head_ != 0 && store_blocks_ < kMaxLoopBlocks) {
    store_path_[store_blocks_++] = b.addr;
    return;
  }
  store_head_ = b.addr;
  store_blocks_ = 0;
  store_head_cycles_ = cycles;
  store_head_instructions_ = instructions;
  store_skip_ = 0;
  store_backoff_ = 0;
}

}  // namespace cpu_detail

}  // namespace gcsim
