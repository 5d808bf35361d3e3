// The loop detector (loop_detector.hpp): idle fixed points and the jump over them.
#include <algorithm>
#include <cstring>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim::cpu_detail {

void LoopDetector::reset() {
  head_ = 0;
  snapshot_valid_ = false;
  skip_checks_ = 0;
  backoff_ = 0;
  idle_ = false;
}

void LoopDetector::restart(BlockInfo& b) {
  if (head_ != b.addr) {
    skip_checks_ = 0;
    backoff_ = 0;
  }
  head_ = b.addr;
  blocks_ = 0;
  head_cycles_ = core_.cycles;
  head_instructions_ = core_.instructions;
  snapshot_valid_ = false;
  volatile_read_ = false;
  io_read_valid_ = false;
  idle_ = false;
}

namespace {
template <int N>
void read_regs(uc_engine* uc, const int (&ids)[N], std::uint32_t (&out)[N]) {
  void* ptrs[N];
  for (int i = 0; i < N; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc, const_cast<int*>(ids), ptrs, N);
}
}  // namespace

void LoopDetector::check(BlockInfo& b) {
  Cpu::Impl& c = core_;
  std::uint64_t period = c.cycles - head_cycles_;
  std::uint64_t period_instructions = c.instructions - head_instructions_;
  head_cycles_ = c.cycles;
  head_instructions_ = c.instructions;
  blocks_ = 0;
  std::optional<std::uint32_t> polled;
  if (io_read_valid_) polled = io_read_;
  io_read_valid_ = false;
  if (volatile_read_) {
    volatile_read_ = false;
    snapshot_valid_ = false;
    idle_ = false;
    return;
  }
  // The general registers first: a loop that makes progress changes one of them, and the rest
  // need not be read.
  std::uint32_t core_now[kNumCore];
  read_regs(c.uc, kCoreRegs, core_now);
  bool same = snapshot_valid_ && std::memcmp(core_now, core_regs_, sizeof core_regs_) == 0;
  std::uint32_t system_now[kNumSystem];
  if (same || !snapshot_valid_) read_regs(c.uc, kSystemRegs, system_now);
  same = same && std::memcmp(system_now, system_regs_, sizeof system_regs_) == 0;
  if (!same) {
    bool was_valid = snapshot_valid_;
    idle_ = false;
    if (was_valid) {
      // A loop that makes progress (a delay count): look again less often.
      backoff_ = std::min(kMaxBackoff, backoff_ ? backoff_ * 2 : 1u);
      skip_checks_ = backoff_;
      snapshot_valid_ = false;
    } else {
      std::memcpy(core_regs_, core_now, sizeof core_regs_);
      std::memcpy(system_regs_, system_now, sizeof system_regs_);
      snapshot_valid_ = true;
    }
    return;
  }
  // Fixed point: this pass will repeat unchanged until an event changes what it reads.
  idle_ = true;
  idle_poll_ = polled;
  unsigned ipsr = system_now[0] & kIpsrMask;  // xPSR
  if (ipsr != 0 && !polled && !halted_) {
    std::uint32_t pc = b.addr;
    halted_ = c.exceptions.handler_name(pc, ipsr);
    c.diag.report(c.time_at(c.cycles), Severity::Fault, "CPU", "stuck-in-handler",
                  "processor loops in " + *halted_ + " at PC " + hex32(pc) + " with no further progress");
  }
  // A debugger's read watchpoint must see every pass's read, so no pass may be skipped.
  if (!c.options.fast_forward || period == 0 || c.cycles >= c.stop_cycles || c.debug.watches_reads()) {
    // Running every pass anyway: confirm the fixed point only now and then.
    skip_checks_ = 64;
    return;
  }
  advance_fixed_point(period, period_instructions);
}

void LoopDetector::advance_fixed_point(std::uint64_t period, std::uint64_t period_instructions) {
  Cpu::Impl& c = core_;
  std::uint64_t m = (c.stop_cycles - c.cycles) / period;
  // Never past an instruction limit: the core must arrive at it by executing.
  if (c.instruction_limit != Cpu::kNoLimit && period_instructions > 0)
    m = std::min(m, c.instruction_limit > c.instructions
                        ? (c.instruction_limit - c.instructions) / period_instructions
                        : 0);
  if (m == 0) return;
  std::uint64_t skipped = m * period;
  Picos t0 = c.time_at(c.cycles);
  c.cycles += skipped;
  c.instructions += m * period_instructions;
  head_cycles_ = c.cycles;
  head_instructions_ = c.instructions;
  c.block_start_cycles = c.cycles;
  ++c.stats.fast_forwards;
  c.stats.fast_forwarded += c.time_at(c.cycles) - t0;
}

}  // namespace gcsim::cpu_detail
