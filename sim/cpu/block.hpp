#pragma once
// Block analysis: what the processor needs to know about a basic block that Unicorn translated,
// worked out once per block with Capstone and kept in a direct-mapped cache of blocks.
//
// For each block: the offset of each instruction, its memory instructions (enough to recompute
// an effective address from live registers, so that a peripheral access can be tied to the
// instruction that made it), the instructions an IT instruction makes conditional, and flags for
// the run loop and the idle detector. Decoding needs Capstone only, not a running engine, so a
// block can be analysed (and tested) from its bytes alone.
#include <capstone/capstone.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gcsim {

// A memory instruction of a block, enough to recompute its effective address from live registers.
struct MemOp {
  std::uint16_t insn = 0;  // index in the block
  bool load = false, store = false;
  bool multi = false;      // LDM/STM/PUSH/POP/LDRD/STRD/VLDM...: a range of accesses
  bool decrement = false;  // DB addressing: the range ends at the base
  bool pc_base = false;
  int base = -1, index = -1;  // Unicorn register ids
  unsigned shift = 0;
  bool subtract = false;
  std::int32_t disp = 0;
  std::uint32_t width = 4;  // bytes covered (whole range for multi)
  std::uint32_t insn_addr = 0;
  // Alignment the core checks on every execution (4 for LDM/STM, LDRD/STRD, LDREX, VLDR/VSTR and
  // VLDM/VSTM, 2 for LDREXH), 0 for none; SP-based forms are left out, SP being always
  // word-aligned. `unit` is the size of one access (1, 2 or 4), which CCR.UNALIGN_TRP checks.
  std::uint8_t align = 0;
  std::uint8_t unit = 0;
};

// An SDIV or UDIV, for CCR.DIV_0_TRP.
struct DivOp {
  std::uint16_t insn = 0;
  int divisor = -1;  // Unicorn register id
  std::uint32_t insn_addr = 0;
};

// How an instruction is timed: its class, read from the Cortex-M4's instruction timing table, and
// what the pairing rules between neighbours need. Decided once, from the encoding alone.
enum class BranchKind : std::uint8_t {
  None,
  Direct,    // B, BL, CBZ/CBNZ: the target is in the encoding
  Indirect,  // BX, BLX Rm, POP {..pc}, LDR pc, LDM {..pc}, MOV/ADD pc: the target is a register or a load
  Table,     // TBB/TBH: a load, an add, then the refill
};

struct InsnTiming {
  std::uint8_t cycles = 1;      // issue cycles, refill not included, at the least
  std::uint8_t cycles_max = 1;  // at the most (operand-dependent: divide; folding: IT)
  BranchKind branch = BranchKind::None;
  bool conditional = false;  // B<c>, CBZ/CBNZ or inside an IT block: may not change PC
  bool wide = false;         // 32-bit encoding
  bool load_store = false;   // a single load or store: pipelines with a neighbouring one
  bool load = false;
  bool store_imm = false;  // STR Rt, [Rn, #imm]: one cycle through the write buffer
  bool literal = false;    // LDR Rt, [PC, #imm]: a data read from the code memory
  bool it = false;         // the IT instruction itself: may fold onto its neighbour
  bool divide = false;
  bool divide_at_run_time = false;  // its operands are known when its block starts
  bool fp = false;                  // uses the FPU's registers: waits for a long FP operation in flight
  std::uint8_t fp_latency = 0;      // VDIV/VSQRT, VMLA/VFMA...: cycles the FPU works on after issue
  std::uint16_t writes = 0;         // core registers written, bit n for Rn
  std::uint16_t address_regs = 0;   // core registers the address of a load or store is formed from
  std::uint32_t literal_addr = 0;   // address read by a literal load
};

// What a register holds at some instruction of a block, as far as the decoder can tell from the
// block alone: what register `reg` held at the block's start, or the word of flash at `value`
// (a literal), or the constant `value`; plus `offset`.
struct TracedValue {
  enum Kind : std::uint8_t { Unknown, Entry, Literal, Const };
  Kind kind = Unknown;
  std::uint8_t reg = 0;  // core register number (13 SP, 14 LR) for Entry
  std::uint32_t value = 0;
  std::int32_t offset = 0;
};

// What the cycle model needs at run time from an instruction: the address of a load that may read
// flash, or of a halfword or word access that may be unaligned (base + disp +/- index << shift),
// or the two operands of a divide (base: dividend, index: divisor). Evaluated when the block
// starts, from the registers then and the literal words.
struct RunTimeOperand {
  enum Kind : std::uint8_t { Load, Store, Divide };
  std::uint16_t insn = 0;
  Kind kind = Load;
  std::uint8_t unit = 4;          // bytes of one access
  bool may_be_unaligned = false;  // LDR/STR/LDRH/STRH (the other forms fault when unaligned)
  bool subtract = false;
  bool is_signed = false;  // SDIV
  std::uint8_t shift = 0;
  std::int32_t disp = 0;
  TracedValue base, index;  // index kind Unknown: no index
};

// Block flags.
inline constexpr std::uint32_t kHasStore = 1u << 0;
inline constexpr std::uint32_t kNotIdle = 1u << 1;     // side effects beyond registers: never a fixed point
inline constexpr std::uint32_t kCheckAfter = 1u << 2;  // may unmask interrupts (CPSIE, MSR)
inline constexpr std::uint32_t kHasPcHook = 1u << 3;

inline constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;  // address of an empty cache slot

struct BlockInfo {
  std::uint32_t addr = kNoBlock;
  std::uint32_t size = 0;
  std::uint32_t ninsn = 0;
  std::uint32_t flags = 0;
  // Costs, filled by the cycle model for its configuration `cost_generation` (kept next to the
  // fields above: the block hook reads them all on every block).
  std::uint32_t cost_generation = 0;
  std::uint32_t cycles = 0;                     // the block's cycles when its last instruction does not branch
  std::uint32_t taken_extra = 0;                // more when its last, conditional, branch is taken
  std::uint32_t fetch_wait = 0;                 // non-zero: entering the block's first flash line may stall
  std::uint32_t first_line = 0, last_line = 0;  // 128-bit flash lines of the first and last instruction
  std::uint32_t last_line_cycles = 0;           // cycles executed in the last line (prefetch overlap)
  std::vector<std::uint16_t> offsets;           // of each instruction from addr
  std::vector<MemOp> mems;
  std::vector<DivOp> divs;
  std::vector<std::uint16_t> in_it;   // indices of the instructions an IT instruction makes conditional
  std::vector<InsnTiming> timing;     // one per instruction
  std::vector<std::uint32_t> before;  // cycles before instruction i from the block's start (ninsn + 1)
  // Where the cached flash decides at run time (typical timing, a cache on): each flash line the
  // fetch enters inside the block, and each literal load from flash, with the instruction at which
  // the stall falls and (lines) the cycles spent in the line before, which the prefetch overlaps.
  struct RunTimeLine {
    std::uint16_t insn = 0;
    bool literal = false;
    std::uint32_t line = 0;
    std::uint32_t covered = 0;
  };
  std::vector<RunTimeLine> run_time_lines;
  std::vector<RunTimeOperand> operands;  // by instruction, in order
  std::uint16_t operand_regs = 0;        // core registers (bit n for Rn) the operands read at the start
  // Of those, the ones that can cost anything under the cost generation (a divide under typical, an
  // access that may be unaligned, a load while flash has wait states), in order, and the core
  // registers they read: most blocks read none, and reading registers from the engine is dear.
  std::vector<RunTimeOperand> live_operands;
  std::uint16_t live_operand_regs = 0;
  // R0-R12 that no instruction of the block writes (none when the block writes back a base, loads
  // several registers or holds an instruction Capstone cannot tell the registers of): a register
  // read when a block starts still holds that value after a run of such blocks.
  std::uint16_t kept_regs = 0;

  // Index of the instruction at or after `pc` inside this block, -1 outside it.
  int index_of(std::uint32_t pc) const;
  // Address of instruction `idx` (the block's start for an index outside it).
  std::uint32_t insn_addr(int idx) const {
    return addr + (idx >= 0 && idx < static_cast<int>(offsets.size()) ? offsets[idx] : 0);
  }
};

// Capstone's view of Thumb code, M-profile.
class BlockDecoder {
 public:
  BlockDecoder();
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Fills `b` from the `size` bytes of code at `addr`. A block whose bytes cannot be read
  // (`code` null) is counted as half-words and never taken for idle.
  void decode(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, BlockInfo& b);

 private:
  InsnTiming classify(const cs_insn& insn) const;
  void add_operand(unsigned id, const MemOp& m, const TracedValue (&regs)[15], BlockInfo& b) const;
  csh cs_ = 0;
  cs_insn* insn_ = nullptr;
};

// Unicorn register id of a Capstone core register, -1 for none.
int uc_reg_of(unsigned cs_reg);

}  // namespace gcsim
