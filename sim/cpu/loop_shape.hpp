#pragma once
// Counting loops in closed form: the passes of a loop whose only effect is to step core registers
// and a few fixed memory words by constants, and whose way round is decided by comparisons of such
// values with constants, are known in advance.
//
// A LoopShape is recognised from the decoded instructions of the blocks of one pass (never from
// addresses or symbols of a particular image). It accepts a small set of instructions whose effect
// on a register or word is "another register or word plus a constant", or a constant: ADD/SUB (and
// their flag-setting forms) with an immediate or a register the loop never writes, MOV, CMP/CMN,
// NOP, LDR/STR of a word at a fixed address (a base register the loop never writes, an
// immediate offset, no write-back) in RAM (or a load from flash, which no store can change), and
// the branches between the blocks: B, B<cond>, CBZ/CBNZ. Anything else (a peripheral, a moving
// address, a call, a shift, IT) is not a counting loop.
//
// For such a loop, pass n's state is pass 0's plus n times a constant step: if the step observed
// between two executed passes equals the step the interpreter computes for the next one, the
// trajectory is affine from then on (each value is one other value plus a constant, so equal
// consecutive steps propagate). A branch's decision depends on NZCV of a subtraction or addition
// of such values (or on a value being zero), and those flags can change only where one of the
// operands, or the result, crosses a wrap point or the result crosses zero: passes() returns the
// number of passes before the first such crossing, during which every branch goes as in pass 0.
#include <capstone/capstone.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace gcsim {

// The state at a pass boundary: r0-r12, SP, LR, NZCV, and the RAM words the loop touches (in the
// order a pass first touches them). Fixed in size: a loop is looked at on every entry.
struct LoopState {
  static constexpr int kRegs = 15;
  static constexpr unsigned kMaxWords = 16;
  std::uint32_t r[kRegs] = {};
  std::uint32_t nzcv = 0;  // xPSR bits 31:28, in bits 3:0
  unsigned nwords = 0;
  std::uint32_t addr[kMaxWords] = {}, value[kMaxWords] = {};
  bool same_words(const LoopState& o) const;
};

class LoopShape {
 public:
  struct Block {
    std::uint32_t addr = 0;
    std::vector<std::uint8_t> code;
  };
  // What lies at a word the loop reads or writes: RAM, where it keeps its counters; read-only
  // memory (flash), whose literals no store changes; or anything else, which rules the loop out.
  enum class Place : std::uint8_t { Other, Ram, ReadOnly };
  struct Memory {
    std::function<Place(std::uint32_t addr)> place;
    // The word at `addr` as memory holds it now (a RAM word the state does not list yet, a literal).
    std::function<std::uint32_t(std::uint32_t addr)> read;
  };

  // The blocks of one pass, in the order they ran, the first being the loop head. nullopt when
  // they are not a counting loop.
  static std::optional<LoopShape> recognise(csh cs, const std::vector<Block>& pass);
  const std::vector<std::uint32_t>& path() const { return path_; }

  // What a pass decides on: NZCV of x - y (or x + y) as each flag-setting instruction sets them
  // (those the branches read, and those the pass leaves behind), or x being zero (CBZ/CBNZ).
  struct Guard {
    bool zero_test = false;
    bool add = false;
    std::uint32_t x = 0, y = 0;
  };
  struct Guards {
    static constexpr unsigned kMax = 32;
    Guard g[kMax];
    unsigned n = 0;
  };
  // One pass from `from`, as the core executes it; `to` gets the state at the end. A word the
  // pass touches that `from` does not list is read from `mem` and added to `from`. False when
  // the pass does not come round the recorded path or touches memory a counting loop may not.
  bool run(LoopState& from, const Memory& mem, LoopState& to, Guards& guards) const;

  // Passes from pass 0, whose guards are `g0`, that are known to set every flag and decide every
  // branch as pass 0 does, the next pass's guards being `g1` (so each value steps by the difference).
  static std::uint64_t passes(const Guards& g0, const Guards& g1);

  struct Op;

 private:
  std::vector<Op> ops_;
  std::vector<std::uint32_t> path_;     // block addresses of a pass
  std::vector<std::size_t> block_end_;  // index in ops_ after each block's last op
};
struct LoopShape::Op {
  enum class Kind : std::uint8_t { Add, Sub, Mov, Cmp, Cmn, Load, Store, Nop, Branch, CondBranch, Cbz, Cbnz };
  Kind kind = Kind::Nop;
  bool sets_flags = false;
  std::int8_t rd = -1, rn = -1, rm = -1;  // register indices 0..14; rm -1: the immediate
  std::uint32_t imm = 0;                  // operand, offset, or branch target
  std::uint32_t literal = 0;              // PC-relative load: its address
  bool pc_literal = false;
  arm_cc cc = ARM_CC_AL;
  std::uint32_t next = 0;  // address after the instruction (the fall-through of a branch)
};

}  // namespace gcsim
