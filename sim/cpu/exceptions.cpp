// The exception model that Unicorn's M-profile core leaves out: entry (stacking, EXC_RETURN, IPSR,
// the vector through VTOR), return (unstacking on a branch to EXC_RETURN), faults with their
// status bits and escalation to HardFault, and lockup.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

namespace {

// What a fault records and where it goes. A configurable fault is taken as itself only when its
// SHCSR enable bit is set and it has a higher priority than the code that faulted; otherwise it
// escalates to HardFault with HFSR.FORCED.
struct FaultRule {
  FaultKind kind;
  std::uint32_t cfsr;    // CFSR bits recorded
  std::uint32_t hfsr;    // HFSR bits recorded (faults that only exist as HardFault)
  bool bfar;             // BFAR holds the faulting address
  unsigned target;       // the fault exception
  std::uint32_t enable;  // its SHCSR enable bit
  const char* code;      // diagnostic code
};

constexpr FaultRule kFaultRules[] = {
    {FaultKind::DataBus, scb::kCfsrPreciserr | scb::kCfsrBfarvalid, 0, true, exc::kBusFault, scb::kShcsrBusFaultEna,
     "bus-fault"},
    {FaultKind::FlashWrite, scb::kCfsrPreciserr | scb::kCfsrBfarvalid, 0, true, exc::kBusFault, scb::kShcsrBusFaultEna,
     "bus-fault"},
    {FaultKind::FetchBus, scb::kCfsrIbuserr, 0, false, exc::kBusFault, scb::kShcsrBusFaultEna, "bus-fault"},
    {FaultKind::FetchNever, scb::kCfsrIaccviol, 0, false, exc::kMemManage, scb::kShcsrMemFaultEna, "memmanage-fault"},
    {FaultKind::Undefined, scb::kCfsrUndefinstr, 0, false, exc::kUsageFault, scb::kShcsrUsgFaultEna, "usage-fault"},
    {FaultKind::InvalidState, scb::kCfsrInvstate, 0, false, exc::kUsageFault, scb::kShcsrUsgFaultEna, "usage-fault"},
    {FaultKind::NoCoprocessor, scb::kCfsrNocp, 0, false, exc::kUsageFault, scb::kShcsrUsgFaultEna, "usage-fault"},
    {FaultKind::Unaligned, scb::kCfsrUnaligned, 0, false, exc::kUsageFault, scb::kShcsrUsgFaultEna, "usage-fault"},
    {FaultKind::DivideByZero, scb::kCfsrDivbyzero, 0, false, exc::kUsageFault, scb::kShcsrUsgFaultEna, "usage-fault"},
    {FaultKind::Breakpoint, 0, scb::kHfsrDebugevt, false, exc::kHardFault, 0, "hardfault"},
};
// Exceptions Unicorn raises that the board does not model go to HardFault as they are.
constexpr FaultRule kUnmodelledFault{FaultKind::Other, 0, 0, false, exc::kHardFault, 0, "hardfault"};

const FaultRule& rule_of(FaultKind kind) {
  for (const FaultRule& r : kFaultRules)
    if (r.kind == kind) return r;
  return kUnmodelledFault;
}

std::string fault_text(const Cpu::Impl& p, const PendingFault& f) {
  std::string access = std::string(f.write ? "write to " : "read of ") + hex32(f.address);
  switch (f.kind) {
    case FaultKind::DataBus: return "bus fault: " + access + " (" + p.unmapped_reason(f.address) + ")";
    case FaultKind::FlashWrite: return "bus fault: " + access + " (flash cannot be written by a store)";
    case FaultKind::FetchBus:
      return "bus fault: instruction fetch from " + hex32(f.address) + " (no executable memory there)";
    case FaultKind::FetchNever:
      return "memory management fault: instruction fetch from " + hex32(f.address) +
             " (the System region is never executable" +
             (f.address >= 0xFFFFFFF0u ? "; an erased vector reads 0xFFFFFFFF)" : ")");
    case FaultKind::Undefined: return "usage fault: undefined instruction";
    case FaultKind::InvalidState:
      if (f.detail == kFaultAtReset)
        return "usage fault: the reset vector " + hex32(f.address) + " has the Thumb bit clear";
      return "usage fault: branch to ARM state (Thumb bit clear) at " + hex32(f.address);
    case FaultKind::Unaligned:
      return std::string("usage fault: unaligned ") + (f.write ? "write to " : "read of ") + hex32(f.address) + " (" +
             std::to_string(f.size) + " bytes)";
    case FaultKind::DivideByZero: return "usage fault: division by zero with CCR.DIV_0_TRP set";
    case FaultKind::NoCoprocessor: return "usage fault: coprocessor access";
    case FaultKind::Breakpoint: return "breakpoint instruction with no debugger";
    default: return "processor exception " + std::to_string(f.detail) + " not modelled";
  }
}

bool in_ram(const CpuMemoryMap& m, std::uint32_t a, std::uint32_t n) { return m.sram.holds(a, n) || m.ccm.holds(a, n); }

// The registers an exception frame holds, in frame order; and as a return restores them (xPSR
// before PC, so that the core is in its returned-to state when PC moves).
constexpr int kFrameRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
constexpr int kRestoreRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};

// Reads [a, a + n) straight from the buffers behind flash (and its boot alias), SRAM and CCM RAM,
// which Unicorn maps as they are: the vector and the stacked frame are read at every entry and
// return, and Unicorn's own read looks the region up each time. False where no buffer holds it all.
bool read_direct(const Cpu::Impl& p, std::uint32_t a, void* out, std::uint32_t n) {
  const CpuMemoryMap& m = p.mem;
  const std::vector<std::uint8_t>* buf = nullptr;
  std::uint32_t base = 0;
  if (m.flash_alias.contains(a))
    buf = &p.flash, base = m.flash_alias.base;
  else if (m.flash.contains(a))
    buf = &p.flash, base = m.flash.base;
  else if (m.sram.contains(a))
    buf = &p.sram, base = m.sram.base;
  else if (m.ccm.contains(a))
    buf = &p.ccm, base = m.ccm.base;
  if (buf == nullptr || n > buf->size() - (a - base)) return false;
  std::memcpy(out, buf->data() + (a - base), n);
  return true;
}

}  // namespace

int Cpu::Impl::exec_priority() const {
  return nvic.execution_priority(read_reg(UC_ARM_REG_PRIMASK) & 1u, read_reg(UC_ARM_REG_FAULTMASK) & 1u,
                                 static_cast<std::uint8_t>(read_reg(UC_ARM_REG_BASEPRI)));
}

void Cpu::Impl::take_exceptions() {
  for (int guard = 0; guard < 8 && !locked; ++guard) {
    unsigned e = nvic.preempting(exec_priority());
    if (e == 0) return;
    enter(e);
  }
}

void Cpu::Impl::notify_exception(unsigned e, bool entry, std::uint64_t at_cycles, std::uint64_t at_instructions,
                                 std::uint32_t pc) {
  if (exc_listeners.empty()) return;
  bool was = in_access;
  std::uint64_t c = access_cycles, i = access_instructions;
  in_access = true;
  access_cycles = at_cycles;
  access_instructions = at_instructions;
  for (auto& l : exc_listeners) l(ExceptionEvent{e, entry, time_at(at_cycles), pc});
  in_access = was;
  access_cycles = c;
  access_instructions = i;
}

void Cpu::Impl::enter(unsigned e) {
  std::uint32_t vtor = scb.vtor();
  std::uint32_t vector = 0;
  if (!read_direct(*this, vtor + 4 * e, &vector, 4) && uc_mem_read(uc, vtor + 4 * e, &vector, 4) != UC_ERR_OK) {
    if (e == exc::kHardFault) return lockup("HardFault vector at " + hex32(vtor + 12) + " cannot be read");
    scb.record_hfsr(scb::kHfsrVecttbl);
    nvic.set_pending(e, false);
    nvic.set_pending(exc::kHardFault);
    diag.report(time_at(cycles), Severity::Fault, "CPU", "vector-read",
                "vector of " + exception_name(e) + " at " + hex32(vtor + 4 * e) + " cannot be read; HardFault");
    return;
  }
  unsigned ipsr = current_ipsr();
  std::uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  bool handler = ipsr != 0;
  bool use_psp = !handler && (control & kControlSpsel);
  bool fp = (control & kControlFpca) != 0;
  std::uint32_t sp = use_psp ? read_reg(UC_ARM_REG_PSP) : read_reg(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  bool force_align = scb.stkalign();
  bool realigned = force_align && (sp & 4u);
  std::uint32_t frame = (sp - framesize) & (force_align ? ~7u : ~3u);
  if (!in_ram(mem, frame, framesize)) {
    std::string where = "stack frame for " + exception_name(e) + " at " + hex32(frame) + " (SP " + hex32(sp) + ")";
    // A stacking error of HardFault or NMI cannot escalate any further.
    if (e == exc::kHardFault || e == exc::kNmi) return lockup(where + " lies outside RAM");
    // Else a BusFault on stacking (STKERR); the exception stays pending behind it. BusFault is
    // taken as itself only if enabled and it pre-empts the code that was running.
    scb.record_cfsr(scb::kCfsrStkerr);
    bool escalate = !(scb.shcsr() & scb::kShcsrBusFaultEna) || nvic.group_priority(exc::kBusFault) >= exec_priority();
    if (escalate) scb.record_hfsr(scb::kHfsrForced);
    diag.report(time_at(cycles), Severity::Fault, "CPU", "bus-fault",
                "bus fault: " + where + " lies outside RAM; " + (escalate ? "escalated to HardFault" : "BusFault"));
    nvic.set_pending(escalate ? exc::kHardFault : exc::kBusFault);
    return;
  }
  // R0-R3, R12, LR, PC and xPSR in one call: an entry in an interrupt storm is mostly such calls.
  std::uint32_t words[26] = {};
  void* ptrs[8];
  for (int i = 0; i < 8; ++i) ptrs[i] = &words[i];
  uc_reg_read_batch(uc, const_cast<int*>(kFrameRegs), ptrs, 8);
  std::uint32_t ret = words[6], xpsr = words[7];
  words[6] = ret & ~1u;
  words[7] = (xpsr & ~kXpsrAlign) | (realigned ? kXpsrAlign : 0u) | kXpsrThumb;
  if (fp) {
    for (int i = 0; i < 16; ++i) words[8 + i] = read_reg(UC_ARM_REG_S0 + i);
    words[24] = read_reg(UC_ARM_REG_FPSCR);
    words[25] = 0;
  }
  uc_mem_write(uc, frame, words, framesize);

  std::uint32_t exc_return = handler ? kExcReturnHandler : (use_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  if (fp) exc_return &= ~kExcReturnNoFp;
  // CONTROL first, while still in thread mode, so that Unicorn swaps the banked stack pointers;
  // then IPSR, which makes the core a handler on the main stack.
  write_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  if (use_psp)
    write_reg(UC_ARM_REG_PSP, frame);
  else
    write_reg(UC_ARM_REG_MSP, frame);
  write_reg(UC_ARM_REG_IPSR, e);
  write_reg(UC_ARM_REG_XPSR, ((xpsr & ~kXpsrItMask & ~kIpsrMask) | kXpsrThumb) | e);
  write_reg(UC_ARM_REG_LR, exc_return);
  write_reg(UC_ARM_REG_PC, vector | 1u);
  nvic.activate(e);
  std::uint64_t at = cycles;
  // Tail-chaining: entered straight from a return with nothing run between, the exception costs
  // the chain alone (the return that led here was charged nothing: it does not unstack).
  cycles += cycles == return_end_cycles ? timing.tail_chain_cycles() : timing.entry_cycles(fp);
  return_end_cycles = ~std::uint64_t{0};
  fallthrough = kNoBlock;
  resume_pc = kNoBlock;
  taken_extra = 0;
  ++stats.exceptions;
  sleeping = false;
  reset_idle();
  notify_exception(e, true, at, instructions, ret & ~1u);
  if ((vector & 1u) == 0)
    raise_fault(PendingFault{FaultKind::InvalidState, vector, vector, false, 0, -1, 0});
  else if ((vector & ~1u) >= kExecuteNeverBase)
    raise_fault(PendingFault{FaultKind::FetchNever, vector & ~1u, vector & ~1u, false, 2, -1, 0});
}

void Cpu::Impl::exception_return(std::uint32_t exc_return) {
  unsigned e = current_ipsr();
  bool to_thread = exc_return & 8u;
  bool psp = exc_return & 4u;
  bool fp = !(exc_return & kExcReturnNoFp);
  std::uint32_t frame = psp ? read_reg(UC_ARM_REG_PSP) : read_reg(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  std::uint32_t words[26] = {};
  if (!in_ram(mem, frame, framesize) || !read_direct(*this, frame, words, framesize)) {
    lockup("exception return frame at " + hex32(frame) + " lies outside RAM");
    uc_emu_stop(uc);
    return;
  }
  // The return starts when the block ending in the returning branch has run.
  std::uint64_t at = cycles + block_cycles, at_instructions = instructions + block_instructions;
  nvic.deactivate(e);
  std::uint32_t xpsr = words[7];
  std::uint32_t sp = frame + framesize + ((xpsr & kXpsrAlign) ? 4u : 0u);
  unsigned to_ipsr = to_thread ? 0u : (xpsr & kIpsrMask);
  // IPSR first when going back to thread mode, then CONTROL, so the banked SPs swap in thread mode.
  write_reg(UC_ARM_REG_IPSR, to_ipsr);
  std::uint32_t control = read_reg(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  if (to_thread && psp) control |= kControlSpsel;
  if (fp) control |= kControlFpca;
  write_reg(UC_ARM_REG_CONTROL, control);
  if (psp)
    write_reg(UC_ARM_REG_PSP, sp);
  else
    write_reg(UC_ARM_REG_MSP, sp);
  if (fp) {
    for (int i = 0; i < 16; ++i) write_reg(UC_ARM_REG_S0 + i, words[8 + i]);
    write_reg(UC_ARM_REG_FPSCR, words[24]);
  }
  // R0-R3, R12, LR, then xPSR and PC, in one call.
  std::uint32_t restored[8] = {words[0],
                               words[1],
                               words[2],
                               words[3],
                               words[4],
                               words[5],
                               (xpsr & ~kXpsrAlign & ~kIpsrMask) | kXpsrThumb | to_ipsr,
                               words[6] | 1u};
  void* const ptrs[8] = {&restored[0], &restored[1], &restored[2], &restored[3],
                         &restored[4], &restored[5], &restored[6], &restored[7]};
  uc_reg_write_batch(uc, const_cast<int*>(kRestoreRegs), ptrs, 8);
  // A return into a pending exception that pre-empts the code returned to tail-chains instead.
  bool chains = want_exception();
  cycles += chains ? 0 : timing.return_cycles(fp);
  return_end_cycles = chains ? cycles + block_cycles : ~std::uint64_t{0};
  attention = true;
  reset_idle();
  notify_exception(e, false, at, at_instructions, words[6] & ~1u);

  // Tail-chaining: an exception that pre-empts the code returned to is taken now, before any of
  // that code runs, without leaving Unicorn. The block that returned has run: its cycles count
  // before the entry.
  unsigned next = locked ? 0 : nvic.preempting(exec_priority());
  if (next == 0) {
    if (to_thread) {
      chain_entries = 0;
      if (storm) storm->ongoing = false;
    }
    return;
  }
  cycles += block_cycles;
  instructions += block_instructions;
  block_cycles = 0;
  block_instructions = 0;
  if (to_thread) count_chained_entry(next);
  enter(next);
}

void Cpu::Impl::count_chained_entry(unsigned e) {
  if (e != chain_exception || chain_entries == 0) {
    chain_exception = e;
    chain_entries = 1;  // the entry this chain started from
    chain_since = time_at(cycles);
  }
  ++chain_entries;
  if (storm && storm->exception == e && storm->ongoing) {
    storm->entries = chain_entries;
    return;
  }
  if (chain_entries < Cpu::kStormEntries) return;
  std::string handler = "exception " + std::to_string(e);
  std::uint32_t vector = 0;
  if (uc_mem_read(uc, scb.vtor() + 4 * e, &vector, 4) == UC_ERR_OK) {
    const ElfSymbol* sym = image ? image->symbol_at(vector & ~1u) : nullptr;
    handler = sym ? sym->name : handler_name(vector & ~1u, e);
  }
  std::string cause = pending_explainer ? pending_explainer(e) : std::string();
  storm = InterruptStorm{e, handler, chain_entries, chain_since, cause, true};
  diag.report(time_at(cycles), Severity::Fault, "CPU", "interrupt-storm",
              handler + " (" + exception_name(e) + ") re-entered " + std::to_string(chain_entries) +
                  " times with no thread-mode instruction between" + (cause.empty() ? "" : ": " + cause));
}

void Cpu::Impl::lockup(const std::string& why) {
  if (locked) return;
  locked = true;
  diag.report(time_at(cycles), Severity::Fault, "CPU", "lockup", "processor locked up: " + why);
}

void Cpu::Impl::raise_fault(const PendingFault& f) {
  const FaultRule& rule = rule_of(f.kind);
  if (rule.cfsr) scb.record_cfsr(rule.cfsr);
  if (rule.bfar) scb.record_bfar(f.address);
  if (rule.hfsr) scb.record_hfsr(rule.hfsr);
  std::string code = rule.code;
  unsigned target = rule.target;
  int ep = exec_priority();
  bool escalate = target == exc::kHardFault || !(scb.shcsr() & rule.enable) || nvic.group_priority(target) >= ep;
  if (escalate) {
    if (target != exc::kHardFault) scb.record_hfsr(scb::kHfsrForced);
    target = exc::kHardFault;
  }
  std::string msg = fault_text(*this, f) + " at PC " + hex32(f.pc) + " (" + describe(f.pc) + ")";
  if (escalate && ep <= -1) {
    diag.report(time_at(cycles), Severity::Fault, "CPU", code, msg);
    lockup(exception_name(current_ipsr()) + " faulted again");
    return;
  }
  msg += escalate && code != "hardfault" ? "; escalated to HardFault" : "; " + exception_name(target);
  diag.report(time_at(cycles), Severity::Fault, "CPU", code, msg);
  nvic.set_pending(target);
}

// --- checks Unicorn does not make ------------------------------------------------------------

namespace {
void check_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<Cpu::Impl*>(user)->on_check(static_cast<std::uint32_t>(addr));
}
}  // namespace

void Cpu::Impl::add_checks(const BlockInfo& b) {
  auto hook = [&](std::uint32_t addr, const Check& c) {
    auto [it, fresh] = checks.try_emplace(addr, c);
    if (!fresh) return;
    uc_hook hk;
    uc_hook_add(uc, &hk, UC_HOOK_CODE, reinterpret_cast<void*>(check_cb), this, addr, addr);
    hooks.push_back(hk);
    fresh_checks.push_back(addr);
    attention = true;
  };
  const bool trap_unaligned = scb.unalign_trp();
  for (const MemOp& m : b.mems) {
    bool plain = m.unit > 1 && m.base >= 0 && m.base != UC_ARM_REG_SP && !m.pc_base;
    if (m.align != 0 || (trap_unaligned && plain)) hook(m.insn_addr, Check{m, false, -1});
  }
  if (scb.div0_trp())
    for (const DivOp& d : b.divs) hook(d.insn_addr, Check{MemOp{}, true, d.divisor});
}

void Cpu::Impl::on_check(std::uint32_t addr) {
  auto it = checks.find(addr);
  if (it == checks.end() || fault.kind != FaultKind::None) return;
  const Check& c = it->second;
  int idx = index_of(addr);
  if (c.div) {
    if (!scb.div0_trp() || c.divisor < 0 || read_reg(c.divisor) != 0) return;
    fault = PendingFault{FaultKind::DivideByZero, 0, addr, false, 0, idx, 0};
  } else {
    const MemOp& m = c.mem;
    unsigned need = m.align;
    if (scb.unalign_trp() && m.base != UC_ARM_REG_SP && !m.pc_base) need = std::max<unsigned>(need, m.unit);
    if (need <= 1) return;
    std::uint32_t lo = address_of(m);
    if ((lo & (need - 1)) == 0) return;
    fault = PendingFault{FaultKind::Unaligned, lo, addr, m.store, m.width, idx, 0};
  }
  // Unicorn leaves before the instruction runs; the run loop raises the fault with PC at it.
  uc_emu_stop(uc);
}

void Cpu::Impl::after_checks_changed() {
  for (std::uint32_t a : fresh_checks) {
    uc_ctl_remove_cache(uc, a, a + 4);
    if (mem.flash.contains(a)) {
      const std::uint32_t alias = a - mem.flash.base + mem.flash_alias.base;
      uc_ctl_remove_cache(uc, alias, alias + 4);
    }
  }
  fresh_checks.clear();
  if (recheck_all) {
    recheck_all = false;
    for (BlockInfo& b : blocks) b.addr = kNoBlock;
  }
}

std::string Cpu::Impl::handler_name(std::uint32_t pc, unsigned ipsr) const {
  std::string exc_name = exception_name(ipsr);
  const ElfSymbol* s = image ? image->symbol_at(pc) : nullptr;
  if (s == nullptr) return exc_name + " handler at " + hex32(pc);
  std::string key = exc_name;
  if (s->name.rfind(key, 0) == 0) return s->name;
  return s->name + " (" + exc_name + ")";
}

}  // namespace gcsim
