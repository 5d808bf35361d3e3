#pragma once
// Inside the processor: the state that the run loop, the block hook, memory-mapped I/O, the
// exception model and the idle detector share. One object, split by concern over
//   cpu.cpp         construction, memory map, the run loop and the public API
//   access.cpp      memory-mapped I/O, unmapped accesses, PC and interrupt callbacks
//   exceptions.cpp  exception entry and return, faults and lockup
//   idle.cpp        idle fixed points and fast-forward
//   block.cpp       block analysis (Capstone)
//   timing.cpp      the cycle model
// The block hook and the idle step that runs on every block are defined here so they inline.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/block.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/timing.hpp"

namespace gcsim {

namespace cpu_detail {

constexpr std::uint32_t kPage = 0x400;  // Unicorn page size chosen so each 1 KiB peripheral window maps alone

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnThreadMsp = 0xFFFFFFF9u,
                        kExcReturnThreadPsp = 0xFFFFFFFDu, kExcReturnNoFp = 1u << 4;
constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kXpsrThumb = 1u << 24, kXpsrAlign = 1u << 9, kXpsrItMask = 0x0600FC00u;
constexpr std::uint32_t kIpsrMask = 0x1FFu;

constexpr unsigned kMaxLoopBlocks = 8;
constexpr unsigned kMaxBackoff = 1024;

constexpr std::size_t kBlockCacheBits = 14;
constexpr std::size_t kBlockCacheMask = (std::size_t{1} << kBlockCacheBits) - 1;

std::string hex32(std::uint32_t v);

enum class FaultKind {
  None,
  DataBus,
  FetchBus,
  FetchNever,
  FlashWrite,
  Undefined,
  InvalidState,
  NoCoprocessor,
  Unaligned,
  DivideByZero,
  Breakpoint,
  Other
};
// PendingFault::detail of an InvalidState fault taken on the reset vector itself.
constexpr std::uint32_t kFaultAtReset = 1;
// The System region (0xE0000000 up) is execute-never in the default memory map.
constexpr std::uint32_t kExecuteNeverBase = 0xE0000000u;

struct PendingFault {
  FaultKind kind = FaultKind::None;
  std::uint32_t address = 0;
  std::uint32_t pc = 0;
  bool write = false;
  unsigned size = 0;
  int insn = -1;  // index in the current block of the faulting instruction, -1: after the block
  std::uint32_t detail = 0;
};

// The core registers the idle detector compares between two passes of a loop.
inline const int kSnapshotRegs[] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
                                    UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_XPSR,
                                    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr int kNumSnapshot = sizeof kSnapshotRegs / sizeof kSnapshotRegs[0];
constexpr int kSnapshotXpsr = 15;  // index of XPSR in kSnapshotRegs

}  // namespace cpu_detail

struct Cpu::Impl {
  Impl(Bus& b, Scheduler& s, ClockSignal& h, Diagnostics& d, const CpuMemoryMap& m, CpuOptions o);
  ~Impl();

  // Members touched on every block, kept together at the front.
  std::uint64_t cycles = 0;        // cycles of everything before the current block
  std::uint64_t instructions = 0;  // instructions of everything before the current block
  std::uint64_t block_cycles = 0;  // cost of the current block, counted when the next one starts
  std::uint64_t block_start_cycles = 0;
  std::uint64_t stop_cycles = 0;  // the block hook stops the core once `cycles` reaches this
  std::uint64_t loop_head_cycles = 0, loop_head_instructions = 0;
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
  std::uint32_t loop_head = 0;  // 0: no candidate loop
  unsigned loop_blocks = 0;
  unsigned skip_checks = 0;
  int last_mem = -1;
  bool attention = true;
  bool volatile_read = false;
  bool iter_mmio_valid = false;
  CycleModel timing;

  Bus& bus;
  Scheduler& sched;
  ClockSignal& hclk;
  Diagnostics& diag;
  const CpuMemoryMap mem;
  CpuOptions options;

  uc_engine* uc = nullptr;
  BlockDecoder decoder;
  std::vector<std::uint8_t> flash, sram, ccm;
  std::vector<uc_hook> hooks;
  std::set<std::uint32_t> mmio_pages;
  struct PageCtx {
    Impl* self;
    std::uint32_t base;
  };
  std::deque<PageCtx> page_ctx;

  Nvic nvic;
  Scb scb;
  SysTick systick;
  Dwt dwt;
  std::optional<ElfImage> image;

  ClockDomain clock;

  std::vector<BlockInfo> blocks;  // direct-mapped by address
  std::vector<std::uint8_t> scratch;

  // Run control.
  bool running = false;
  bool stop_req = false;
  bool stopped_in_block_hook = false;
  bool stopped_in_code_hook = false;
  std::uint32_t code_stop_pc = 0;
  std::uint32_t block_stop_pc = 0;
  std::optional<std::uint32_t> skip_hook_once;
  Picos run_end = 0;
  // Inside an access, PC or exception callback: the cycles and instructions before that instruction
  // (or that entry or return), which the block-level counters do not show yet.
  bool in_access = false;
  std::uint64_t access_cycles = 0;
  std::uint64_t access_instructions = 0;
  cpu_detail::PendingFault fault;
  bool sleeping = false;
  bool locked = false;
  bool svc_stop = false;
  bool reset_invstate = false;  // the reset vector had its Thumb bit clear: fault before the first instruction

  // Idle fixed-point detection.
  bool snapshot_valid = false;
  unsigned backoff = 0;
  std::uint32_t snapshot[cpu_detail::kNumSnapshot] = {};
  std::uint32_t iter_mmio_read = 0;
  std::optional<std::uint32_t> idle_poll;
  bool is_idle = false;
  std::optional<std::string> halted;

  // Checks Unicorn does not make (exceptions.cpp): the alignment of LDM/STM/LDRD/STRD and, with
  // CCR.UNALIGN_TRP, of every access; with CCR.DIV_0_TRP, the divisor of SDIV/UDIV. Each checked
  // instruction gets a code hook of its own when its block is analysed; a block translated before
  // its hooks existed is translated again at the next stop.
  struct Check {
    MemOp mem;
    bool div = false;
    int divisor = -1;
  };
  std::unordered_map<std::uint32_t, Check> checks;  // by instruction address
  std::vector<std::uint32_t> fresh_checks;          // hooked since the last stop
  bool recheck_all = false;                         // CCR's trap bits changed: analyse every block again
  void add_checks(const BlockInfo& b);
  void on_check(std::uint32_t addr);
  void after_checks_changed();

  // Tail-chained re-entries of one exception with no thread-mode instruction between.
  std::optional<InterruptStorm> storm;
  unsigned chain_exception = 0;
  std::uint64_t chain_entries = 0;
  Picos chain_since = 0;
  std::function<std::string(unsigned)> pending_explainer;
  void count_chained_entry(unsigned e);

  std::map<std::uint32_t, std::vector<std::function<void()>>> pc_hooks;
  std::vector<std::function<void(const ExceptionEvent&)>> exc_listeners;
  std::set<std::uint32_t> lenient_warned;
  CpuStats stats;

  // --- helpers --------------------------------------------------------------------------------
  std::uint32_t read_reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void write_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
  Picos time_at(std::uint64_t c) const { return clock.time_of(c); }
  Picos now() const { return time_at(in_access ? access_cycles : cycles); }
  std::string describe(std::uint32_t a) const { return image ? image->describe(a) : cpu_detail::hex32(a); }
  std::string unmapped_reason(std::uint32_t a) const {
    return mem.unmapped_reason ? mem.unmapped_reason(a) : std::string("nothing is mapped there");
  }
  // EPSR.T: clear after a BX/BLX/POP to an even address, which the M-profile core cannot execute.
  bool thumb_state() const { return (read_reg(UC_ARM_REG_XPSR) & cpu_detail::kXpsrThumb) != 0; }
  unsigned current_ipsr() const { return read_reg(UC_ARM_REG_IPSR) & cpu_detail::kIpsrMask; }

  void map_memory();
  void sync_bus_pages();
  void map_mmio_page(std::uint32_t page);

  // Hot path.
  void on_block(std::uint32_t addr, std::uint32_t size);
  [[gnu::noinline]] bool block_slow(BlockInfo& b, bool rest_of_block = false);  // true: the core stops before `b`
  void idle_step(BlockInfo& b);
  [[gnu::noinline]] void idle_restart(BlockInfo& b);
  [[gnu::noinline]] void idle_check(BlockInfo& b);
  [[gnu::noinline]] void analyse(BlockInfo& b, std::uint32_t addr, std::uint32_t size);
  int index_of(std::uint32_t pc) const { return block ? block->index_of(pc) : -1; }
  std::uint64_t cycles_before(int idx) const {
    if (block == nullptr) return 0;
    return block_before[std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(idx, 0)), block->ninsn)];
  }
  [[gnu::noinline]] bool resume(const BlockInfo& b);
  int locate(std::uint32_t addr, bool write);
  // The cycles a peripheral access costs on its bus, from `access_cycles` on (timing.hpp).
  void bus_stall(std::uint32_t addr, bool write);
  // Where the access range of `m` starts, from the live registers (before the instruction runs).
  std::uint32_t address_of(const MemOp& m) const;
  std::uint32_t insn_pc(int idx) const { return block ? block->insn_addr(idx) : read_reg(UC_ARM_REG_PC); }

  // Memory-mapped I/O and callbacks (access.cpp).
  std::uint64_t mmio_read(std::uint32_t addr, unsigned size);
  void mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value);
  bool on_unmapped(uc_mem_type type, std::uint32_t addr, int size);
  void on_intr(std::uint32_t intno);
  void on_code(std::uint32_t addr);
  void unmodelled(std::uint32_t addr, unsigned size, bool write, int idx);

  // Exceptions (exceptions.cpp).
  int exec_priority() const;
  bool want_exception() const { return nvic.preempting(exec_priority()) != 0; }
  void take_exceptions();
  void enter(unsigned e);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(const cpu_detail::PendingFault& f);
  void lockup(const std::string& why);
  void notify_exception(unsigned e, bool entry, std::uint64_t at_cycles, std::uint64_t at_instructions,
                        std::uint32_t pc);
  std::string handler_name(std::uint32_t pc, unsigned ipsr) const;

  // Debugger support (debug.cpp). `instruction_limit` is what the run loop and the block hook
  // test: the earlier of the debugger's limit and the end of an instruction that hit a
  // watchpoint.
  std::uint64_t instruction_limit = Cpu::kNoLimit;
  std::uint64_t user_limit = Cpu::kNoLimit;
  std::map<std::uint32_t, uc_hook> breakpoints;
  struct Watch {
    std::uint32_t addr, len;
    bool read, write;
    uc_hook hook;
  };
  std::vector<Watch> watches;
  uc_hook step_hook = 0;
  bool step_hook_on = false;
  bool want_step_hook = false;  // the limit falls inside a block: stop at its start, then hook
  std::optional<std::pair<std::uint64_t, std::uint32_t>> breakpoint_resume;  // count, PC
  Cpu::DebugStop debug_stop, pending_watch;
  // The debugger stopped the core inside a block (debug_rest), and the run now resuming there
  // runs the rest of it before the events and exceptions due meanwhile (defer_rest).
  bool debug_rest = false, defer_rest = false;
  void on_step(std::uint32_t addr);
  void on_breakpoint(std::uint32_t addr);
  void on_watch(bool write, std::uint32_t addr, int size);
  void stop_before(std::uint32_t addr, int idx);
  void update_step_hook();
  bool limit_reached();
  void forget_blocks();
  // Where a return that tail-chains ends: an entry at exactly this count is the chained one.
  std::uint64_t return_end_cycles = ~std::uint64_t{0};

  // Run loop (cpu.cpp).
  void compute_stop();
  void run_until(Picos end);
  void account_partial_block(uc_err err);
  void reset();
  void reset_idle() {
    loop_head = 0;
    snapshot_valid = false;
    skip_checks = 0;
    backoff = 0;
    is_idle = false;
  }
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
  if (b.flags & (kHasStore | kNotIdle)) {
    loop_head = 0;
  } else {
    idle_step(b);
  }
  if ((cycles >= stop_cycles || attention || instructions + b.ninsn > instruction_limit) && block_slow(b, resumed))
      [[unlikely]] {
    // The block does not run now; when it does, it is reached the way it was reached now.
    fallthrough = fell_through ? addr : kNoBlock;
    if (resumed) resume_pc = addr;
    taken_extra = 0;
    block_cycles = 0;
    block_instructions = 0;
    return;
  }
  if (b.fetch_wait && !resumed) [[unlikely]] {
    std::uint32_t stall = timing.enter(b, fell_through);
    block_start_cycles += stall;
    block_cycles += stall;
  }
}

inline void Cpu::Impl::idle_step(BlockInfo& b) {
  if (b.addr != loop_head) {
    if (loop_head != 0 && ++loop_blocks <= cpu_detail::kMaxLoopBlocks) return;
    idle_restart(b);
    return;
  }
  // Came round to the loop head: one whole iteration lies between loop_head_cycles and now.
  if (skip_checks > 0 && !volatile_read) {
    --skip_checks;
    loop_head_cycles = cycles;
    loop_head_instructions = instructions;
    loop_blocks = 0;
    iter_mmio_valid = false;
    return;
  }
  idle_check(b);
}

}  // namespace gcsim
