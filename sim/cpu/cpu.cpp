// The processor: construction, the block hook's slow path, the run loop and the public API. The rest of Cpu::Impl lives
// in the files cpu_impl.hpp lists.
#include "sim/cpu/cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

namespace {
constexpr std::uint64_t kUntil = 0xFFFFFFFFull;  // an odd address: never reached, so the run never ends there
// WFI and WFE, 16-bit encodings: Unicorn leaves the run after them.
constexpr std::uint16_t kThumbWfi = 0xBF30, kThumbWfe = 0xBF20;
}  // namespace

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

// --- construction -----------------------------------------------------------------------------

Cpu::Impl::Impl(Bus& b, Scheduler& s, ClockSignal& h, Diagnostics& d, const CpuMemoryMap& m, CpuOptions o)
    : timing(m.flash, m.flash_alias),
      bus(b),
      sched(s),
      hclk(h),
      diag(d),
      options(o),
      mem(m),
      nvic([this] { attend(); }),
      scb(nvic, [this] { return uc ? (read_reg(UC_ARM_REG_IPSR) & kIpsrMask) : 0u; }),
      systick(s, h, nvic),
      dwt([this] { return in_access ? access_cycles : cycles; }, [this] { loops.note_volatile_read(); }),
      clock(h.frequency()),
      blocks(std::size_t{1} << kBlockCacheBits),
      sram_code_pages((m.sram.size + kSavePage - 1) / kSavePage) {
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK)
    throw std::runtime_error("cpu: cannot open the Unicorn ARM engine");
  // Unicorn 2.0.1 turns the requested page size into floor(log2(size)) + 1 page bits, so 512
  // yields the 1 KiB pages wanted; checked below.
  uc_ctl_set_page_size(uc, 512);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  std::uint32_t page = 0;
  uc_ctl_get_page_size(uc, &page);
  if (page != kPage) throw std::runtime_error("cpu: Unicorn page size is " + std::to_string(page) + ", need 1024");
  timing.set_timing(o.timing);
  timing.set_operand_reader({[](void* self, const int* ids, std::uint32_t* values, int n) {
                               void* out[15];
                               for (int i = 0; i < n; ++i) out[i] = &values[i];
                               uc_reg_read_batch(static_cast<Impl*>(self)->uc, const_cast<int*>(ids), out, n);
                             },
                             [](void* self, std::uint32_t a) {
                               std::uint32_t w = 0;
                               static_cast<Impl*>(self)->mem.read_direct(a, &w, 4);
                               return w;
                             },
                             this});
  blocks_base = blocks.data();
  mem.map_into(uc, *this);

  uc_hook hk;
  uc_hook_add(uc, &hk, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0);
  hooks.push_back(hk);
  uc_hook_add(uc, &hk, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0);
  hooks.push_back(hk);
  uc_hook_add(uc, &hk, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(unmapped_cb), this, 1, 0);
  hooks.push_back(hk);

  bus.map(m.ictr.base, m.ictr.size, scb.ictr_bank());
  bus.map(m.systick.base, m.systick.size, systick.bank());
  bus.map(m.nvic.base, m.nvic.size, nvic.bank());
  bus.map(m.scb.base, m.scb.size, scb.bank());
  bus.map(m.stir.base, m.stir.size, scb.stir_bank());
  bus.map(m.dwt.base, m.dwt.size, dwt.dwt_bank());
  bus.map(m.dcb.base, m.dcb.size, dwt.dcb_bank());
  // A read of a register whose value moves with time alone rules out the idle jump for this pass.
  bus.set_time_dependent_read([this] { loops.note_volatile_read(); });
  // A new trap setting applies from the next block: a CCR write followed by the ISB the
  // architecture asks for ends the block it is in.
  scb.on_trap_change = [this] {
    exceptions.trap_bits_changed();
    attend();
  };
  scb.on_reset_request = [this] {
    diag.report(now(), Severity::Warning, "CPU", "sysresetreq",
                "AIRCR.SYSRESETREQ written: system reset is not modelled, the core runs on");
  };

  hclk.subscribe([this](MilliHz, MilliHz f, Picos t) {
    clock.set_frequency(f, t);
    attend();
  });
  mem.map_bus_windows(bus);
}

Cpu::Impl::~Impl() {
  if (ckpt_context) uc_context_free(ckpt_context);
  if (uc) uc_close(uc);
}

// --- block analysis ---------------------------------------------------------------------------

void Cpu::Impl::analyse(BlockInfo& b, std::uint32_t addr, std::uint32_t size) {
  scratch.resize(size);
  bool readable = size > 0 && uc_mem_read(uc, addr, scratch.data(), size) == UC_ERR_OK;
  decoder.decode(readable ? scratch.data() : nullptr, addr, size, b);
  exceptions.add_checks(b);
  if (mem.map.sram.holds(addr, size) && size > 0)
    for (std::uint32_t p = (addr - mem.map.sram.base) / kSavePage;
         p <= (addr + size - 1 - mem.map.sram.base) / kSavePage; ++p)
      sram_code_pages[p] = true;
  if (!pc_hooks.empty()) {
    auto it = pc_hooks.lower_bound(addr);
    if (it != pc_hooks.end() && it->first < addr + size) b.flags |= kHasPcHook | kNotIdle;
  }
  // An idle jump must not carry the core past a breakpoint.
  if (debug.has_breakpoint_in(addr, size)) b.flags |= kHasPcHook | kNotIdle;
}

// --- the block hook's slow path -------------------------------------------------------------

bool Cpu::Impl::block_slow(BlockInfo& b, bool rest_of_block) {
  if (attention) {
    attention = false;
    compute_stop();
  }
  // The rest of a block the debugger stopped in runs as the whole block would have: events and
  // exceptions wait for its end, so a stop there changes no time and no result. (A PC callback's
  // stop is different: it stops to take what it pended before its instruction.)
  rest_of_block = rest_of_block && debug.defer_rest;
  // An exception that waits for the end of the rest (pending while a step masked it) is taken at
  // the next block, not at the next event.
  if (rest_of_block && exceptions.want_exception()) attention = true;
  bool stop_now = (!rest_of_block && (cycles >= stop_cycles || exceptions.want_exception())) || stop_req ||
                  exceptions.checks_changed();
  if (instructions + b.ninsn > instruction_limit && debug.limit_inside_block()) stop_now = true;
  if (!stop_now) return false;
  if (rest_of_block) debug.rest_pending = true;  // it runs again from here, still as the rest of its block
  uc_emu_stop(uc);
  stopped_in_block_hook = true;
  block_stop_pc = b.addr;
  return true;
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

// The block Unicorn starts at the instruction where a PC callback stopped the core: the rest of
// the block that was left, costed as it was there.
bool Cpu::Impl::resume(const BlockInfo& b) {
  resume_pc = kNoBlock;
  if (b.addr + b.size != resume_end || resume_before.size() != b.ninsn + 1) return false;
  block_before = resume_before.data();
  block_cycles = resume_before.back();
  taken_extra = resume_taken_extra;
  return true;
}

void Cpu::Impl::forget_blocks() {
  for (BlockInfo& b : blocks) b.addr = kNoBlock;
}

// --- the run loop -----------------------------------------------------------------------------

// The block the core left in ran only up to where it stopped: a PC callback's instruction, a
// faulting instruction, or an instruction Unicorn could not decode.
void Cpu::Impl::account_partial_block(uc_err err) {
  auto ran = [this](int idx) {
    if (idx < 0 || block == nullptr) return;
    std::uint32_t i = std::min(static_cast<std::uint32_t>(idx), block->ninsn);
    block_cycles = block_start_cycles - cycles + block_before[i];
    block_instructions = i;
  };
  PendingFault& fault = exceptions.fault;
  if (stopped_in_code_hook) {
    int idx = index_of(code_stop_pc);
    ran(idx);
    if (idx >= 0 && block != nullptr) {
      // The rest of the block runs when the core resumes, as Unicorn's block from code_stop_pc:
      // it keeps the costs it has here (its first instruction's neighbour, the line it is in).
      std::vector<std::uint32_t> rest;
      for (std::uint32_t i = static_cast<std::uint32_t>(idx); i <= block->ninsn; ++i)
        rest.push_back(block_before[i] - block_before[idx]);
      resume_before.swap(rest);
      resume_pc = code_stop_pc;
      resume_end = block->addr + block->size;
      resume_taken_extra = taken_extra;
    }
  } else if (fault.kind != FaultKind::None && fault.insn >= 0) {
    ran(fault.insn);
  } else if (err == UC_ERR_INSN_INVALID && fault.kind == FaultKind::None) {
    std::uint32_t pc = read_reg(UC_ARM_REG_PC);
    int idx = index_of(pc);
    ran(idx);
    fault = PendingFault{thumb_state() ? FaultKind::Undefined : FaultKind::InvalidState, pc, pc, false, 0, idx, 0};
  }
  cycles += block_cycles;
  instructions += block_instructions;
  block_cycles = 0;
  block_instructions = 0;
  block = nullptr;
  if (!stopped_in_block_hook) {
    // Left inside or at the end of a block: the next one is reached as if by a branch.
    fallthrough = kNoBlock;
    taken_extra = 0;
  }
}

bool Cpu::Impl::prepare_slice(bool mid_block) {
  // Checks changed between runs (a debugger's CCR write, a restored checkpoint): the code is
  // analysed again before it runs, not at the next stop.
  if (exceptions.checks_changed()) exceptions.after_checks_changed();
  if (exceptions.invstate_before_next) {
    // The next instruction would execute in ARM state: the core faults before it runs.
    std::uint32_t detail = *exceptions.invstate_before_next;
    exceptions.invstate_before_next.reset();
    std::uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1u;
    exceptions.raise(PendingFault{FaultKind::InvalidState, pc, pc, false, 0, -1, detail});
  }
  if (!mid_block) exceptions.take_pending();
  attention = false;
  compute_stop();
  if (mid_block && exceptions.want_exception()) attention = true;  // see block_slow
  return !(cycles >= stop_cycles && !mid_block);
}

bool Cpu::Impl::idle_without_instructions() {
  if (!exceptions.locked && sleeping) {
    // WFI/WFE: wake on any exception that would pre-empt with PRIMASK clear.
    int ep = nvic.execution_priority(false, read_reg(UC_ARM_REG_FAULTMASK) & 1u,
                                     static_cast<std::uint8_t>(read_reg(UC_ARM_REG_BASEPRI)));
    if (nvic.preempting(ep) != 0) sleeping = false;
  }
  if (!exceptions.locked && !sleeping) return false;
  Picos t0 = time_at(cycles);
  cycles = stop_cycles;
  stats.fast_forwarded += time_at(cycles) - t0;
  return true;
}

uc_err Cpu::Impl::run_slice() {
  stopped_in_block_hook = stopped_in_code_hook = svc_stop = false;
  exceptions.fault = PendingFault{};
  block = nullptr;
  block_cycles = 0;
  block_instructions = 0;
  prev_flags = 0;
  debug.update_step_hook();
  uc_err err = uc_emu_start(uc, read_reg(UC_ARM_REG_PC) | 1u, kUntil, 0, 0);
  // A block left from its hook has not run. Unicorn puts PC back to its start only while no
  // UC_HOOK_CODE exists anywhere: with one it relies on the PC sync that it emits before each
  // hooked instruction, so PC keeps whatever was synced last (an earlier block, a hooked
  // instruction elsewhere), and resuming or stacking it would re-run or skip code. The hooks
  // know exactly where the core stopped.
  if (stopped_in_block_hook)
    write_reg(UC_ARM_REG_PC, block_stop_pc | 1u);
  else if (stopped_in_code_hook)
    write_reg(UC_ARM_REG_PC, code_stop_pc | 1u);
  return err;
}

void Cpu::Impl::settle_slice(uc_err err) {
  debug.defer_rest = false;
  account_partial_block(err);
  if (exceptions.checks_changed()) exceptions.after_checks_changed();
  if (stopped_in_code_hook || stop_req) debug.limit_reached();
}

bool Cpu::Impl::handle_slice_end(uc_err err) {
  if (exceptions.fault.kind != FaultKind::None) {
    write_reg(UC_ARM_REG_PC, exceptions.fault.pc | 1u);
    exceptions.raise(exceptions.fault);
    exceptions.fault = PendingFault{};
    loops.reset();
    return true;
  }
  if (err != UC_ERR_OK) {
    std::uint32_t pc = read_reg(UC_ARM_REG_PC);
    diag.report(time_at(cycles), Severity::Fault, "CPU", "emulator",
                std::string("emulation stopped at PC ") + hex(pc) + " (" + describe(pc) + "): " + uc_strerror(err));
    exceptions.lockup("emulator error");
    return true;
  }
  if (!stopped_in_block_hook && !stopped_in_code_hook && !svc_stop && !stop_req) {
    // Unicorn leaves on its own only after WFI or WFE (the core halts until an event).
    std::uint32_t pc = read_reg(UC_ARM_REG_PC);
    std::uint16_t hw = 0;
    uc_mem_read(uc, pc - 2, &hw, 2);
    if (hw == kThumbWfi || hw == kThumbWfe) sleeping = true;
  }
  return false;
}

void Cpu::Impl::run_until(Picos end) {
  if (running) throw std::logic_error("cpu: run_until called from inside a run");
  if (clock.frequency() == 0) throw std::logic_error("cpu: HCLK is 0, the core cannot run");
  auto wall0 = std::chrono::steady_clock::now();
  mem.map_bus_windows(bus);
  running = true;
  stop_req = false;
  run_end = end;
  debug.begin_run();
  while (!stop_req) {
    Picos t = time_at(cycles);
    // Stopped inside a block by the debugger: the rest of it runs before the events and
    // exceptions that fall due meanwhile, as without the stop.
    const bool mid_block = debug.rest_pending && resume_pc != kNoBlock && (read_reg(UC_ARM_REG_PC) & ~1u) == resume_pc;
    if (!mid_block) sched.run_due(t);
    if (t >= end) break;
    if (!prepare_slice(mid_block)) continue;
    if (idle_without_instructions()) continue;
    debug.defer_rest = mid_block;
    debug.rest_pending = false;
    uc_err err = run_slice();
    settle_slice(err);
    handle_slice_end(err);
  }
  running = false;
  debug.end_run();
  stats.instructions = instructions;
  stats.cycles = cycles;
  stats.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
}

void Cpu::Impl::reset() {
  timing.reset();
  for (int i = 0; i <= 12; ++i) write_reg(UC_ARM_REG_R0 + i, 0);
  write_reg(UC_ARM_REG_IPSR, 0);
  write_reg(UC_ARM_REG_CONTROL, 0);
  write_reg(UC_ARM_REG_PRIMASK, 0);
  write_reg(UC_ARM_REG_FAULTMASK, 0);
  write_reg(UC_ARM_REG_BASEPRI, 0);
  nvic.reset();
  scb.reset();
  systick.reset(time_at(cycles));
  dwt.reset();
  std::uint32_t sp = 0, pc = 0;
  uc_mem_read(uc, 0, &sp, 4);  // boot from main flash: flash is aliased at 0, VTOR = 0
  uc_mem_read(uc, 4, &pc, 4);
  write_reg(UC_ARM_REG_MSP, sp & ~3u);
  write_reg(UC_ARM_REG_PSP, 0);
  write_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  write_reg(UC_ARM_REG_XPSR, kXpsrThumb);
  write_reg(UC_ARM_REG_PC, pc | 1u);
  sleeping = false;
  exceptions.reset();
  if ((pc & 1u) == 0) exceptions.invstate_before_next = kFaultAtReset;
  loops.clear_after_core_reset();
  skip_hook_once.reset();
  attend();
}

// --- public API -------------------------------------------------------------------------------

Cpu::Cpu(Bus& bus, Scheduler& sched, ClockSignal& hclk, Diagnostics& diag, const CpuMemoryMap& memory,
         CpuOptions options)
    : p_(std::make_unique<Impl>(bus, sched, hclk, diag, memory, options)) {}
Cpu::~Cpu() = default;

void Cpu::load(const ElfImage& image) {
  Memories& m = p_->mem;
  for (const ElfSegment& s : image.segments()) {
    // File bytes at the load address, as a programmer writes them; the zero-filled rest at the
    // run-time address, and only in RAM (elf.hpp).
    std::uint8_t* dst = m.buffer(s.load_address, s.data.size(), false);
    if (dst == nullptr)
      throw ElfError(image.name() + ": segment at " + hex(s.load_address) + " lies outside " +
                     std::string(m.map.flash.name) + ", " + std::string(m.map.sram.name) + " and " +
                     std::string(m.map.ccm.name));
    std::memcpy(dst, s.data.data(), s.data.size());
    if (m.map.flash.contains(s.load_address)) m.flash_written();
    m.forget_code(s.load_address, static_cast<std::uint32_t>(s.data.size()));
    std::size_t fill = s.mem_size - s.data.size();
    if (fill == 0) continue;
    std::uint32_t tail = s.virtual_address + static_cast<std::uint32_t>(s.data.size());
    if (std::uint8_t* z = m.buffer(tail, fill, true)) {
      std::memset(z, 0, fill);
      m.forget_code(tail, static_cast<std::uint32_t>(fill));
    }
  }
  p_->image = image;
  p_->forget_blocks();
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

void Cpu::set_flash_config(unsigned latency, bool prefetch, bool icache, bool dcache) {
  p_->timing.set_flash(FlashConfig{latency, prefetch, icache, dcache});
}

void Cpu::reset_flash_caches() { p_->timing.flush_caches(); }

void Cpu::set_extra_fetch_cycles(unsigned n) { p_->timing.set_extra_fetch(n); }
void Cpu::set_apb_prescalers(unsigned apb1, unsigned apb2) { p_->timing.set_apb_prescalers(apb1, apb2); }

void Cpu::set_timing(Timing t) { p_->timing.set_timing(t); }
Timing Cpu::timing() const { return p_->timing.timing(); }

void Cpu::run_until(Picos end) { p_->run_until(end); }
void Cpu::run_for(Picos d) { p_->run_until(now() + d); }
void Cpu::stop() {
  p_->stop_req = true;
  p_->attend();
}
bool Cpu::stop_requested() const { return p_->stop_req; }
Picos Cpu::now() const { return p_->now(); }
std::uint64_t Cpu::cycles() const { return p_->in_access ? p_->access_cycles : p_->cycles; }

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
  p_->forget_blocks();
}

void Cpu::on_exception(std::function<void(const ExceptionEvent&)> cb) {
  p_->exceptions.listeners.push_back(std::move(cb));
}

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t v = p_->read_reg(uc_reg);
  // Unicorn's M-profile core keeps no Thumb bit of its own: the one cleared is held here.
  if (uc_reg == UC_ARM_REG_XPSR && p_->exceptions.invstate_before_next) v &= ~kXpsrThumb;
  return v;
}
void Cpu::set_reg(int uc_reg, std::uint32_t value) {
  p_->write_reg(uc_reg, value);
  p_->attend();  // a debugger's write (PRIMASK, BASEPRI) may unmask an exception already pending
  if (uc_reg != UC_ARM_REG_XPSR) return;
  // EPSR.T cleared (a debugger's write): the next instruction faults with INVSTATE before it
  // runs, as the core cannot execute in ARM state; set again, the core runs on.
  if (value & kXpsrThumb)
    p_->exceptions.invstate_before_next.reset();
  else
    p_->exceptions.invstate_before_next = kFaultThumbCleared;
}
std::uint32_t Cpu::pc() const { return p_->read_reg(UC_ARM_REG_PC) & ~1u; }
unsigned Cpu::ipsr() const { return p_->read_reg(UC_ARM_REG_IPSR) & kIpsrMask; }

std::string Cpu::state() const {
  std::uint32_t pc = this->pc();
  unsigned e = ipsr();
  return "PC " + hex(pc) + " (" + describe(pc) + "), IPSR " + std::to_string(e) + " (" +
         (e == 0 ? std::string("thread") : exception_name(e)) + "), SP " + hex(p_->read_reg(UC_ARM_REG_SP)) + ", LR " +
         hex(p_->read_reg(UC_ARM_REG_LR));
}

bool Cpu::read_memory(std::uint32_t addr, void* out, std::size_t n) const {
  return uc_mem_read(p_->uc, addr, out, n) == UC_ERR_OK;
}
std::uint32_t Cpu::read_word(std::uint32_t addr) const {
  std::uint32_t v = 0;
  return read_memory(addr, &v, 4) ? v : 0;
}
bool Cpu::write_memory(std::uint32_t addr, const void* data, std::size_t n) {
  const CpuMemoryMap& map = p_->mem.map;
  const std::uint64_t end = std::uint64_t{addr} + n;
  for (const MemoryRegion& r : {map.flash, map.flash_alias})
    if (n > 0 && addr < r.end() && end > r.base) p_->mem.flash_written();
  if (uc_mem_write(p_->uc, addr, data, n) != UC_ERR_OK) return false;
  // Code in SRAM written by a debugger: what was translated and analysed from it goes.
  if (n > 0 && map.sram.contains(addr)) {
    const std::uint64_t first = (addr - map.sram.base) / kSavePage, last = (end - 1 - map.sram.base) / kSavePage;
    for (std::uint64_t p = first; p <= last && p < p_->sram_code_pages.size(); ++p) {
      if (!p_->sram_code_pages[p]) continue;
      const std::uint32_t page = map.sram.base + static_cast<std::uint32_t>(p) * kSavePage;
      p_->mem.forget_code(page, kSavePage);
      p_->forget_blocks_in(page, kSavePage);
      p_->loops.forget_shapes();
    }
  }
  return true;
}

const CpuStats& Cpu::stats() const {
  p_->stats.instructions = p_->in_access ? p_->access_instructions : p_->instructions;
  p_->stats.cycles = cycles();
  return p_->stats;
}
const std::optional<std::string>& Cpu::halted_in() const { return p_->loops.halted_in(); }
bool Cpu::idle() const { return p_->loops.idle(); }
std::optional<std::uint32_t> Cpu::idle_poll_address() const { return p_->loops.poll_address(); }
bool Cpu::locked_up() const { return p_->exceptions.locked; }
const std::optional<InterruptStorm>& Cpu::storm() const { return p_->exceptions.storm; }
void Cpu::set_pending_explainer(std::function<std::string(unsigned)> explain) {
  p_->exceptions.pending_explainer = std::move(explain);
}
std::string Cpu::describe(std::uint32_t addr) const { return p_->describe(addr); }

}  // namespace gcsim
