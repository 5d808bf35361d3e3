// The loop detector (loop_detector.hpp): idle fixed points, counting loops, and the jump over
// their known passes.
#include <algorithm>
#include <cstring>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim::cpu_detail {

LoopDetector::~LoopDetector() {
  if (cs_) cs_close(&cs_);
}

void LoopDetector::reset() {
  head_ = 0;
  store_head_ = 0;
  primed_.valid = false;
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
  const unsigned blocks = blocks_;
  blocks_ = 0;
  std::optional<std::uint32_t> polled;
  if (io_read_valid_) polled = io_read_;
  io_read_valid_ = false;
  if (volatile_read_) {
    volatile_read_ = false;
    snapshot_valid_ = false;
    primed_.valid = false;
    idle_ = false;
    return;
  }
  // The general registers first: a loop that makes progress changes one of them, and the rest
  // need not be read.
  std::uint32_t core_now[kNumCore];
  read_regs(c.uc, kCoreRegs, core_now);
  bool same = snapshot_valid_ && std::memcmp(core_now, core_regs_.data(), sizeof core_regs_) == 0;
  std::uint32_t system_now[kNumSystem];
  if (same || !snapshot_valid_) read_regs(c.uc, kSystemRegs, system_now);
  same = same && std::memcmp(system_now, system_regs_.data(), sizeof system_regs_) == 0;
  if (!same) {
    bool was_valid = snapshot_valid_;
    idle_ = false;
    if (was_valid) {
      snapshot_valid_ = false;
      if (!polled && primed_.valid &&
          advance_counting(shape_of_pass(b.addr, path_.data(), blocks), b.addr, core_now, period, period_instructions))
        return;
      // A loop that makes progress and is not known in closed form: look again less often.
      backoff_ = std::min(kMaxBackoff, backoff_ ? backoff_ * 2 : 1u);
      skip_checks_ = backoff_;
    } else {
      std::memcpy(core_regs_.data(), core_now, sizeof core_regs_);
      std::memcpy(system_regs_.data(), system_now, sizeof system_regs_);
      snapshot_valid_ = true;
      if (!polled && c.options.fast_forward) prime_counting(shape_of_pass(b.addr, path_.data(), blocks), b.addr, core_now, period);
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
                  "processor loops in " + *halted_ + " at PC " + hex(pc) + " with no further progress");
  }
  // A debugger's read watchpoint must see every pass's read, so no pass may be skipped.
  if (!c.options.fast_forward || period == 0 || c.cycles >= c.stop_cycles || c.debug.watches_reads()) {
    // Running every pass anyway: confirm the fixed point only now and then.
    skip_checks_ = 64;
    return;
  }
  advance_fixed_point(period, period_instructions);
}

std::uint64_t LoopDetector::passes_before_stop(std::uint64_t period, std::uint64_t period_instructions) const {
  const Cpu::Impl& c = core_;
  if (period == 0 || c.cycles >= c.stop_cycles) return 0;
  std::uint64_t m = (c.stop_cycles - c.cycles) / period;
  // Never past an instruction limit: the core must arrive at it by executing.
  if (c.instruction_limit != Cpu::kNoLimit && period_instructions > 0)
    m = std::min(m, c.instruction_limit > c.instructions
                        ? (c.instruction_limit - c.instructions) / period_instructions
                        : 0);
  return m;
}

void LoopDetector::advance_fixed_point(std::uint64_t period, std::uint64_t period_instructions) {
  Cpu::Impl& c = core_;
  const std::uint64_t m = passes_before_stop(period, period_instructions);
  if (m == 0) return;
  ++c.stats.fast_forwards;
  c.stats.fast_forwarded += skip_passes(m, period, period_instructions);
}

Picos LoopDetector::skip_passes(std::uint64_t m, std::uint64_t period, std::uint64_t period_instructions) {
  Cpu::Impl& c = core_;
  const Picos t0 = c.time_at(c.cycles);
  c.cycles += m * period;
  c.instructions += m * period_instructions;
  head_cycles_ = c.cycles;
  head_instructions_ = c.instructions;
  c.block_start_cycles = c.cycles;
  c.stats.skipped_instructions += m * period_instructions;
  return c.time_at(c.cycles) - t0;
}

// --- counting loops ----------------------------------------------------------------------------

void LoopDetector::store_check(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions) {
  const std::uint64_t period = cycles - store_head_cycles_, period_instructions = instructions - store_head_instructions_;
  const unsigned blocks = store_blocks_;
  store_head_cycles_ = cycles;
  store_head_instructions_ = instructions;
  store_blocks_ = 0;
  // Passes of the same length as the one that was not known are looked at less often; another
  // way round (the loop entered again from outside) is looked at at once.
  if (store_skip_ > 0 && blocks == store_skip_blocks_) {
    --store_skip_;
    return;
  }
  if (blocks != store_skip_blocks_) store_backoff_ = 0;
  store_skip_ = 0;
  store_skip_blocks_ = blocks;
  if (!core_.options.fast_forward) {
    store_skip_ = kMaxBackoff;
    return;
  }
  const LoopShape* shape = shape_of_pass(b.addr, store_path_.data(), blocks);
  std::uint32_t regs[kNumCore];
  read_regs(core_.uc, kCoreRegs, regs);
  if (primed_.valid && primed_.head == b.addr) {
    if (advance_counting(shape, b.addr, regs, period, period_instructions)) {
      store_head_cycles_ = core_.cycles;
      store_head_instructions_ = core_.instructions;
      return;
    }
    // Not known in closed form: look again less often.
    store_backoff_ = std::min(kMaxBackoff, store_backoff_ ? store_backoff_ * 2 : 1u);
    store_skip_ = store_backoff_;
    return;
  }
  prime_counting(shape, b.addr, regs, period);
  if (!primed_.valid) {
    store_backoff_ = std::min(kMaxBackoff, store_backoff_ ? store_backoff_ * 2 : 1u);
    store_skip_ = store_backoff_;
  }
}

const LoopShape* LoopDetector::shape_of_pass(std::uint32_t head, const std::uint32_t* blocks_after, unsigned blocks) {
  Cpu::Impl& c = core_;
  key_.assign(1, head);
  key_.insert(key_.end(), blocks_after, blocks_after + blocks);
  auto it = shapes_.find(key_);
  if (it != shapes_.end()) return it->second ? &*it->second : nullptr;
  // A bound on what is remembered; shapes are recognised again when met again.
  if (shapes_.size() >= 4096) shapes_.clear();
  std::optional<LoopShape>& shape = shapes_[key_];
  if (cs_ == 0) {
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs_) != CS_ERR_OK) return nullptr;
    cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
  }
  std::vector<LoopShape::Block> pass;
  for (std::uint32_t a : key_) {
    const BlockInfo& bi = c.blocks_base[(a >> 1) & kBlockCacheMask];
    if (bi.addr != a || bi.size == 0) return nullptr;
    LoopShape::Block blk{a, std::vector<std::uint8_t>(bi.size)};
    if (uc_mem_read(c.uc, a, blk.code.data(), bi.size) != UC_ERR_OK) return nullptr;
    pass.push_back(std::move(blk));
  }
  shape = LoopShape::recognise(cs_, pass);
  return shape ? &*shape : nullptr;
}

LoopShape::Memory LoopDetector::memory() const {
  const Cpu::Impl* c = &core_;
  return LoopShape::Memory{
      [c](std::uint32_t a) {
        if (c->mem.in_ram(a, 4)) return c->debug.watched(a, 4) ? LoopShape::Place::Other : LoopShape::Place::Ram;
        if (c->mem.map.flash.holds(a, 4) || c->mem.map.flash_alias.holds(a, 4)) return LoopShape::Place::ReadOnly;
        return LoopShape::Place::Other;
      },
      [c](std::uint32_t a) {
        std::uint32_t v = 0;
        c->mem.read_direct(a, &v, 4);
        return v;
      }};
}

std::uint32_t LoopDetector::read_nzcv() const { return core_.read_reg(UC_ARM_REG_XPSR) >> 28; }

void LoopDetector::prime_counting(const LoopShape* shape, std::uint32_t head, const std::uint32_t (&regs)[kNumCore],
                                  std::uint64_t period) {
  primed_.valid = false;
  if (shape == nullptr) return;
  LoopState& start = primed_.start;
  std::copy(std::begin(regs), std::end(regs), start.r);
  start.nzcv = read_nzcv();
  start.nwords = 0;
  LoopShape::Guards guards;
  if (!shape->run(start, memory(), primed_.predicted, guards)) return;
  primed_.head = head;
  primed_.period = period;
  primed_.valid = true;
}

bool LoopDetector::advance_counting(const LoopShape* shape, std::uint32_t head, const std::uint32_t (&regs)[kNumCore],
                                    std::uint64_t period, std::uint64_t period_instructions) {
  Cpu::Impl& c = core_;
  const bool primed = primed_.valid && primed_.head == head && primed_.period == period;
  primed_.valid = false;
  if (!primed || shape == nullptr || period_instructions == 0 || !c.options.fast_forward) return false;
  const LoopShape::Memory mem = memory();
  // The pass that just ran did what the instructions say.
  LoopState now;
  std::copy(std::begin(regs), std::end(regs), now.r);
  now.nzcv = read_nzcv();
  LoopState next, after;
  LoopShape::Guards g0, g1;
  if (!shape->run(now, mem, next, g0)) return false;
  const LoopState& start = primed_.start;
  const LoopState& predicted = primed_.predicted;
  if (!std::equal(std::begin(now.r), std::end(now.r), predicted.r) || now.nzcv != predicted.nzcv ||
      !now.same_words(predicted) || start.nwords != now.nwords)
    return false;
  // It stepped every value as the next pass will: the steps hold from here on.
  LoopState step = now;
  for (int i = 0; i < LoopState::kRegs; ++i) {
    step.r[i] = now.r[i] - start.r[i];
    if (next.r[i] - now.r[i] != step.r[i]) return false;
  }
  for (unsigned i = 0; i < now.nwords; ++i) {
    if (start.addr[i] != now.addr[i] || next.addr[i] != now.addr[i]) return false;
    step.value[i] = now.value[i] - start.value[i];
    if (next.value[i] - now.value[i] != step.value[i]) return false;
  }
  const unsigned known = next.nwords;
  if (!shape->run(next, mem, after, g1) || next.nwords != known) return false;
  const std::uint64_t m = std::min(LoopShape::passes(g0, g1), passes_before_stop(period, period_instructions));
  if (m == 0) return false;

  // Registers, words and flags as after m passes (the flags as every one of them leaves them).
  const std::uint32_t k = static_cast<std::uint32_t>(m);  // steps wrap modulo 2^32 as the values do
  int ids[LoopState::kRegs];
  std::uint32_t values[LoopState::kRegs];
  void* ptrs[LoopState::kRegs];
  int n = 0;
  for (int i = 0; i < LoopState::kRegs; ++i) {
    if (step.r[i] == 0) continue;
    ids[n] = kCoreRegs[i];
    values[n] = now.r[i] + k * step.r[i];
    ptrs[n] = &values[n];
    ++n;
  }
  if (n > 0) uc_reg_write_batch(c.uc, ids, ptrs, n);
  for (unsigned i = 0; i < now.nwords; ++i) {
    if (step.value[i] == 0) continue;
    const std::uint32_t v = now.value[i] + k * step.value[i];
    uc_mem_write(c.uc, now.addr[i], &v, 4);
  }
  if (next.nzcv != now.nzcv) {
    const std::uint32_t xpsr = c.read_reg(UC_ARM_REG_XPSR);
    c.write_reg(UC_ARM_REG_XPSR, (xpsr & 0x0FFFFFFFu) | (next.nzcv << 28));
  }
  ++c.stats.closed_forms;
  c.stats.closed_form += skip_passes(m, period, period_instructions);
  // The passes after these run again; look at them at once.
  skip_checks_ = 0;
  backoff_ = 0;
  return true;
}

}  // namespace gcsim::cpu_detail
