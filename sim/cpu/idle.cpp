// Idle fixed points and fast-forward (see cpu.hpp): a loop of up to kMaxLoopBlocks blocks that
// stores nothing and comes round with the same core registers can only change when a scheduled
// event changes what it reads, so time jumps by whole iterations to the last iteration boundary
// before the next event or the end of the run.
#include <algorithm>
#include <cstring>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

void Cpu::Impl::idle_restart(BlockInfo& b) {
  if (loop_head != b.addr) {
    skip_checks = 0;
    backoff = 0;
  }
  loop_head = b.addr;
  loop_blocks = 0;
  loop_head_cycles = cycles;
  loop_head_instructions = instructions;
  snapshot_valid = false;
  volatile_read = false;
  iter_mmio_valid = false;
  is_idle = false;
}

void Cpu::Impl::idle_check(BlockInfo& b) {
  std::uint64_t period = cycles - loop_head_cycles;
  std::uint64_t period_instructions = instructions - loop_head_instructions;
  loop_head_cycles = cycles;
  loop_head_instructions = instructions;
  loop_blocks = 0;
  std::optional<std::uint32_t> polled;
  if (iter_mmio_valid) polled = iter_mmio_read;
  iter_mmio_valid = false;
  if (volatile_read) {
    volatile_read = false;
    snapshot_valid = false;
    is_idle = false;
    return;
  }
  std::uint32_t now_regs[kNumSnapshot];
  void* ptrs[kNumSnapshot];
  for (int i = 0; i < kNumSnapshot; ++i) ptrs[i] = &now_regs[i];
  uc_reg_read_batch(uc, const_cast<int*>(kSnapshotRegs), ptrs, kNumSnapshot);
  if (!snapshot_valid || std::memcmp(now_regs, snapshot, sizeof snapshot) != 0) {
    bool was_valid = snapshot_valid;
    std::memcpy(snapshot, now_regs, sizeof snapshot);
    snapshot_valid = true;
    is_idle = false;
    if (was_valid) {
      // A loop that makes progress (a delay count): look again less often.
      backoff = std::min(kMaxBackoff, backoff ? backoff * 2 : 1u);
      skip_checks = backoff;
      snapshot_valid = false;
    }
    return;
  }
  // Fixed point: this iteration will repeat unchanged until an event changes what it reads.
  is_idle = true;
  idle_poll = polled;
  unsigned ipsr = now_regs[kSnapshotXpsr] & kIpsrMask;
  if (ipsr != 0 && !polled && !halted) {
    std::uint32_t pc = b.addr;
    halted = handler_name(pc, ipsr);
    diag.report(time_at(cycles), Severity::Fault, "CPU", "stuck-in-handler",
                "processor loops in " + *halted + " at PC " + hex32(pc) + " with no further progress");
  }
  if (!options.fast_forward || period == 0 || cycles >= stop_cycles) {
    // Running every iteration anyway: confirm the fixed point only now and then.
    skip_checks = 64;
    return;
  }
  std::uint64_t m = (stop_cycles - cycles) / period;
  // Never past an instruction limit: the core must arrive at it by executing.
  if (instruction_limit != Cpu::kNoLimit && period_instructions > 0)
    m = std::min(m, instruction_limit > instructions ? (instruction_limit - instructions) / period_instructions : 0);
  if (m == 0) return;
  std::uint64_t skipped = m * period;
  Picos t0 = time_at(cycles);
  cycles += skipped;
  instructions += m * period_instructions;
  loop_head_cycles = cycles;
  loop_head_instructions = instructions;
  block_start_cycles = cycles;
  ++stats.fast_forwards;
  stats.fast_forwarded += time_at(cycles) - t0;
}

}  // namespace gcsim
