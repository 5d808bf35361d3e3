#pragma once
// Inside the processor: a debugger's hold on the core. Breakpoints as code hooks on single
// addresses (the image is never patched), watchpoints as Unicorn memory hooks on their ranges, and
// an instruction limit that stops the core before a given instruction count. Implemented in
// debug.cpp.
//
// Stopping between two instructions needs a hook on every instruction, which costs about a
// factor of three in speed; it is installed only while a watchpoint exists or while the limit
// lies inside the block about to run (the block hook stops at that block's start, the hook goes
// in, and the block runs again), and removed once the core has run kStepHookLinger of device
// time without either. Every change of the hook retranslates the code, and Unicorn never
// reclaims the space of code it dropped: a debugger that stops and steps at every pass (a
// conditional breakpoint that is never true, an ignore count) would otherwise grow the code
// buffer by kilobytes a stop until it fills, which Unicorn 2.0.1 does not survive.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/cpu/cpu.hpp"

namespace gcsim::cpu_detail {

class DebugControl {
 public:
  explicit DebugControl(Cpu::Impl& core) : core_(core) {}

  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  bool has_breakpoint_in(std::uint32_t addr, std::uint32_t size) const;
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write);
  // Some watchpoint covers a byte of [addr, addr + len).
  bool watched(std::uint32_t addr, std::uint32_t len) const;
  // Some watchpoint watches reads: every pass of an idle loop must run for it to see them.
  bool watches_reads() const;
  void stop_at_instruction(std::uint64_t n);
  void resume_from_breakpoint();

  // The block hook found the limit inside the block about to run: run it again under the
  // per-instruction hook. False when that hook is on already (it stops at the instruction).
  bool limit_inside_block();
  // At the start of a slice: the per-instruction hook on or off as the watchpoints and the limit need.
  void update_step_hook();
  // After a slice that stopped in a hook: ends the run when the limit is reached.
  bool limit_reached();
  // At the end of run_until.
  void end_run();
  void begin_run() { stop_ = Cpu::DebugStop{}; }
  // A checkpoint was restored: no stop is pending and none is reported; the debugger's own limit
  // holds again, and stepping off a breakpoint is asked anew.
  void after_restore();

  const Cpu::DebugStop& stop() const { return stop_; }

  // The debugger stopped the core inside a block (rest_pending), and the run now resuming there
  // runs the rest of it before the events and exceptions due meanwhile (defer_rest).
  bool rest_pending = false, defer_rest = false;

  void on_step(std::uint32_t addr);
  void on_breakpoint(std::uint32_t addr);
  void on_watch(bool write, std::uint32_t addr, int size);

 private:
  void stop_before(std::uint32_t addr, int idx);

  struct Watch {
    std::uint32_t addr, len;
    bool read, write;
    uc_hook hook;
  };
  Cpu::Impl& core_;
  std::uint64_t user_limit_ = Cpu::kNoLimit;
  std::map<std::uint32_t, uc_hook> breakpoints_;
  std::vector<Watch> watches_;
  uc_hook step_hook_ = 0;
  bool step_hook_on_ = false;
  bool want_step_hook_ = false;  // the limit falls inside a block: stop at its start, then hook
  Picos step_hook_needed_ = 0;   // the device time it was last needed at (it lingers after)
  std::optional<std::pair<std::uint64_t, std::uint32_t>> breakpoint_resume_;  // count, PC
  Cpu::DebugStop stop_, pending_watch_;
};

}  // namespace gcsim::cpu_detail
