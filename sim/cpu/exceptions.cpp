// The exception engine (exception_engine.hpp): entry, return, tail-chaining, faults with their
// status bits and escalation to HardFault, the checks Unicorn does not make, and lockup.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {
namespace cpu_detail {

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

std::string fault_text(const Memories& mem, const PendingFault& f) {
  std::string access = std::string(f.write ? "write to " : "read of ") + hex(f.address);
  switch (f.kind) {
    case FaultKind::DataBus: return "bus fault: " + access + " (" + mem.unmapped_reason(f.address) + ")";
    case FaultKind::FlashWrite: return "bus fault: " + access + " (flash cannot be written by a store)";
    case FaultKind::FetchBus:
      return "bus fault: instruction fetch from " + hex(f.address) + " (no executable memory there)";
    case FaultKind::FetchNever:
      return "memory management fault: instruction fetch from " + hex(f.address) +
             " (the System region is never executable" +
             (f.address >= 0xFFFFFFF0u ? "; an erased vector reads 0xFFFFFFFF)" : ")");
    case FaultKind::Undefined: return "usage fault: undefined instruction";
    case FaultKind::InvalidState:
      if (f.detail == kFaultAtReset)
        return "usage fault: the reset vector " + hex(f.address) + " has the Thumb bit clear";
      if (f.detail == kFaultThumbCleared) return "usage fault: xPSR.T written as 0 (ARM state) before " + hex(f.address);
      return "usage fault: branch to ARM state (Thumb bit clear) at " + hex(f.address);
    case FaultKind::Unaligned:
      return std::string("usage fault: unaligned ") + (f.write ? "write to " : "read of ") + hex(f.address) + " (" +
             std::to_string(f.size) + " bytes)";
    case FaultKind::DivideByZero: return "usage fault: division by zero with CCR.DIV_0_TRP set";
    case FaultKind::NoCoprocessor: return "usage fault: coprocessor access";
    case FaultKind::Breakpoint: return "breakpoint instruction with no debugger";
    default: return "processor exception " + std::to_string(f.detail) + " not modelled";
  }
}


// The registers an exception frame holds, in frame order; and as a return restores them (xPSR
// before PC, so that the core is in its returned-to state when PC moves).
constexpr int kFrameRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
constexpr int kRestoreRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};

void check_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  static_cast<ExceptionEngine*>(user)->on_check(static_cast<std::uint32_t>(addr));
}

}  // namespace

int ExceptionEngine::exec_priority() const {
  const Cpu::Impl& c = core_;
  return c.nvic.execution_priority(c.read_reg(UC_ARM_REG_PRIMASK) & 1u, c.read_reg(UC_ARM_REG_FAULTMASK) & 1u,
                                   static_cast<std::uint8_t>(c.read_reg(UC_ARM_REG_BASEPRI)));
}

bool ExceptionEngine::want_exception() const { return core_.nvic.preempting(exec_priority()) != 0; }

void ExceptionEngine::take_pending() {
  for (int guard = 0; guard < 8 && !locked; ++guard) {
    unsigned e = core_.nvic.preempting(exec_priority());
    if (e == 0) return;
    enter(e);
  }
}

void ExceptionEngine::reset() {
  locked = false;
  fault = PendingFault{};
  invstate_before_next.reset();
  storm.reset();
  chain_entries_ = 0;
}

void ExceptionEngine::notify(unsigned e, bool entry, std::uint64_t at_cycles, std::uint64_t at_instructions,
                             std::uint32_t pc) {
  if (listeners.empty()) return;
  Cpu::Impl& c = core_;
  bool was = c.in_access;
  std::uint64_t saved_cycles = c.access_cycles, saved_instructions = c.access_instructions;
  c.in_access = true;
  c.access_cycles = at_cycles;
  c.access_instructions = at_instructions;
  for (auto& l : listeners) l(ExceptionEvent{e, entry, c.time_at(at_cycles), pc});
  c.in_access = was;
  c.access_cycles = saved_cycles;
  c.access_instructions = saved_instructions;
}

void ExceptionEngine::enter(unsigned e) {
  Cpu::Impl& c = core_;
  std::uint32_t vtor = c.scb.vtor();
  std::uint32_t vector = 0;
  if (!c.mem.read_direct(vtor + 4 * e, &vector, 4) && uc_mem_read(c.uc, vtor + 4 * e, &vector, 4) != UC_ERR_OK) {
    if (e == exc::kHardFault) return lockup("HardFault vector at " + hex(vtor + 12) + " cannot be read");
    c.scb.record_hfsr(scb::kHfsrVecttbl);
    c.nvic.set_pending(e, false);
    c.nvic.set_pending(exc::kHardFault);
    c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", "vector-read",
                  "vector of " + exception_name(e) + " at " + hex(vtor + 4 * e) + " cannot be read; HardFault");
    return;
  }
  unsigned ipsr = c.current_ipsr();
  std::uint32_t control = c.read_reg(UC_ARM_REG_CONTROL);
  bool handler = ipsr != 0;
  bool use_psp = !handler && (control & kControlSpsel);
  bool fp = (control & kControlFpca) != 0;
  std::uint32_t sp = use_psp ? c.read_reg(UC_ARM_REG_PSP) : c.read_reg(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  bool force_align = c.scb.stkalign();
  bool realigned = force_align && (sp & 4u);
  std::uint32_t frame = (sp - framesize) & (force_align ? ~7u : ~3u);
  if (!c.mem.in_ram(frame, framesize)) {
    std::string where = "stack frame for " + exception_name(e) + " at " + hex(frame) + " (SP " + hex(sp) + ")";
    // A stacking error of HardFault or NMI cannot escalate any further.
    if (e == exc::kHardFault || e == exc::kNmi) return lockup(where + " lies outside RAM");
    // Else a BusFault on stacking (STKERR); the exception stays pending behind it. BusFault is
    // taken as itself only if enabled and it pre-empts the code that was running.
    c.scb.record_cfsr(scb::kCfsrStkerr);
    bool escalate =
        !(c.scb.shcsr() & scb::kShcsrBusFaultEna) || c.nvic.group_priority(exc::kBusFault) >= exec_priority();
    if (escalate) c.scb.record_hfsr(scb::kHfsrForced);
    c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", "bus-fault",
                  "bus fault: " + where + " lies outside RAM; " + (escalate ? "escalated to HardFault" : "BusFault"));
    c.nvic.set_pending(escalate ? exc::kHardFault : exc::kBusFault);
    return;
  }
  // R0-R3, R12, LR, PC and xPSR in one call: an entry in an interrupt storm is mostly such calls.
  std::uint32_t words[26] = {};
  void* ptrs[8];
  for (int i = 0; i < 8; ++i) ptrs[i] = &words[i];
  uc_reg_read_batch(c.uc, const_cast<int*>(kFrameRegs), ptrs, 8);
  std::uint32_t ret = words[6], xpsr = words[7];
  words[6] = ret & ~1u;
  words[7] = (xpsr & ~kXpsrAlign) | (realigned ? kXpsrAlign : 0u) | kXpsrThumb;
  if (fp) {
    for (int i = 0; i < 16; ++i) words[8 + i] = c.read_reg(UC_ARM_REG_S0 + i);
    words[24] = c.read_reg(UC_ARM_REG_FPSCR);
    words[25] = 0;
  }
  uc_mem_write(c.uc, frame, words, framesize);

  std::uint32_t exc_return = handler ? kExcReturnHandler : (use_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  if (fp) exc_return &= ~kExcReturnNoFp;
  // CONTROL first, while still in thread mode, so that Unicorn swaps the banked stack pointers;
  // then IPSR, which makes the core a handler on the main stack.
  c.write_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  if (use_psp)
    c.write_reg(UC_ARM_REG_PSP, frame);
  else
    c.write_reg(UC_ARM_REG_MSP, frame);
  c.write_reg(UC_ARM_REG_IPSR, e);
  c.write_reg(UC_ARM_REG_XPSR, ((xpsr & ~kXpsrItMask & ~kIpsrMask) | kXpsrThumb) | e);
  c.write_reg(UC_ARM_REG_LR, exc_return);
  c.write_reg(UC_ARM_REG_PC, vector | 1u);
  c.nvic.activate(e);
  std::uint64_t at = c.cycles;
  // Tail-chaining: entered straight from a return with nothing run between, the exception costs
  // the chain alone (the return that led here was charged nothing: it does not unstack).
  c.cycles += c.cycles == return_end_cycles ? c.timing.tail_chain_cycles() : c.timing.entry_cycles(fp);
  return_end_cycles = ~std::uint64_t{0};
  c.fallthrough = kNoBlock;
  c.resume_pc = kNoBlock;
  c.taken_extra = 0;
  ++c.stats.exceptions;
  c.sleeping = false;
  c.loops.reset();
  notify(e, true, at, c.instructions, ret & ~1u);
  if ((vector & 1u) == 0)
    raise(PendingFault{FaultKind::InvalidState, vector, vector, false, 0, -1, 0});
  else if ((vector & ~1u) >= kExecuteNeverBase)
    raise(PendingFault{FaultKind::FetchNever, vector & ~1u, vector & ~1u, false, 2, -1, 0});
}

void ExceptionEngine::on_exc_return_branch(std::uint32_t exc_return) {
  if (core_.current_ipsr() != 0) return exception_return(exc_return);
  // Thread mode: EXC_RETURN means nothing, and the branch goes into the System region, which
  // is never executable. The fetch there faults; the frame records the address fetched.
  const std::uint32_t target = exc_return & ~1u;
  if (fault.kind == FaultKind::None) fault = PendingFault{FaultKind::FetchNever, target, target, false, 2, -1, 0};
  uc_emu_stop(core_.uc);
}

void ExceptionEngine::exception_return(std::uint32_t exc_return) {
  Cpu::Impl& c = core_;
  unsigned e = c.current_ipsr();
  bool to_thread = exc_return & 8u;
  bool psp = exc_return & 4u;
  bool fp = !(exc_return & kExcReturnNoFp);
  std::uint32_t frame = psp ? c.read_reg(UC_ARM_REG_PSP) : c.read_reg(UC_ARM_REG_MSP);
  std::uint32_t framesize = fp ? 0x68 : 0x20;
  std::uint32_t words[26] = {};
  if (!c.mem.in_ram(frame, framesize) || !c.mem.read_direct(frame, words, framesize)) {
    lockup("exception return frame at " + hex(frame) + " lies outside RAM");
    uc_emu_stop(c.uc);
    return;
  }
  // The return starts when the block ending in the returning branch has run.
  std::uint64_t at = c.cycles + c.block_cycles, at_instructions = c.instructions + c.block_instructions;
  c.nvic.deactivate(e);
  std::uint32_t xpsr = words[7];
  std::uint32_t sp = frame + framesize + ((xpsr & kXpsrAlign) ? 4u : 0u);
  unsigned to_ipsr = to_thread ? 0u : (xpsr & kIpsrMask);
  // IPSR first when going back to thread mode, then CONTROL, so the banked SPs swap in thread mode.
  c.write_reg(UC_ARM_REG_IPSR, to_ipsr);
  std::uint32_t control = c.read_reg(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  if (to_thread && psp) control |= kControlSpsel;
  if (fp) control |= kControlFpca;
  c.write_reg(UC_ARM_REG_CONTROL, control);
  if (psp)
    c.write_reg(UC_ARM_REG_PSP, sp);
  else
    c.write_reg(UC_ARM_REG_MSP, sp);
  if (fp) {
    for (int i = 0; i < 16; ++i) c.write_reg(UC_ARM_REG_S0 + i, words[8 + i]);
    c.write_reg(UC_ARM_REG_FPSCR, words[24]);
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
  uc_reg_write_batch(c.uc, const_cast<int*>(kRestoreRegs), ptrs, 8);
  // A return into a pending exception that pre-empts the code returned to tail-chains instead.
  bool chains = want_exception();
  c.cycles += chains ? 0 : c.timing.return_cycles(fp);
  return_end_cycles = chains ? c.cycles + c.block_cycles : ~std::uint64_t{0};
  c.attend();
  c.loops.reset();
  notify(e, false, at, at_instructions, words[6] & ~1u);

  // Tail-chaining: an exception that pre-empts the code returned to is taken now, before any of
  // that code runs, without leaving Unicorn. The block that returned has run: its cycles count
  // before the entry.
  unsigned next = locked ? 0 : c.nvic.preempting(exec_priority());
  if (next == 0) {
    if (to_thread) {
      chain_entries_ = 0;
      if (storm) storm->ongoing = false;
    }
    return;
  }
  c.cycles += c.block_cycles;
  c.instructions += c.block_instructions;
  c.block_cycles = 0;
  c.block_instructions = 0;
  if (to_thread) count_chained_entry(next);
  enter(next);
}

void ExceptionEngine::count_chained_entry(unsigned e) {
  Cpu::Impl& c = core_;
  if (e != chain_exception_ || chain_entries_ == 0) {
    chain_exception_ = e;
    chain_entries_ = 1;  // the entry this chain started from
    chain_since_ = c.time_at(c.cycles);
  }
  ++chain_entries_;
  if (storm && storm->exception == e && storm->ongoing) {
    storm->entries = chain_entries_;
    return;
  }
  if (chain_entries_ < Cpu::kStormEntries) return;
  std::string handler = "exception " + std::to_string(e);
  std::uint32_t vector = 0;
  if (uc_mem_read(c.uc, c.scb.vtor() + 4 * e, &vector, 4) == UC_ERR_OK) {
    const ElfSymbol* sym = c.image ? c.image->symbol_at(vector & ~1u) : nullptr;
    handler = sym ? sym->name : handler_name(vector & ~1u, e);
  }
  std::string cause = pending_explainer ? pending_explainer(e) : std::string();
  storm = InterruptStorm{e, handler, chain_entries_, chain_since_, cause, true};
  c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", "interrupt-storm",
                handler + " (" + exception_name(e) + ") re-entered " + std::to_string(chain_entries_) +
                    " times with no thread-mode instruction between" + (cause.empty() ? "" : ": " + cause));
}

void ExceptionEngine::lockup(const std::string& why) {
  if (locked) return;
  locked = true;
  core_.diag.report(core_.time_at(core_.cycles), Severity::Fault, "CPU", "lockup", "processor locked up: " + why);
}

void ExceptionEngine::raise(const PendingFault& f) {
  Cpu::Impl& c = core_;
  const FaultRule& rule = rule_of(f.kind);
  if (rule.cfsr) c.scb.record_cfsr(rule.cfsr);
  if (rule.bfar) c.scb.record_bfar(f.address);
  if (rule.hfsr) c.scb.record_hfsr(rule.hfsr);
  std::string code = rule.code;
  unsigned target = rule.target;
  int ep = exec_priority();
  bool escalate = target == exc::kHardFault || !(c.scb.shcsr() & rule.enable) || c.nvic.group_priority(target) >= ep;
  if (escalate) {
    if (target != exc::kHardFault) c.scb.record_hfsr(scb::kHfsrForced);
    target = exc::kHardFault;
  }
  std::string msg = fault_text(c.mem, f) + " at PC " + hex(f.pc) + " (" + c.describe(f.pc) + ")";
  if (escalate && ep <= -1) {
    c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", code, msg);
    lockup(exception_name(c.current_ipsr()) + " faulted again");
    return;
  }
  msg += escalate && code != "hardfault" ? "; escalated to HardFault" : "; " + exception_name(target);
  c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", code, msg);
  c.nvic.set_pending(target);
}

// --- checks Unicorn does not make ------------------------------------------------------------

void ExceptionEngine::add_checks(const BlockInfo& b) {
  Cpu::Impl& c = core_;
  auto hook = [&](std::uint32_t addr, const Check& check) {
    auto [it, fresh] = checks_.try_emplace(addr, check);
    if (!fresh || !hooked_.insert(addr).second) return;
    uc_hook hk;
    uc_hook_add(c.uc, &hk, UC_HOOK_CODE, reinterpret_cast<void*>(check_cb), this, addr, addr);
    c.hooks.push_back(hk);
    fresh_checks_.push_back(addr);
    c.attend();
  };
  const bool trap_unaligned = c.scb.unalign_trp();
  for (const MemOp& m : b.mems) {
    bool plain = m.unit > 1 && m.base >= 0 && m.base != UC_ARM_REG_SP && !m.pc_base;
    if (m.align != 0 || (trap_unaligned && plain)) hook(m.insn_addr, Check{m, false, -1});
  }
  if (c.scb.div0_trp())
    for (const DivOp& d : b.divs) hook(d.insn_addr, Check{MemOp{}, true, d.divisor});
}

void ExceptionEngine::forget_checks_in(std::uint32_t addr, std::uint32_t n) {
  for (auto it = checks_.begin(); it != checks_.end();) it = it->first - addr < n ? checks_.erase(it) : std::next(it);
}

void ExceptionEngine::on_check(std::uint32_t addr) {
  Cpu::Impl& c = core_;
  auto it = checks_.find(addr);
  if (it == checks_.end() || fault.kind != FaultKind::None) return;
  const Check& check = it->second;
  int idx = c.index_of(addr);
  if (check.div) {
    if (!c.scb.div0_trp() || check.divisor < 0 || c.read_reg(check.divisor) != 0) return;
    fault = PendingFault{FaultKind::DivideByZero, 0, addr, false, 0, idx, 0};
  } else {
    const MemOp& m = check.mem;
    unsigned need = m.align;
    if (c.scb.unalign_trp() && m.base != UC_ARM_REG_SP && !m.pc_base) need = std::max<unsigned>(need, m.unit);
    if (need <= 1) return;
    std::uint32_t lo = c.address_of(m);
    if ((lo & (need - 1)) == 0) return;
    fault = PendingFault{FaultKind::Unaligned, lo, addr, m.store, m.width, idx, 0};
  }
  // Unicorn leaves before the instruction runs; the run loop raises the fault with PC at it.
  uc_emu_stop(c.uc);
}

void ExceptionEngine::after_checks_changed() {
  for (std::uint32_t a : fresh_checks_) core_.mem.forget_code(a, 4);
  fresh_checks_.clear();
  if (recheck_all_) {
    recheck_all_ = false;
    core_.forget_blocks();
  }
}

std::string ExceptionEngine::handler_name(std::uint32_t pc, unsigned ipsr) const {
  std::string exc_name = exception_name(ipsr);
  const ElfSymbol* s = core_.image ? core_.image->symbol_at(pc) : nullptr;
  if (s == nullptr) return exc_name + " handler at " + hex(pc);
  std::string key = exc_name;
  if (s->name.rfind(key, 0) == 0) return s->name;
  return s->name + " (" + exc_name + ")";
}

}  // namespace cpu_detail
}  // namespace gcsim
