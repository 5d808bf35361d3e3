#include "sim/cpu/cpu.hpp"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

namespace gcsim {

namespace {

constexpr std::uint32_t kFlashBase = kFlashRegion.base, kFlashSize = kFlashRegion.size;
constexpr std::uint32_t kSramBase = kSramRegion.base, kSramSize = kSramRegion.size;
constexpr std::uint32_t kCcmBase = kCcmRegion.base, kCcmSize = kCcmRegion.size;
constexpr std::uint32_t kPage = 0x400;  // Unicorn page size chosen so each 1 KiB peripheral window maps alone
constexpr std::uint64_t kUntil = 0xFFFFFFFFull;  // an odd address: never reached, so the run never ends there

// Unicorn's exception numbers for M-profile (QEMU target/arm EXCP_*).
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNocp = 17,
                        kExcpInvstate = 18;

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnThreadMsp = 0xFFFFFFF9u,
                        kExcReturnThreadPsp = 0xFFFFFFFDu, kExcReturnNoFp = 1u << 4;
constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kXpsrThumb = 1u << 24, kXpsrAlign = 1u << 9, kXpsrItMask = 0x0600FC00u;
constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 12;
constexpr unsigned kMaxLoopBlocks = 8;
constexpr unsigned kMaxBackoff = 1024;

constexpr std::size_t kCacheBits = 14;
constexpr std::size_t kCacheMask = (std::size_t{1} << kCacheBits) - 1;

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

bool in_flash(std::uint32_t a) { return a - kFlashBase < kFlashSize || a < kFlashSize; }

int uc_reg_of(unsigned cs_reg) {
  if (cs_reg >= ARM_REG_R0 && cs_reg <= ARM_REG_R12) return UC_ARM_REG_R0 + static_cast<int>(cs_reg - ARM_REG_R0);
  switch (cs_reg) {
    case ARM_REG_SP: return UC_ARM_REG_SP;
    case ARM_REG_LR: return UC_ARM_REG_LR;
    case ARM_REG_PC: return UC_ARM_REG_PC;
    default: return -1;
  }
}

// A memory instruction of a block, enough to recompute its effective address from live registers.
struct MemOp {
  std::uint16_t insn = 0;   // index in the block
  bool load = false, store = false;
  bool multi = false;       // LDM/STM/PUSH/POP/LDRD/STRD/VLDM...: a range of accesses
  bool decrement = false;   // DB addressing: the range ends at the base
  bool pc_base = false;
  int base = -1, index = -1;  // Unicorn register ids
  unsigned shift = 0;
  bool subtract = false;
  std::int32_t disp = 0;
  std::uint32_t width = 4;  // bytes covered (whole range for multi)
  std::uint32_t insn_addr = 0;
};

struct BlockInfo {
  std::uint32_t addr = 0xFFFFFFFFu;
  std::uint32_t size = 0;
  std::uint32_t ninsn = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint16_t> offsets;  // of each instruction from addr
  std::vector<MemOp> mems;
  std::vector<std::uint16_t> in_it;    // indices of the instructions an IT instruction makes conditional
};

constexpr std::uint32_t kHasStore = 1u << 0;
constexpr std::uint32_t kNotIdle = 1u << 1;     // side effects beyond registers: never a fixed point
constexpr std::uint32_t kCheckAfter = 1u << 2;  // may unmask interrupts (CPSIE, MSR)
constexpr std::uint32_t kHasPcHook = 1u << 3;

enum class FaultKind { None, DataBus, FetchBus, FlashWrite, Undefined, InvalidState, NoCoprocessor, Breakpoint, Other };

struct PendingFault {
  FaultKind kind = FaultKind::None;
  std::uint32_t address = 0;
  std::uint32_t pc = 0;
  bool write = false;
  unsigned size = 0;
  int insn = -1;  // index in the current block of the faulting instruction, -1: after the block
  std::uint32_t detail = 0;
};

const int kSnapshotRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
                             UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
                             UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                             UC_ARM_REG_CONTROL};
constexpr int kNumSnapshot = sizeof kSnapshotRegs / sizeof kSnapshotRegs[0];

}  // namespace

struct Cpu::Impl {
  Impl(Bus& b, Scheduler& s, ClockSignal& h, Diagnostics& d, CpuOptions o);
  ~Impl();

  // Members touched on every block, kept together at the front.
  std::uint64_t cyc = 0;   // cycles of everything before the current block
  std::uint64_t insns = 0;
  std::uint64_t pend_cycles = 0;
  std::uint64_t cur_start = 0;
  std::uint64_t stop_cycles = 0;
  std::uint64_t head_cycles = 0, head_insns = 0;
  BlockInfo* cur = nullptr;
  BlockInfo* cache_base = nullptr;
  std::uint32_t pend_insns = 0;
  std::uint32_t flash_cpi = 1;
  std::uint32_t flash_wait_cpi = 1;  // from FLASH_ACR alone
  std::uint32_t extra_fetch = 0;
  std::uint32_t cur_cpi = 1;
  std::uint32_t prev_flags = 0;
  std::uint32_t head = 0;  // 0: no candidate loop
  unsigned loop_blocks = 0;
  unsigned skip = 0;
  int last_mem = -1;
  bool attention = true;
  bool volatile_read = false;
  bool iter_mmio_valid = false;


  Bus& bus;
  Scheduler& sched;
  ClockSignal& hclk;
  Diagnostics& diag;
  CpuOptions opt;

  uc_engine* uc = nullptr;
  csh cs = 0;
  cs_insn* insn = nullptr;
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
  std::optional<ElfImage> image;

  ClockDomain clock;

  // The block Unicorn is executing.

  std::vector<BlockInfo> cache;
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
  std::uint64_t access_insns = 0;
  PendingFault fault;
  bool sleeping = false;
  bool locked = false;
  bool svc_stop = false;

  // Idle fixed-point detection.
  bool snap_valid = false;
  unsigned backoff = 0;
  std::uint32_t snap[kNumSnapshot] = {};
  std::uint32_t iter_mmio_read = 0;
  std::optional<std::uint32_t> idle_poll;
  bool is_idle = false;
  std::optional<std::string> halted;

  std::map<std::uint32_t, std::vector<std::function<void()>>> pc_hooks;
  std::vector<std::function<void(const ExceptionEvent&)>> exc_listeners;
  std::set<std::uint32_t> lenient_warned;
  CpuStats st;

  // --- helpers --------------------------------------------------------------------------------
  std::uint32_t r(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void w(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
  Picos time_at(std::uint64_t c) const { return clock.time_of(c); }
  Picos now() const { return time_at(in_access ? access_cycles : cyc); }
  std::string describe(std::uint32_t a) const { return image ? image->describe(a) : hex32(a); }

  void map_memory();
  void sync_bus_pages();
  void map_mmio_page(std::uint32_t page);

  // Hot path.
  void on_block(std::uint32_t addr, std::uint32_t size);
  [[gnu::noinline]] void block_slow(BlockInfo& b);
  void idle_step(BlockInfo& b);
  [[gnu::noinline]] void idle_restart(BlockInfo& b);
  [[gnu::noinline]] void idle_check(BlockInfo& b);
  [[gnu::noinline]] void analyse(BlockInfo& b, std::uint32_t addr, std::uint32_t size);
  int index_of(std::uint32_t pc) const;
  int locate(std::uint32_t addr, bool write);
  std::uint32_t insn_pc(int idx) const { return cur ? cur->addr + (idx >= 0 && idx < static_cast<int>(cur->offsets.size()) ? cur->offsets[idx] : 0) : r(UC_ARM_REG_PC); }

  std::uint64_t mmio_read(std::uint32_t addr, unsigned size);
  void mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value);
  bool on_unmapped(uc_mem_type type, std::uint32_t addr, int size);
  void on_intr(std::uint32_t intno);
  void on_code(std::uint32_t addr);
  void unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t value, int idx);

  // Exceptions.
  int exec_priority() const;
  bool want_exception() const { return nvic.preempting(exec_priority()) != 0; }
  void take_exceptions();
  void enter(unsigned e);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(const PendingFault& f);
  void lockup(const std::string& why);
  void notify_exception(unsigned e, bool entry, std::uint64_t at_cycles, std::uint64_t at_insns, std::uint32_t pc) {
    if (exc_listeners.empty()) return;
    bool was = in_access;
    std::uint64_t c = access_cycles, i = access_insns;
    in_access = true;
    access_cycles = at_cycles;
    access_insns = at_insns;
    for (auto& l : exc_listeners) l(ExceptionEvent{e, entry, time_at(at_cycles), pc});
    in_access = was;
    access_cycles = c;
    access_insns = i;
  }

  void compute_stop();
  void run_until(Picos end);
  void reset();
  void reset_idle() {
    head = 0;
    snap_valid = false;
    skip = 0;
    backoff = 0;
    is_idle = false;
  }
  std::string handler_name(std::uint32_t pc, unsigned ipsr) const;
};

// --- Unicorn callbacks ------------------------------------------------------------------------

static void block_cb(uc_engine*, std::uint64_t addr, std::uint32_t size, void* user) {
  static_cast<Cpu::Impl*>(user)->on_block(static_cast<std::uint32_t>(addr), size);
}
static void code_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Cpu::Impl*>(user)->on_code(static_cast<std::uint32_t>(addr));
}
static void intr_cb(uc_engine*, std::uint32_t intno, void* user) { static_cast<Cpu::Impl*>(user)->on_intr(intno); }
static bool unmapped_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
  return static_cast<Cpu::Impl*>(user)->on_unmapped(type, static_cast<std::uint32_t>(addr), size);
}
static std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t off, unsigned size, void* user) {
  auto* c = static_cast<Cpu::Impl::PageCtx*>(user);
  return c->self->mmio_read(c->base + static_cast<std::uint32_t>(off), size);
}
static void mmio_write_cb(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* user) {
  auto* c = static_cast<Cpu::Impl::PageCtx*>(user);
  c->self->mmio_write(c->base + static_cast<std::uint32_t>(off), size, value);
}

// --- construction -----------------------------------------------------------------------------

Cpu::Impl::Impl(Bus& b, Scheduler& s, ClockSignal& h, Diagnostics& d, CpuOptions o)
    : bus(b),
      sched(s),
      hclk(h),
      diag(d),
      opt(o),
      flash(kFlashSize, 0xFF),
      sram(kSramSize, 0),
      ccm(kCcmSize, 0),
      nvic([this] { attention = true; }),
      scb(nvic, [this] { return uc ? (r(UC_ARM_REG_IPSR) & 0x1FFu) : 0u; }),
      systick(s, h, nvic, [this] { volatile_read = true; }),
      clock(h.frequency()),
      cache(std::size_t{1} << kCacheBits) {
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK)
    throw std::runtime_error("cpu: cannot open the Unicorn ARM engine");
  // Unicorn 2.0.1 turns the requested page size into floor(log2(size)) + 1 page bits, so 512
  // yields the 1 KiB pages wanted; checked below.
  uc_ctl_set_page_size(uc, 512);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  std::uint32_t page = 0;
  uc_ctl_get_page_size(uc, &page);
  if (page != kPage) throw std::runtime_error("cpu: Unicorn page size is " + std::to_string(page) + ", need 1024");
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) != CS_ERR_OK)
    throw std::runtime_error("cpu: cannot open Capstone");
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  cache_base = cache.data();
  insn = cs_malloc(cs);
  map_memory();

  uc_hook hk;
  uc_hook_add(uc, &hk, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0);
  hooks.push_back(hk);
  uc_hook_add(uc, &hk, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0);
  hooks.push_back(hk);
  uc_hook_add(uc, &hk, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(unmapped_cb), this, 1, 0);
  hooks.push_back(hk);

  bus.map(0xE000E000u, 0x10, scb.ictr_bank());
  bus.map(0xE000E010u, 0x10, systick.bank());
  bus.map(0xE000E100u, 0x400, nvic.bank());
  bus.map(0xE000ED00u, 0x90, scb.bank());
  bus.map(0xE000EF00u, 0x40, scb.stir_bank());
  scb.on_reset_request = [this] {
    diag.report(now(), Severity::Warning, "CPU", "sysresetreq",
                "AIRCR.SYSRESETREQ written: system reset is not modelled, the core runs on");
  };

  hclk.subscribe([this](MilliHz, MilliHz f, Picos t) {
    clock.set_frequency(f, t);
    attention = true;
  });
  sync_bus_pages();
}

Cpu::Impl::~Impl() {
  if (insn) cs_free(insn, 1);
  if (cs) cs_close(&cs);
  if (uc) uc_close(uc);
}

void Cpu::Impl::map_memory() {
  auto check = [](uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("cpu: cannot map ") + what + ": " + uc_strerror(e));
  };
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash boot alias");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "SRAM");
  check(uc_mem_map_ptr(uc, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, ccm.data()), "CCM RAM");
}

void Cpu::Impl::map_mmio_page(std::uint32_t page) {
  if (!mmio_pages.insert(page).second) return;
  page_ctx.push_back(PageCtx{this, page});
  uc_err e = uc_mmio_map(uc, page, kPage, mmio_read_cb, &page_ctx.back(), mmio_write_cb, &page_ctx.back());
  if (e != UC_ERR_OK) throw std::runtime_error("cpu: cannot map I/O page " + hex32(page) + ": " + uc_strerror(e));
}

void Cpu::Impl::sync_bus_pages() {
  for (const Bus::Mapping& m : bus.mappings()) {
    std::uint64_t end = static_cast<std::uint64_t>(m.base) + m.size;
    for (std::uint64_t p = m.base & ~(kPage - 1); p < end; p += kPage) map_mmio_page(static_cast<std::uint32_t>(p));
  }
}

// --- block analysis ---------------------------------------------------------------------------

void Cpu::Impl::analyse(BlockInfo& b, std::uint32_t addr, std::uint32_t size) {
  b.addr = addr;
  b.size = size;
  b.flags = 0;
  b.offsets.clear();
  b.mems.clear();
  b.in_it.clear();
  unsigned it_left = 0;
  scratch.resize(size);
  if (size == 0 || uc_mem_read(uc, addr, scratch.data(), size) != UC_ERR_OK) {
    b.ninsn = size / 2;
    b.flags = kNotIdle | kHasStore;
    for (std::uint32_t i = 0; i < b.ninsn; ++i) b.offsets.push_back(static_cast<std::uint16_t>(2 * i));
    return;
  }
  const std::uint8_t* code = scratch.data();
  std::size_t left = size;
  std::uint64_t a = addr;
  while (left > 0) {
    if (!cs_disasm_iter(cs, &code, &left, &a, insn)) {
      // Not decodable by Capstone: step by the Thumb length rule (first half-word 0b11101, 0b11110
      // or 0b11111 in bits 15:11 starts a 32-bit instruction).
      std::uint16_t hw = static_cast<std::uint16_t>(code[0] | (left > 1 ? code[1] << 8 : 0));
      std::size_t len = (hw >> 11) >= 0x1D ? 4 : 2;
      len = std::min(len, left);
      b.offsets.push_back(static_cast<std::uint16_t>(a - addr));
      b.flags |= kNotIdle | kHasStore;
      code += len;
      left -= len;
      a += len;
      continue;
    }
    std::uint16_t idx = static_cast<std::uint16_t>(b.offsets.size());
    b.offsets.push_back(static_cast<std::uint16_t>(insn->address - addr));
    const cs_arm& d = insn->detail->arm;
    unsigned id = insn->id;
    if (it_left > 0) {
      b.in_it.push_back(idx);
      --it_left;
    }
    // IT, ITT, ITTE...: one to four following instructions, one per letter after the I.
    if (id == ARM_INS_IT) it_left = static_cast<unsigned>(std::strlen(insn->mnemonic)) - 1;
    MemOp m;
    m.insn = idx;
    m.insn_addr = static_cast<std::uint32_t>(insn->address);
    bool is_mem = true;
    switch (id) {
      case ARM_INS_STR: case ARM_INS_STRT: case ARM_INS_STREX: case ARM_INS_VSTR:
        m.store = true; m.width = id == ARM_INS_VSTR ? 4 : 4; break;
      case ARM_INS_STRB: case ARM_INS_STRBT: case ARM_INS_STREXB: m.store = true; m.width = 1; break;
      case ARM_INS_STRH: case ARM_INS_STRHT: case ARM_INS_STREXH: m.store = true; m.width = 2; break;
      case ARM_INS_STRD: case ARM_INS_STREXD: m.store = true; m.width = 8; m.multi = true; break;
      case ARM_INS_LDR: case ARM_INS_LDRT: case ARM_INS_LDREX: case ARM_INS_VLDR: m.load = true; m.width = 4; break;
      case ARM_INS_LDRB: case ARM_INS_LDRBT: case ARM_INS_LDRSB: case ARM_INS_LDRSBT: case ARM_INS_LDREXB: case ARM_INS_TBB:
        m.load = true; m.width = 1; break;
      case ARM_INS_LDRH: case ARM_INS_LDRHT: case ARM_INS_LDRSH: case ARM_INS_LDRSHT: case ARM_INS_LDREXH: case ARM_INS_TBH:
        m.load = true; m.width = 2; break;
      case ARM_INS_LDRD: case ARM_INS_LDREXD: m.load = true; m.width = 8; m.multi = true; break;
      case ARM_INS_STM: case ARM_INS_STMIB: case ARM_INS_STMDA: case ARM_INS_STMDB: case ARM_INS_PUSH:
      case ARM_INS_VSTMIA: case ARM_INS_VSTMDB: case ARM_INS_VPUSH:
        m.store = true; m.multi = true; break;
      case ARM_INS_LDM: case ARM_INS_LDMIB: case ARM_INS_LDMDA: case ARM_INS_LDMDB: case ARM_INS_POP:
      case ARM_INS_VLDMIA: case ARM_INS_VLDMDB: case ARM_INS_VPOP:
        m.load = true; m.multi = true; break;
      default: is_mem = false; break;
    }
    if (id == ARM_INS_VSTR || id == ARM_INS_VLDR) {
      for (int k = 0; k < d.op_count; ++k)
        if (d.operands[k].type == ARM_OP_REG && d.operands[k].reg >= ARM_REG_D0 && d.operands[k].reg <= ARM_REG_D31) m.width = 8;
    }
    if (m.store) b.flags |= kHasStore;
    switch (id) {
      case ARM_INS_CPS: case ARM_INS_MSR: b.flags |= kCheckAfter | kNotIdle; break;
      case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_WFI: case ARM_INS_WFE: case ARM_INS_SEV: case ARM_INS_UDF:
      case ARM_INS_VMSR: case ARM_INS_VMRS:
        b.flags |= kNotIdle; break;
      default: break;
    }
    for (int k = 0; k < d.op_count; ++k) {
      const cs_arm_op& op = d.operands[k];
      if (op.type == ARM_OP_REG && ((op.reg >= ARM_REG_S0 && op.reg <= ARM_REG_S31) || (op.reg >= ARM_REG_D0 && op.reg <= ARM_REG_D31)))
        b.flags |= kNotIdle;  // the fixed-point test compares core registers only
    }
    if (!is_mem) continue;
    bool is_block_transfer = m.multi && id != ARM_INS_STRD && id != ARM_INS_STREXD && id != ARM_INS_LDRD && id != ARM_INS_LDREXD;
    if (is_block_transfer) {
      bool implicit_sp = id == ARM_INS_PUSH || id == ARM_INS_POP || id == ARM_INS_VPUSH || id == ARM_INS_VPOP;
      m.decrement = id == ARM_INS_STMDB || id == ARM_INS_LDMDB || id == ARM_INS_PUSH || id == ARM_INS_VPUSH ||
                    id == ARM_INS_VSTMDB || id == ARM_INS_VLDMDB || id == ARM_INS_STMDA || id == ARM_INS_LDMDA;
      int first = implicit_sp ? 0 : 1;
      m.base = implicit_sp ? UC_ARM_REG_SP : (d.op_count > 0 ? uc_reg_of(d.operands[0].reg) : -1);
      std::uint32_t bytes = 0;
      for (int k = first; k < d.op_count; ++k) {
        unsigned rg = d.operands[k].reg;
        bytes += (rg >= ARM_REG_D0 && rg <= ARM_REG_D31) ? 8 : 4;
      }
      m.width = bytes;
    } else {
      for (int k = 0; k < d.op_count; ++k) {
        const cs_arm_op& op = d.operands[k];
        if (op.type != ARM_OP_MEM) continue;
        m.pc_base = op.mem.base == ARM_REG_PC;
        m.base = uc_reg_of(op.mem.base);
        m.index = op.mem.index != ARM_REG_INVALID ? uc_reg_of(op.mem.index) : -1;
        m.disp = op.mem.disp;
        m.subtract = op.subtracted || op.mem.scale < 0;
        m.shift = op.shift.type == ARM_SFT_LSL ? op.shift.value : static_cast<unsigned>(op.mem.lshift);
        if (id == ARM_INS_TBH) m.shift = 1;
        break;
      }
    }
    b.mems.push_back(m);
  }
  b.ninsn = static_cast<std::uint32_t>(b.offsets.size());
  if (!pc_hooks.empty()) {
    auto it = pc_hooks.lower_bound(addr);
    if (it != pc_hooks.end() && it->first < addr + size) b.flags |= kHasPcHook | kNotIdle;
  }
}

int Cpu::Impl::index_of(std::uint32_t pc) const {
  if (cur == nullptr || pc < cur->addr || pc >= cur->addr + cur->size) return -1;
  std::uint32_t off = pc - cur->addr;
  auto it = std::lower_bound(cur->offsets.begin(), cur->offsets.end(), off);
  if (it == cur->offsets.end()) return -1;
  return static_cast<int>(it - cur->offsets.begin());
}

int Cpu::Impl::locate(std::uint32_t addr, bool write) {
  if (cur == nullptr) return 0;
  int found = -1, fallback = -1;
  for (const MemOp& m : cur->mems) {
    int i = m.insn;
    if (i < last_mem || (i == last_mem && !m.multi)) continue;
    if (!(write ? m.store : m.load)) continue;
    if (fallback < 0) fallback = i;
    if (m.base < 0) continue;
    std::uint32_t base = m.pc_base ? ((m.insn_addr + 4) & ~3u) : r(m.base);
    std::uint32_t lo;
    if (m.multi && m.index < 0 && m.disp == 0 && m.decrement) {
      lo = base - m.width;
    } else {
      std::uint32_t off = static_cast<std::uint32_t>(m.disp);
      if (m.index >= 0) {
        std::uint32_t iv = r(m.index) << m.shift;
        off += m.subtract ? (0u - iv) : iv;
      }
      lo = base + off;
    }
    if (addr - lo < m.width) {
      found = i;
      break;
    }
  }
  if (found < 0) found = fallback >= 0 ? fallback : std::max(last_mem, 0);
  last_mem = found;
  access_cycles = cur_start + static_cast<std::uint64_t>(found) * cur_cpi;
  access_insns = insns + static_cast<std::uint64_t>(found);
  return found;
}

// --- the block hook ---------------------------------------------------------------------------

inline void Cpu::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
  cyc += pend_cycles;
  insns += pend_insns;
  BlockInfo& b = cache_base[(addr >> 1) & kCacheMask];
  if (b.addr != addr || b.size != size) analyse(b, addr, size);
  cur = &b;
  cur_start = cyc;
  last_mem = -1;
  cur_cpi = in_flash(addr) ? flash_cpi : 1;
  pend_cycles = static_cast<std::uint64_t>(b.ninsn) * cur_cpi;
  pend_insns = b.ninsn;
  attention |= (prev_flags & kCheckAfter) != 0;
  prev_flags = b.flags;
  if (b.flags & (kHasStore | kNotIdle)) {
    head = 0;
  } else {
    idle_step(b);
  }
  if (cyc >= stop_cycles || attention) block_slow(b);
}

inline void Cpu::Impl::idle_step(BlockInfo& b) {
  if (b.addr != head) {
    if (head != 0 && ++loop_blocks <= kMaxLoopBlocks) return;
    idle_restart(b);
    return;
  }
  // Came round to the loop head: one whole iteration lies between head_cycles and now.
  if (skip > 0 && !volatile_read) {
    --skip;
    head_cycles = cyc;
    head_insns = insns;
    loop_blocks = 0;
    iter_mmio_valid = false;
    return;
  }
  idle_check(b);
}

void Cpu::Impl::idle_restart(BlockInfo& b) {
  if (head != b.addr) {
    skip = 0;
    backoff = 0;
  }
  head = b.addr;
  loop_blocks = 0;
  head_cycles = cyc;
  head_insns = insns;
  snap_valid = false;
  volatile_read = false;
  iter_mmio_valid = false;
  is_idle = false;
}

void Cpu::Impl::idle_check(BlockInfo& b) {
  std::uint64_t period = cyc - head_cycles;
  std::uint64_t period_insns = insns - head_insns;
  head_cycles = cyc;
  head_insns = insns;
  loop_blocks = 0;
  std::optional<std::uint32_t> polled;
  if (iter_mmio_valid) polled = iter_mmio_read;
  iter_mmio_valid = false;
  if (volatile_read) {
    volatile_read = false;
    snap_valid = false;
    is_idle = false;
    return;
  }
  std::uint32_t now_regs[kNumSnapshot];
  void* ptrs[kNumSnapshot];
  for (int i = 0; i < kNumSnapshot; ++i) ptrs[i] = &now_regs[i];
  uc_reg_read_batch(uc, const_cast<int*>(kSnapshotRegs), ptrs, kNumSnapshot);
  if (!snap_valid || std::memcmp(now_regs, snap, sizeof snap) != 0) {
    bool was_valid = snap_valid;
    std::memcpy(snap, now_regs, sizeof snap);
    snap_valid = true;
    is_idle = false;
    if (was_valid) {
      // A loop that makes progress (a delay count): look again less often.
      backoff = std::min(kMaxBackoff, backoff ? backoff * 2 : 1u);
      skip = backoff;
      snap_valid = false;
    }
    return;
  }
  // Fixed point: this iteration will repeat unchanged until an event changes what it reads.
  is_idle = true;
  idle_poll = polled;
  unsigned ipsr = now_regs[15] & 0x1FFu;
  if (ipsr != 0 && !polled && !halted) {
    std::uint32_t pc = b.addr;
    halted = handler_name(pc, ipsr);
    diag.report(time_at(cyc), Severity::Fault, "CPU", "stuck-in-handler",
                "processor loops in " + *halted + " at PC " + hex32(pc) + " with no further progress");
  }
  if (!opt.fast_forward || period == 0 || cyc >= stop_cycles) {
    // Running every iteration anyway: confirm the fixed point only now and then.
    skip = 64;
    return;
  }
  std::uint64_t m = (stop_cycles - cyc) / period;
  if (m == 0) return;
  std::uint64_t skipped = m * period;
  Picos t0 = time_at(cyc);
  cyc += skipped;
  insns += m * period_insns;
  head_cycles = cyc;
  head_insns = insns;
  cur_start = cyc;
  ++st.fast_forwards;
  st.fast_forwarded += time_at(cyc) - t0;
}

void Cpu::Impl::block_slow(BlockInfo& b) {
  if (attention) {
    attention = false;
    compute_stop();
  }
  bool stop_now = cyc >= stop_cycles || stop_req || want_exception();
  if (!stop_now) return;
  uc_emu_stop(uc);
  stopped_in_block_hook = true;
  block_stop_pc = b.addr;
  pend_cycles = 0;
  pend_insns = 0;
}

void Cpu::Impl::compute_stop() {
  Picos target = std::min(sched.next_time(), run_end);
  if (target == kNever) {
    stop_cycles = ~std::uint64_t{0};
    return;
  }
  std::uint64_t c = clock.cycles_at(target);
  if (clock.time_of(c) < target) ++c;
  stop_cycles = c;
}

// --- memory-mapped I/O and faults -------------------------------------------------------------

std::uint64_t Cpu::Impl::mmio_read(std::uint32_t addr, unsigned size) {
  int idx = locate(addr, false);
  std::uint32_t pc = insn_pc(idx);
  in_access = true;
  std::uint32_t v = 0;
  bool ok = bus.read(addr, size, time_at(access_cycles), pc, v);
  in_access = false;
  attention = true;
  iter_mmio_read = addr;
  iter_mmio_valid = true;
  if (!ok) {
    unmodelled(addr, size, false, 0, idx);
    return 0;
  }
  return v;
}

void Cpu::Impl::mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
  int idx = locate(addr, true);
  std::uint32_t pc = insn_pc(idx);
  in_access = true;
  bool ok = bus.write(addr, static_cast<std::uint32_t>(value), size, time_at(access_cycles), pc);
  in_access = false;
  attention = true;
  if (!ok) unmodelled(addr, size, true, static_cast<std::uint32_t>(value), idx);
}

void Cpu::Impl::unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t, int idx) {
  std::uint32_t pc = insn_pc(idx);
  if (opt.lenient) {
    if (lenient_warned.insert(addr).second) {
      diag.report(time_at(access_cycles), Severity::Warning, "CPU", "unmapped-access",
                  std::string(write ? "write to " : "read of ") + hex32(addr) + " at PC " + hex32(pc) + " (" +
                      describe(pc) + "): nothing is mapped there; " + (write ? "ignored" : "read as 0"));
    }
    return;
  }
  if (fault.kind != FaultKind::None) return;
  fault = PendingFault{FaultKind::DataBus, addr, pc, write, size, idx, 0};
  // Unicorn leaves the instruction at once after this access; PC is set from `fault` afterwards.
  uc_emu_stop(uc);
}

bool Cpu::Impl::on_unmapped(uc_mem_type type, std::uint32_t addr, int size) {
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    if (fault.kind == FaultKind::None) fault = PendingFault{FaultKind::FetchBus, addr, addr, false, 2, -1, 0};
    return false;
  }
  bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  if (type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT) {
    int idx = locate(addr, write);
    if (fault.kind == FaultKind::None)
      fault = PendingFault{FaultKind::FlashWrite, addr, insn_pc(idx), write, static_cast<unsigned>(size), idx, 0};
    return false;
  }
  if (opt.lenient) {
    // Map the page as I/O with nothing behind it, and let the access retry through mmio_read.
    map_mmio_page(addr & ~(kPage - 1));
    return true;
  }
  int idx = locate(addr, write);
  if (fault.kind == FaultKind::None)
    fault = PendingFault{FaultKind::DataBus, addr, insn_pc(idx), write, static_cast<unsigned>(size), idx, 0};
  return false;
}

void Cpu::Impl::on_intr(std::uint32_t intno) {
  std::uint32_t pc = r(UC_ARM_REG_PC);
  switch (intno) {
    case kExcpExceptionExit:
      exception_return(pc | 1u);
      return;
    case kExcpSwi:
      nvic.set_pending(exc::kSvCall);
      svc_stop = true;
      uc_emu_stop(uc);
      return;
    case kExcpBkpt:
      fault = PendingFault{FaultKind::Breakpoint, 0, pc, false, 0, index_of(pc), intno};
      break;
    case kExcpUdef:
      fault = PendingFault{FaultKind::Undefined, 0, pc, false, 0, index_of(pc), intno};
      break;
    case kExcpInvstate:
      fault = PendingFault{FaultKind::InvalidState, 0, pc, false, 0, index_of(pc), intno};
      break;
    case kExcpNocp:
      fault = PendingFault{FaultKind::NoCoprocessor, 0, pc, false, 0, index_of(pc), intno};
      break;
    default:
      fault = PendingFault{FaultKind::Other, 0, pc, false, 0, index_of(pc), intno};
      break;
  }
  uc_emu_stop(uc);
}

void Cpu::Impl::on_code(std::uint32_t addr) {
  if (skip_hook_once && *skip_hook_once == addr) {
    skip_hook_once.reset();
    return;
  }
  auto it = pc_hooks.find(addr);
  if (it == pc_hooks.end()) return;
  int idx = index_of(addr);
  access_cycles = cur_start + static_cast<std::uint64_t>(std::max(idx, 0)) * cur_cpi;
  access_insns = insns + static_cast<std::uint64_t>(std::max(idx, 0));
  in_access = true;
  for (auto& cb : it->second) cb();
  in_access = false;
  if (stop_req || want_exception()) {
    // Unicorn runs an IT block as one unit: a stop requested inside it takes effect only at a later
    // check, after the block's remaining instructions. Stop at the next block boundary instead.
    if (cur != nullptr && idx >= 0 && std::binary_search(cur->in_it.begin(), cur->in_it.end(), static_cast<std::uint16_t>(idx))) {
      attention = true;
      return;
    }
    uc_emu_stop(uc);
    stopped_in_code_hook = true;
    code_stop_pc = addr;
    skip_hook_once = addr;
  }
}

// --- exceptions -------------------------------------------------------------------------------

int Cpu::Impl::exec_priority() const {
  return nvic.execution_priority(r(UC_ARM_REG_PRIMASK) & 1u, r(UC_ARM_REG_FAULTMASK) & 1u,
                                 static_cast<std::uint8_t>(r(UC_ARM_REG_BASEPRI)));
}

void Cpu::Impl::take_exceptions() {
  for (int guard = 0; guard < 8 && !locked; ++guard) {
    unsigned e = nvic.preempting(exec_priority());
    if (e == 0) return;
    enter(e);
  }
}

static bool in_ram(std::uint32_t a, std::uint32_t n) {
  return (a >= kSramBase && a - kSramBase <= kSramSize - n) || (a >= kCcmBase && a - kCcmBase <= kCcmSize - n);
}

void Cpu::Impl::enter(unsigned e) {
  std::uint32_t vtor = scb.vtor();
  std::uint32_t vector = 0;
  if (uc_mem_read(uc, vtor + 4 * e, &vector, 4) != UC_ERR_OK) {
    if (e == exc::kHardFault) return lockup("HardFault vector at " + hex32(vtor + 12) + " cannot be read");
    scb.record_hfsr(scb::kHfsrVecttbl);
    nvic.set_pending(e, false);
    nvic.set_pending(exc::kHardFault);
    diag.report(time_at(cyc), Severity::Fault, "CPU", "vector-read",
                "vector of " + exception_name(e) + " at " + hex32(vtor + 4 * e) + " cannot be read; HardFault");
    return;
  }
  unsigned ipsr = r(UC_ARM_REG_IPSR) & 0x1FFu;
  std::uint32_t control = r(UC_ARM_REG_CONTROL);
  bool handler = ipsr != 0;
  bool use_psp = !handler && (control & kControlSpsel);
  bool fp = (control & kControlFpca) != 0;
  std::uint32_t sp = use_psp ? r(UC_ARM_REG_PSP) : r(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  bool force_align = scb.stkalign();
  bool realigned = force_align && (sp & 4u);
  std::uint32_t frame = (sp - framesize) & (force_align ? ~7u : ~3u);
  if (!in_ram(frame, framesize)) {
    return lockup("stack frame for " + exception_name(e) + " at " + hex32(frame) + " (SP " + hex32(sp) +
                  ") lies outside RAM");
  }
  std::uint32_t ret = r(UC_ARM_REG_PC);
  std::uint32_t xpsr = r(UC_ARM_REG_XPSR);
  std::uint32_t words[26] = {r(UC_ARM_REG_R0), r(UC_ARM_REG_R1), r(UC_ARM_REG_R2), r(UC_ARM_REG_R3),
                             r(UC_ARM_REG_R12), r(UC_ARM_REG_LR), ret & ~1u,
                             (xpsr & ~kXpsrAlign) | (realigned ? kXpsrAlign : 0u) | kXpsrThumb};
  if (fp) {
    for (int i = 0; i < 16; ++i) words[8 + i] = r(UC_ARM_REG_S0 + i);
    words[24] = r(UC_ARM_REG_FPSCR);
    words[25] = 0;
  }
  uc_mem_write(uc, frame, words, framesize);

  std::uint32_t exc_return = handler ? kExcReturnHandler : (use_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  if (fp) exc_return &= ~kExcReturnNoFp;
  // CONTROL first, while still in thread mode, so that Unicorn swaps the banked stack pointers;
  // then IPSR, which makes the core a handler on the main stack.
  w(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  if (use_psp) w(UC_ARM_REG_PSP, frame);
  else w(UC_ARM_REG_MSP, frame);
  w(UC_ARM_REG_IPSR, e);
  w(UC_ARM_REG_XPSR, ((xpsr & ~kXpsrItMask & ~0x1FFu) | kXpsrThumb) | e);
  w(UC_ARM_REG_LR, exc_return);
  w(UC_ARM_REG_PC, vector | 1u);
  nvic.activate(e);
  std::uint64_t at = cyc;
  cyc += kEntryCycles;
  ++st.exceptions;
  sleeping = false;
  reset_idle();
  notify_exception(e, true, at, insns, ret & ~1u);
  if ((vector & 1u) == 0) {
    PendingFault f{FaultKind::InvalidState, 0, vector, false, 0, -1, 0};
    raise_fault(f);
  }
}

void Cpu::Impl::exception_return(std::uint32_t exc_return) {
  unsigned e = r(UC_ARM_REG_IPSR) & 0x1FFu;
  bool to_thread = exc_return & 8u;
  bool psp = exc_return & 4u;
  bool fp = !(exc_return & kExcReturnNoFp);
  std::uint32_t frame = psp ? r(UC_ARM_REG_PSP) : r(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  std::uint32_t words[26] = {};
  if (!in_ram(frame, framesize) || uc_mem_read(uc, frame, words, framesize) != UC_ERR_OK) {
    lockup("exception return frame at " + hex32(frame) + " lies outside RAM");
    uc_emu_stop(uc);
    return;
  }
  // The return starts when the block ending in the returning branch has run.
  std::uint64_t at = cyc + pend_cycles, at_insns = insns + pend_insns;
  nvic.deactivate(e);
  std::uint32_t xpsr = words[7];
  std::uint32_t sp = frame + framesize + ((xpsr & kXpsrAlign) ? 4u : 0u);
  unsigned to_ipsr = to_thread ? 0u : (xpsr & 0x1FFu);
  // IPSR first when going back to thread mode, then CONTROL, so the banked SPs swap in thread mode.
  w(UC_ARM_REG_IPSR, to_ipsr);
  std::uint32_t control = r(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  if (to_thread && psp) control |= kControlSpsel;
  if (fp) control |= kControlFpca;
  w(UC_ARM_REG_CONTROL, control);
  if (psp) w(UC_ARM_REG_PSP, sp);
  else w(UC_ARM_REG_MSP, sp);
  w(UC_ARM_REG_R0, words[0]);
  w(UC_ARM_REG_R1, words[1]);
  w(UC_ARM_REG_R2, words[2]);
  w(UC_ARM_REG_R3, words[3]);
  w(UC_ARM_REG_R12, words[4]);
  w(UC_ARM_REG_LR, words[5]);
  if (fp) {
    for (int i = 0; i < 16; ++i) w(UC_ARM_REG_S0 + i, words[8 + i]);
    w(UC_ARM_REG_FPSCR, words[24]);
  }
  w(UC_ARM_REG_XPSR, (xpsr & ~kXpsrAlign & ~0x1FFu) | kXpsrThumb | to_ipsr);
  w(UC_ARM_REG_PC, words[6] | 1u);
  cyc += kReturnCycles;
  attention = true;
  reset_idle();
  notify_exception(e, false, at, at_insns, words[6] & ~1u);
}

void Cpu::Impl::lockup(const std::string& why) {
  if (locked) return;
  locked = true;
  diag.report(time_at(cyc), Severity::Fault, "CPU", "lockup", "processor locked up: " + why);
}

void Cpu::Impl::raise_fault(const PendingFault& f) {
  std::string what;
  unsigned target = exc::kHardFault;
  std::uint32_t enable_bit = 0;
  std::string code;
  switch (f.kind) {
    case FaultKind::DataBus:
      scb.record_cfsr(scb::kCfsrPreciserr | scb::kCfsrBfarvalid);
      scb.record_bfar(f.address);
      what = std::string("bus fault: ") + (f.write ? "write to " : "read of ") + hex32(f.address) +
             " (nothing is mapped there)";
      target = exc::kBusFault;
      enable_bit = scb::kShcsrBusFaultEna;
      code = "bus-fault";
      break;
    case FaultKind::FlashWrite:
      scb.record_cfsr(scb::kCfsrPreciserr | scb::kCfsrBfarvalid);
      scb.record_bfar(f.address);
      what = std::string("bus fault: ") + (f.write ? "write to " : "read of ") + hex32(f.address) +
             " (flash cannot be written by a store)";
      target = exc::kBusFault;
      enable_bit = scb::kShcsrBusFaultEna;
      code = "bus-fault";
      break;
    case FaultKind::FetchBus:
      scb.record_cfsr(scb::kCfsrIbuserr);
      what = "bus fault: instruction fetch from " + hex32(f.address) + " (no executable memory there)";
      target = exc::kBusFault;
      enable_bit = scb::kShcsrBusFaultEna;
      code = "bus-fault";
      break;
    case FaultKind::Undefined:
      scb.record_cfsr(scb::kCfsrUndefinstr);
      what = "usage fault: undefined instruction";
      target = exc::kUsageFault;
      enable_bit = scb::kShcsrUsgFaultEna;
      code = "usage-fault";
      break;
    case FaultKind::InvalidState:
      scb.record_cfsr(scb::kCfsrInvstate);
      what = "usage fault: branch to ARM state (Thumb bit clear) at " + hex32(f.address);
      target = exc::kUsageFault;
      enable_bit = scb::kShcsrUsgFaultEna;
      code = "usage-fault";
      break;
    case FaultKind::NoCoprocessor:
      scb.record_cfsr(scb::kCfsrNocp);
      what = "usage fault: coprocessor access";
      target = exc::kUsageFault;
      enable_bit = scb::kShcsrUsgFaultEna;
      code = "usage-fault";
      break;
    case FaultKind::Breakpoint:
      scb.record_hfsr(scb::kHfsrDebugevt);
      what = "breakpoint instruction with no debugger";
      code = "hardfault";
      break;
    default:
      what = "processor exception " + std::to_string(f.detail) + " not modelled";
      code = "hardfault";
      break;
  }
  int ep = exec_priority();
  bool escalate = target == exc::kHardFault || !(scb.shcsr() & enable_bit) || nvic.group_priority(target) >= ep;
  if (escalate) {
    if (target != exc::kHardFault) scb.record_hfsr(scb::kHfsrForced);
    target = exc::kHardFault;
  }
  std::uint32_t pc = f.kind == FaultKind::FetchBus || f.kind == FaultKind::InvalidState ? f.pc : f.pc;
  std::string msg = what + " at PC " + hex32(pc) + " (" + describe(pc) + ")";
  if (escalate && ep <= -1) {
    diag.report(time_at(cyc), Severity::Fault, "CPU", code, msg);
    lockup(exception_name(r(UC_ARM_REG_IPSR) & 0x1FFu) + " faulted again");
    return;
  }
  msg += escalate && code != "hardfault" ? "; escalated to HardFault" : "; " + exception_name(target);
  diag.report(time_at(cyc), Severity::Fault, "CPU", code, msg);
  nvic.set_pending(target);
}

std::string Cpu::Impl::handler_name(std::uint32_t pc, unsigned ipsr) const {
  std::string exc_name = exception_name(ipsr);
  const ElfSymbol* s = image ? image->symbol_at(pc) : nullptr;
  if (s == nullptr) return exc_name + " handler at " + hex32(pc);
  std::string key = exc_name;
  if (s->name.rfind(key, 0) == 0) return s->name;
  return s->name + " (" + exc_name + ")";
}

// --- the run loop -----------------------------------------------------------------------------

void Cpu::Impl::run_until(Picos end) {
  if (running) throw std::logic_error("cpu: run_until called from inside a run");
  if (clock.frequency() == 0) throw std::logic_error("cpu: HCLK is 0, the core cannot run");
  auto wall0 = std::chrono::steady_clock::now();
  sync_bus_pages();
  running = true;
  stop_req = false;
  run_end = end;
  while (!stop_req) {
    Picos t = time_at(cyc);
    sched.run_due(t);
    if (t >= end) break;
    take_exceptions();
    attention = false;
    compute_stop();
    if (cyc >= stop_cycles) continue;
    if (locked) {
      Picos t0 = time_at(cyc);
      cyc = stop_cycles;
      st.fast_forwarded += time_at(cyc) - t0;
      continue;
    }
    if (sleeping) {
      // WFI/WFE: wake on any exception that would pre-empt with PRIMASK clear.
      int ep = nvic.execution_priority(false, r(UC_ARM_REG_FAULTMASK) & 1u, static_cast<std::uint8_t>(r(UC_ARM_REG_BASEPRI)));
      if (nvic.preempting(ep) != 0) {
        sleeping = false;
      } else {
        Picos t0 = time_at(cyc);
        cyc = stop_cycles;
        st.fast_forwarded += time_at(cyc) - t0;
        continue;
      }
    }
    stopped_in_block_hook = stopped_in_code_hook = svc_stop = false;
    fault = PendingFault{};
    cur = nullptr;
    pend_cycles = 0;
    pend_insns = 0;
    prev_flags = 0;
    std::uint32_t start_pc = r(UC_ARM_REG_PC);
    uc_err err = uc_emu_start(uc, start_pc | 1u, kUntil, 0, 0);
    // A block left from its hook has not run. Unicorn puts PC back to its start only while no
    // UC_HOOK_CODE exists anywhere: with one it relies on the PC sync that it emits before each
    // hooked instruction, so PC keeps whatever was synced last (an earlier block, a hooked
    // instruction elsewhere), and resuming or stacking it would re-run or skip code. The hooks
    // know exactly where the core stopped.
    if (stopped_in_block_hook) w(UC_ARM_REG_PC, block_stop_pc | 1u);
    else if (stopped_in_code_hook) w(UC_ARM_REG_PC, code_stop_pc | 1u);

    // Account for the part of the last block that ran.
    if (stopped_in_code_hook) {
      int idx = index_of(code_stop_pc);
      if (idx >= 0) {
        pend_cycles = static_cast<std::uint64_t>(idx) * cur_cpi;
        pend_insns = static_cast<std::uint32_t>(idx);
      }
    } else if (fault.kind != FaultKind::None && fault.insn >= 0) {
      pend_cycles = static_cast<std::uint64_t>(fault.insn) * cur_cpi;
      pend_insns = static_cast<std::uint32_t>(fault.insn);
    } else if (err == UC_ERR_INSN_INVALID && fault.kind == FaultKind::None) {
      std::uint32_t pc = r(UC_ARM_REG_PC);
      int idx = index_of(pc);
      if (idx >= 0) {
        pend_cycles = static_cast<std::uint64_t>(idx) * cur_cpi;
        pend_insns = static_cast<std::uint32_t>(idx);
      }
      fault = PendingFault{FaultKind::Undefined, 0, pc, false, 0, idx, 0};
    }
    cyc += pend_cycles;
    insns += pend_insns;
    pend_cycles = 0;
    pend_insns = 0;
    cur = nullptr;

    if (fault.kind != FaultKind::None) {
      w(UC_ARM_REG_PC, fault.pc | 1u);
      raise_fault(fault);
      fault = PendingFault{};
      reset_idle();
      continue;
    }
    if (err != UC_ERR_OK) {
      std::uint32_t pc = r(UC_ARM_REG_PC);
      diag.report(time_at(cyc), Severity::Fault, "CPU", "emulator",
                  std::string("emulation stopped at PC ") + hex32(pc) + " (" + describe(pc) + "): " + uc_strerror(err));
      lockup("emulator error");
      continue;
    }
    if (!stopped_in_block_hook && !stopped_in_code_hook && !svc_stop && !stop_req) {
      // Unicorn leaves on its own only after WFI or WFE (the core halts until an event).
      std::uint32_t pc = r(UC_ARM_REG_PC);
      std::uint16_t hw = 0;
      uc_mem_read(uc, pc - 2, &hw, 2);
      if (hw == 0xBF30 || hw == 0xBF20) sleeping = true;
    }
  }
  running = false;
  st.instructions = insns;
  st.cycles = cyc;
  st.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
}

void Cpu::Impl::reset() {
  for (int i = 0; i <= 12; ++i) w(UC_ARM_REG_R0 + i, 0);
  w(UC_ARM_REG_IPSR, 0);
  w(UC_ARM_REG_CONTROL, 0);
  w(UC_ARM_REG_PRIMASK, 0);
  w(UC_ARM_REG_FAULTMASK, 0);
  w(UC_ARM_REG_BASEPRI, 0);
  nvic.reset();
  scb.reset();
  systick.reset(time_at(cyc));
  std::uint32_t sp = 0, pc = 0;
  uc_mem_read(uc, 0, &sp, 4);  // boot from main flash: flash is aliased at 0, VTOR = 0
  uc_mem_read(uc, 4, &pc, 4);
  w(UC_ARM_REG_MSP, sp & ~3u);
  w(UC_ARM_REG_PSP, 0);
  w(UC_ARM_REG_LR, 0xFFFFFFFFu);
  w(UC_ARM_REG_XPSR, kXpsrThumb);
  w(UC_ARM_REG_PC, pc | 1u);
  locked = sleeping = false;
  fault = PendingFault{};
  halted.reset();
  idle_poll.reset();
  reset_idle();
  skip_hook_once.reset();
  attention = true;
  if ((pc & 1u) == 0) {
    diag.report(time_at(cyc), Severity::Fault, "CPU", "reset-vector",
                "reset vector " + hex32(pc) + " has the Thumb bit clear; the core would fault at once");
  }
}

// --- public API -------------------------------------------------------------------------------

Cpu::Cpu(Bus& bus, Scheduler& sched, ClockSignal& hclk, Diagnostics& diag, CpuOptions options)
    : p_(std::make_unique<Impl>(bus, sched, hclk, diag, options)) {}
Cpu::~Cpu() = default;

void Cpu::load(const ElfImage& image) {
  // The memory behind [addr, addr + n), if one memory holds all of it.
  auto memory = [&](std::uint32_t addr, std::size_t n, bool ram_only) -> std::uint8_t* {
    std::vector<std::uint8_t>* mem = nullptr;
    std::uint32_t base = 0;
    if (!ram_only && addr - kFlashBase < kFlashSize) mem = &p_->flash, base = kFlashBase;
    else if (addr - kSramBase < kSramSize) mem = &p_->sram, base = kSramBase;
    else if (addr - kCcmBase < kCcmSize) mem = &p_->ccm, base = kCcmBase;
    if (mem == nullptr || n > mem->size() - (addr - base)) return nullptr;
    return mem->data() + (addr - base);
  };
  auto forget_code = [&](std::uint32_t addr, std::size_t n) {
    uc_ctl_remove_cache(p_->uc, addr, addr + static_cast<std::uint32_t>(n));
    uc_ctl_remove_cache(p_->uc, addr - kFlashBase, addr - kFlashBase + static_cast<std::uint32_t>(n));
  };
  for (const ElfSegment& s : image.segments()) {
    // File bytes at the load address, as a programmer writes them; the zero-filled rest at the
    // run-time address, and only in RAM (elf.hpp).
    std::uint8_t* dst = memory(s.load_address, s.data.size(), false);
    if (dst == nullptr)
      throw ElfError(image.name() + ": segment at " + hex32(s.load_address) + " lies outside flash, SRAM and CCM RAM");
    std::memcpy(dst, s.data.data(), s.data.size());
    forget_code(s.load_address, s.data.size());
    std::size_t fill = s.mem_size - s.data.size();
    if (fill == 0) continue;
    std::uint32_t tail = s.virtual_address + static_cast<std::uint32_t>(s.data.size());
    if (std::uint8_t* z = memory(tail, fill, true)) {
      std::memset(z, 0, fill);
      forget_code(tail, fill);
    }
  }
  p_->image = image;
  for (BlockInfo& b : p_->cache) b.addr = 0xFFFFFFFFu;
  reset();
}

void Cpu::reset() { p_->reset(); }
IrqSink& Cpu::irq_sink() { return p_->nvic; }
Nvic& Cpu::nvic() { return p_->nvic; }
Scb& Cpu::scb() { return p_->scb; }
SysTick& Cpu::systick() { return p_->systick; }
void Cpu::pend_nmi() { p_->nvic.set_pending(exc::kNmi); }
void Cpu::pend_irq(unsigned irq) {
  if (irq >= kNumIrqs) throw std::out_of_range("cpu: IRQ " + std::to_string(irq) + " does not exist (0..81)");
  p_->nvic.set_pending(exc::kIrq0 + irq);
}

void Cpu::set_flash_config(unsigned latency, bool prefetch, bool icache) {
  p_->flash_wait_cpi = (prefetch || icache) ? 1u : 1u + latency;
  p_->flash_cpi = p_->flash_wait_cpi + p_->extra_fetch;
}

void Cpu::set_extra_fetch_cycles(unsigned n) {
  p_->extra_fetch = n;
  p_->flash_cpi = p_->flash_wait_cpi + n;
}

void Cpu::run_until(Picos end) { p_->run_until(end); }
void Cpu::run_for(Picos d) { p_->run_until(now() + d); }
void Cpu::stop() {
  p_->stop_req = true;
  p_->attention = true;
}
bool Cpu::stop_requested() const { return p_->stop_req; }
Picos Cpu::now() const { return p_->now(); }
std::uint64_t Cpu::cycles() const { return p_->in_access ? p_->access_cycles : p_->cyc; }

void Cpu::on_pc(std::uint32_t addr, std::function<void()> cb) {
  addr &= ~1u;
  bool first = p_->pc_hooks.find(addr) == p_->pc_hooks.end();
  p_->pc_hooks[addr].push_back(std::move(cb));
  if (!first) return;
  uc_hook hk;
  uc_hook_add(p_->uc, &hk, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), p_.get(), addr, addr);
  p_->hooks.push_back(hk);
  // Blocks already translated do not carry the new hook.
  uc_ctl_remove_cache(p_->uc, addr, addr + 4);
  for (BlockInfo& b : p_->cache) b.addr = 0xFFFFFFFFu;
}

void Cpu::on_exception(std::function<void(const ExceptionEvent&)> cb) { p_->exc_listeners.push_back(std::move(cb)); }

std::uint32_t Cpu::reg(int uc_reg) const { return p_->r(uc_reg); }
void Cpu::set_reg(int uc_reg, std::uint32_t value) { p_->w(uc_reg, value); }
std::uint32_t Cpu::pc() const { return p_->r(UC_ARM_REG_PC) & ~1u; }
unsigned Cpu::ipsr() const { return p_->r(UC_ARM_REG_IPSR) & 0x1FFu; }

std::string Cpu::state() const {
  std::uint32_t pc = this->pc();
  unsigned e = ipsr();
  return "PC " + hex32(pc) + " (" + describe(pc) + "), IPSR " + std::to_string(e) + " (" +
         (e == 0 ? std::string("thread") : exception_name(e)) + "), SP " + hex32(p_->r(UC_ARM_REG_SP)) + ", LR " +
         hex32(p_->r(UC_ARM_REG_LR));
}

bool Cpu::read_memory(std::uint32_t addr, void* out, std::size_t n) const {
  return uc_mem_read(p_->uc, addr, out, n) == UC_ERR_OK;
}
std::uint32_t Cpu::read_word(std::uint32_t addr) const {
  std::uint32_t v = 0;
  return read_memory(addr, &v, 4) ? v : 0;
}
bool Cpu::write_memory(std::uint32_t addr, const void* data, std::size_t n) {
  return uc_mem_write(p_->uc, addr, data, n) == UC_ERR_OK;
}

const CpuStats& Cpu::stats() const {
  p_->st.instructions = p_->in_access ? p_->access_insns : p_->insns;
  p_->st.cycles = cycles();
  return p_->st;
}
const std::optional<std::string>& Cpu::halted_in() const { return p_->halted; }
bool Cpu::idle() const { return p_->is_idle; }
std::optional<std::uint32_t> Cpu::idle_poll_address() const {
  return p_->is_idle ? p_->idle_poll : std::nullopt;
}
bool Cpu::locked_up() const { return p_->locked; }
std::string Cpu::describe(std::uint32_t addr) const { return p_->describe(addr); }
void Cpu::time_dependent_read() { p_->volatile_read = true; }

}  // namespace gcsim
