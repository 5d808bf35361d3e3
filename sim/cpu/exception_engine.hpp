#pragma once
// Inside the processor: the exception model Unicorn's M-profile core leaves out. Entry (stacking,
// EXC_RETURN, IPSR, the vector through VTOR), return (unstacking on a branch to EXC_RETURN, in
// Handler mode only), tail-chaining and the storm it can become, faults with their status bits and
// escalation, the checks Unicorn does not make (alignment, division by zero), and lockup.
// Implemented in exceptions.cpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/cpu/block.hpp"
#include "sim/cpu/cpu.hpp"

namespace gcsim::cpu_detail {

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
// PendingFault::detail of an InvalidState fault from xPSR.T written as 0 while the core was halted.
constexpr std::uint32_t kFaultThumbCleared = 2;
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

class ExceptionEngine {
 public:
  explicit ExceptionEngine(Cpu::Impl& core) : core_(core) {}

  // The priority the core executes at (PRIMASK, FAULTMASK, BASEPRI and the active exceptions).
  int exec_priority() const;
  bool want_exception() const;
  // Takes the pending exceptions that pre-empt, at a block boundary.
  void take_pending();
  void enter(unsigned e);
  // A branch to `exc_return` (0xFFFFFFxx): an exception return in Handler mode, in Thread mode a
  // branch into the never-executable System region.
  void on_exc_return_branch(std::uint32_t exc_return);
  void raise(const PendingFault& f);
  void lockup(const std::string& why);
  void reset();

  // The fault found while the core ran (an access to nothing, a check), raised when it stops.
  PendingFault fault;
  bool locked = false;
  // The reset vector had its Thumb bit clear, or a debugger cleared xPSR.T: the next instruction
  // faults before it runs.
  std::optional<std::uint32_t> invstate_before_next;
  // Where a return that tail-chains ends: an entry at exactly this count is the chained one.
  std::uint64_t return_end_cycles = ~std::uint64_t{0};

  std::optional<InterruptStorm> storm;
  std::function<std::string(unsigned)> pending_explainer;
  std::vector<std::function<void(const ExceptionEvent&)>> listeners;

  // Checks Unicorn does not make: the alignment of LDM/STM/LDRD/STRD and, with CCR.UNALIGN_TRP,
  // of every access; with CCR.DIV_0_TRP, the divisor of SDIV/UDIV. Each checked instruction gets
  // a code hook of its own when its block is analysed; a block translated before its hooks
  // existed is translated again at the next stop.
  void add_checks(const BlockInfo& b);
  void on_check(std::uint32_t addr);
  // The run must stop to translate blocks again: new checks, or CCR's trap bits changed.
  bool checks_changed() const { return !fresh_checks_.empty() || recheck_all_; }
  void after_checks_changed();
  void trap_bits_changed() { recheck_all_ = true; }
  // The code of [addr, addr + n) changed: its checks are decided again when its blocks are
  // analysed again (an instruction's hook stays, and checks nothing while it has no check).
  void forget_checks_in(std::uint32_t addr, std::uint32_t n);

  std::string handler_name(std::uint32_t pc, unsigned ipsr) const;

  // Checkpoints (sim/core/snapshot.hpp). The checks by instruction are derived from the code and
  // stay, as do the listeners; the checks still to translate are none between two runs.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.fault, s.locked, s.invstate_before_next, s.return_end_cycles, s.storm, s.chain_exception_,
                    s.chain_entries_, s.chain_since_);
  }

 private:
  void exception_return(std::uint32_t exc_return);
  void count_chained_entry(unsigned e);
  void notify(unsigned e, bool entry, std::uint64_t at_cycles, std::uint64_t at_instructions, std::uint32_t pc);

  Cpu::Impl& core_;
  unsigned chain_exception_ = 0;
  std::uint64_t chain_entries_ = 0;
  Picos chain_since_ = 0;

  struct Check {
    MemOp mem;
    bool div = false;
    int divisor = -1;
  };
  std::unordered_map<std::uint32_t, Check> checks_;  // by instruction address
  std::unordered_set<std::uint32_t> hooked_;         // addresses that have their code hook
  std::vector<std::uint32_t> fresh_checks_;          // hooked since the last stop
  bool recheck_all_ = false;                         // CCR's trap bits changed: analyse every block again
};

}  // namespace gcsim::cpu_detail
