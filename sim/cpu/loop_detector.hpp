#pragma once
// Inside the processor: loops whose next passes are known without executing them, the one place
// that decides so. A loop of up to kMaxLoopBlocks blocks that stores nothing and comes round with
// the same registers is at a fixed point: only a scheduled event can change what it reads. A
// counting loop (loop_shape.hpp) whose last two passes stepped its values as its instructions say
// goes on stepping them until a branch may go another way. Either way time jumps by whole passes
// to the last pass boundary before the next event, the end of the run or an instruction limit
// (and for a counting loop, before the pass that may leave). What the block hook does on every
// block (step) is inline; the rest is in idle.cpp.
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/cpu/block.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/loop_shape.hpp"

namespace gcsim::cpu_detail {

constexpr unsigned kMaxLoopBlocks = 8;
constexpr unsigned kMaxBackoff = 1024;

// The core registers compared between two passes of a loop; the general ones first, which a loop
// that makes progress changes, so that most checks read no more than those.
inline const int kCoreRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
inline const int kSystemRegs[] = {UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                                  UC_ARM_REG_CONTROL};
constexpr int kNumCore = sizeof kCoreRegs / sizeof kCoreRegs[0];
constexpr int kNumSystem = sizeof kSystemRegs / sizeof kSystemRegs[0];

class LoopDetector {
 public:
  explicit LoopDetector(Cpu::Impl& core) : core_(core) {}
  ~LoopDetector();
  LoopDetector(const LoopDetector&) = delete;
  LoopDetector& operator=(const LoopDetector&) = delete;

  // At the start of every block that may belong to a loop whose passes are known (nothing beyond
  // registers and memory), with the core's counts before it; a block that does not forgets the
  // candidate.
  void step(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions);
  // A block that stores: a fixed point no more, perhaps a pass of a counting loop.
  void store_step(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions);
  void forget() {
    head_ = 0;
    store_head_ = 0;
  }
  // A peripheral read in this pass, and the address it read.
  void note_io_read(std::uint32_t addr) {
    io_read_ = addr;
    io_read_valid_ = true;
  }
  // A read of a value that moves with time alone: this pass is not a fixed point.
  void note_volatile_read() { volatile_read_ = true; }
  // Forgets the candidate loop and what was learnt about it (after an exception entry or return).
  void reset();

  // Checkpoints (sim/core/snapshot.hpp): everything but the shapes cached by pass, which are
  // derived from the code alone.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.head_, s.blocks_, s.skip_checks_, s.volatile_read_, s.io_read_valid_, s.io_read_,
                    s.head_cycles_, s.head_instructions_, s.path_, s.store_head_, s.store_blocks_, s.store_skip_,
                    s.store_backoff_, s.store_skip_blocks_, s.store_head_cycles_, s.store_head_instructions_,
                    s.store_path_, s.snapshot_valid_, s.backoff_, s.core_regs_, s.system_regs_, s.idle_poll_, s.idle_,
                    s.halted_, s.primed_);
  }
  // Code changed under the cached shapes.
  void forget_shapes() { shapes_.clear(); }

  bool idle() const { return idle_; }
  std::optional<std::uint32_t> poll_address() const { return idle_ ? idle_poll_ : std::nullopt; }
  const std::optional<std::string>& halted_in() const { return halted_; }
  void clear_after_core_reset() {
    idle_poll_.reset();
    halted_.reset();
    reset();
  }

 private:
  [[gnu::noinline]] void restart(BlockInfo& b);
  [[gnu::noinline]] void check(BlockInfo& b);
  // The fixed point holds: jump over the passes before the next event.
  void advance_fixed_point(std::uint64_t period, std::uint64_t period_instructions);
  // Passes that may be advanced without executing them: up to the last pass boundary before the
  // next event, the end of the run, or an instruction limit.
  std::uint64_t passes_before_stop(std::uint64_t period, std::uint64_t period_instructions) const;
  // Skips m passes of `period` cycles as executing them would count them; the device time skipped.
  Picos skip_passes(std::uint64_t m, std::uint64_t period, std::uint64_t period_instructions);

  // Counting loops: the shape of the pass just run (cached by loop head), the state it started
  // from and what it predicts for the next pass boundary; then, a pass later, the advance.
  // A loop with stores came round to its head.
  [[gnu::noinline]] void store_check(BlockInfo& b, std::uint64_t cycles, std::uint64_t instructions);
  const LoopShape* shape_of_pass(std::uint32_t head, const std::uint32_t* path, unsigned blocks);
  LoopShape::Memory memory() const;
  void prime_counting(const LoopShape* shape, std::uint32_t head, const std::uint32_t (&regs)[kNumCore],
                      std::uint64_t period);
  bool advance_counting(const LoopShape* shape, std::uint32_t head, const std::uint32_t (&regs)[kNumCore],
                        std::uint64_t period, std::uint64_t period_instructions);
  std::uint32_t read_nzcv() const;

  // What step() reads on every block first.
  Cpu::Impl& core_;
  std::uint32_t head_ = 0;  // 0: no candidate loop
  unsigned blocks_ = 0;
  unsigned skip_checks_ = 0;
  bool volatile_read_ = false;
  bool io_read_valid_ = false;
  std::uint32_t io_read_ = 0;
  std::uint64_t head_cycles_ = 0, head_instructions_ = 0;
  std::array<std::uint32_t, kMaxLoopBlocks> path_{};  // the blocks after the head in this pass
  // Loops that store are followed apart, from a block that stores as their head, so that the
  // candidates for a fixed point are chosen as they always were.
  std::uint32_t store_head_ = 0;
  unsigned store_blocks_ = 0;
  unsigned store_skip_ = 0, store_backoff_ = 0, store_skip_blocks_ = 0;
  std::uint64_t store_head_cycles_ = 0, store_head_instructions_ = 0;
  std::array<std::uint32_t, kMaxLoopBlocks> store_path_{};
  // The registers at the previous check.
  bool snapshot_valid_ = false;
  unsigned backoff_ = 0;
  std::array<std::uint32_t, kNumCore> core_regs_{};
  std::array<std::uint32_t, kNumSystem> system_regs_{};
  std::optional<std::uint32_t> idle_poll_;
  bool idle_ = false;
  std::optional<std::string> halted_;

  // By the blocks of a pass (head first); nullopt: not a counting loop.
  std::map<std::vector<std::uint32_t>, std::optional<LoopShape>> shapes_;
  std::vector<std::uint32_t> key_;
  csh cs_ = 0;
  // Set at the check before the last pass.
  struct Primed {
    bool valid = false;
    std::uint32_t head = 0;
    std::uint64_t period = 0;
    LoopState start, predicted;
  } primed_;
};

}  // namespace gcsim::cpu_detail
