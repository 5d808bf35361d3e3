#include "sim/cpu/block.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gcsim {

int uc_reg_of(unsigned cs_reg) {
  if (cs_reg >= ARM_REG_R0 && cs_reg <= ARM_REG_R12) return UC_ARM_REG_R0 + static_cast<int>(cs_reg - ARM_REG_R0);
  switch (cs_reg) {
    case ARM_REG_SP: return UC_ARM_REG_SP;
    case ARM_REG_LR: return UC_ARM_REG_LR;
    case ARM_REG_PC: return UC_ARM_REG_PC;
    default: return -1;
  }
}

int BlockInfo::index_of(std::uint32_t pc) const {
  if (pc < addr || pc >= addr + size) return -1;
  std::uint32_t off = pc - addr;
  auto it = std::lower_bound(offsets.begin(), offsets.end(), off);
  if (it == offsets.end()) return -1;
  return static_cast<int>(it - offsets.begin());
}

BlockDecoder::BlockDecoder() {
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs_) != CS_ERR_OK)
    throw std::runtime_error("cpu: cannot open Capstone");
  cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
  insn_ = cs_malloc(cs_);
}

BlockDecoder::~BlockDecoder() {
  if (insn_) cs_free(insn_, 1);
  if (cs_) cs_close(&cs_);
}

namespace {

bool is_fp_reg(unsigned r) { return (r >= ARM_REG_S0 && r <= ARM_REG_S31) || (r >= ARM_REG_D0 && r <= ARM_REG_D31); }
bool is_double_reg(unsigned r) { return r >= ARM_REG_D0 && r <= ARM_REG_D31; }

// One row per instruction kind: the direction and width of its memory access, its timing class
// with its least and most cycles (Cortex-M4 TRM 3.3, FPU 7.2.3; refill P not included), and what
// the run loop and the fault checks need to know. A new instruction is one row here.
enum class Dir : std::uint8_t { None, Load, Store };
enum class Form : std::uint8_t {
  Plain,   // least/most as given
  Single,  // one load or store: pipelines behind a load
  Pair,    // LDRD/STRD and the exclusive pair: two words
  List,    // LDM/STM/PUSH/POP and the FP forms: 1 + N
  FpData,  // VLDR/VSTR: 2, 3 for a double
  Table,   // TBB/TBH: a load, an add, then the refill
  Branch,  // target in the encoding, or (BX/BLX Rm) in a register
  Divide,
  It,
  FpMove,  // VMOV: 1, 2 between two core registers and a double or a pair of singles
  FpLong,  // issued in 1, the FPU busy for `most` cycles
};
// Row flags.
constexpr std::uint16_t kBuffered = 1u << 0;       // STR/STRB/STRH: with an immediate offset 1 cycle (write buffer)
constexpr std::uint16_t kImplicitSp = 1u << 1;     // PUSH/POP/VPUSH/VPOP: SP is the base
constexpr std::uint16_t kDecrement = 1u << 2;      // DB/DA addressing: the range ends at the base
constexpr std::uint16_t kAlignWord = 1u << 3;      // always checked for word alignment (not SP or PC based)
constexpr std::uint16_t kAlignHalf = 1u << 4;      // LDREXH/STREXH: always checked for halfword alignment
constexpr std::uint16_t kStackUnit = 1u << 5;      // accesses of 4 bytes, alignment not checked (SP is aligned)
constexpr std::uint16_t kCompareBranch = 1u << 6;  // CBZ/CBNZ: conditional whatever the IT state
constexpr std::uint16_t kRowCheckAfter = 1u << 7;  // may unmask interrupts
constexpr std::uint16_t kRowNotIdle = 1u << 8;     // side effects beyond the core registers

struct KindRow {
  unsigned id;
  Dir dir;
  std::uint8_t width;  // bytes per access (0: from the register list)
  Form form;
  std::uint8_t least, most;
  std::uint16_t flags;
};

constexpr KindRow kKinds[] = {
    // Loads and stores.
    {ARM_INS_LDR, Dir::Load, 4, Form::Single, 2, 2, 0},
    {ARM_INS_LDRT, Dir::Load, 4, Form::Single, 2, 2, 0},
    {ARM_INS_LDREX, Dir::Load, 4, Form::Single, 2, 2, kAlignWord},
    {ARM_INS_LDRB, Dir::Load, 1, Form::Single, 2, 2, 0},
    {ARM_INS_LDRBT, Dir::Load, 1, Form::Single, 2, 2, 0},
    {ARM_INS_LDRSB, Dir::Load, 1, Form::Single, 2, 2, 0},
    {ARM_INS_LDRSBT, Dir::Load, 1, Form::Single, 2, 2, 0},
    {ARM_INS_LDREXB, Dir::Load, 1, Form::Single, 2, 2, 0},
    {ARM_INS_LDRH, Dir::Load, 2, Form::Single, 2, 2, 0},
    {ARM_INS_LDRHT, Dir::Load, 2, Form::Single, 2, 2, 0},
    {ARM_INS_LDRSH, Dir::Load, 2, Form::Single, 2, 2, 0},
    {ARM_INS_LDRSHT, Dir::Load, 2, Form::Single, 2, 2, 0},
    {ARM_INS_LDREXH, Dir::Load, 2, Form::Single, 2, 2, kAlignHalf},
    {ARM_INS_STR, Dir::Store, 4, Form::Single, 2, 2, kBuffered},
    {ARM_INS_STRB, Dir::Store, 1, Form::Single, 2, 2, kBuffered},
    {ARM_INS_STRH, Dir::Store, 2, Form::Single, 2, 2, kBuffered},
    {ARM_INS_STRT, Dir::Store, 4, Form::Single, 2, 2, 0},
    {ARM_INS_STRBT, Dir::Store, 1, Form::Single, 2, 2, 0},
    {ARM_INS_STRHT, Dir::Store, 2, Form::Single, 2, 2, 0},
    {ARM_INS_STREX, Dir::Store, 4, Form::Single, 2, 2, kAlignWord},
    {ARM_INS_STREXB, Dir::Store, 1, Form::Single, 2, 2, 0},
    {ARM_INS_STREXH, Dir::Store, 2, Form::Single, 2, 2, kAlignHalf},
    {ARM_INS_LDRD, Dir::Load, 8, Form::Pair, 3, 3, kAlignWord},
    {ARM_INS_LDREXD, Dir::Load, 8, Form::Pair, 3, 3, kAlignWord},
    {ARM_INS_STRD, Dir::Store, 8, Form::Pair, 3, 3, kAlignWord},
    {ARM_INS_STREXD, Dir::Store, 8, Form::Pair, 3, 3, kAlignWord},
    {ARM_INS_LDM, Dir::Load, 0, Form::List, 1, 1, kAlignWord},
    {ARM_INS_LDMIB, Dir::Load, 0, Form::List, 1, 1, 0},
    {ARM_INS_LDMDA, Dir::Load, 0, Form::List, 1, 1, kDecrement},
    {ARM_INS_LDMDB, Dir::Load, 0, Form::List, 1, 1, kDecrement | kAlignWord},
    {ARM_INS_POP, Dir::Load, 0, Form::List, 1, 1, kImplicitSp | kStackUnit},
    {ARM_INS_VLDMIA, Dir::Load, 0, Form::List, 1, 1, kAlignWord},
    {ARM_INS_VLDMDB, Dir::Load, 0, Form::List, 1, 1, kDecrement | kAlignWord},
    {ARM_INS_VPOP, Dir::Load, 0, Form::List, 1, 1, kImplicitSp | kStackUnit},
    {ARM_INS_STM, Dir::Store, 0, Form::List, 1, 1, kAlignWord},
    {ARM_INS_STMIB, Dir::Store, 0, Form::List, 1, 1, 0},
    {ARM_INS_STMDA, Dir::Store, 0, Form::List, 1, 1, kDecrement},
    {ARM_INS_STMDB, Dir::Store, 0, Form::List, 1, 1, kDecrement | kAlignWord},
    {ARM_INS_PUSH, Dir::Store, 0, Form::List, 1, 1, kImplicitSp | kDecrement | kStackUnit},
    {ARM_INS_VSTMIA, Dir::Store, 0, Form::List, 1, 1, kAlignWord},
    {ARM_INS_VSTMDB, Dir::Store, 0, Form::List, 1, 1, kDecrement | kAlignWord},
    {ARM_INS_VPUSH, Dir::Store, 0, Form::List, 1, 1, kImplicitSp | kDecrement | kStackUnit},
    {ARM_INS_VLDR, Dir::Load, 4, Form::FpData, 2, 2, kAlignWord},
    {ARM_INS_VSTR, Dir::Store, 4, Form::FpData, 2, 2, kAlignWord},
    {ARM_INS_TBB, Dir::Load, 1, Form::Table, 3, 3, 0},
    {ARM_INS_TBH, Dir::Load, 2, Form::Table, 3, 3, 0},
    // Branches, divide, IT, barriers.
    {ARM_INS_B, Dir::None, 0, Form::Branch, 1, 1, 0},
    {ARM_INS_BL, Dir::None, 0, Form::Branch, 1, 1, 0},
    {ARM_INS_CBZ, Dir::None, 0, Form::Branch, 1, 1, kCompareBranch},
    {ARM_INS_CBNZ, Dir::None, 0, Form::Branch, 1, 1, kCompareBranch},
    {ARM_INS_BX, Dir::None, 0, Form::Branch, 1, 1, 0},
    {ARM_INS_BLX, Dir::None, 0, Form::Branch, 1, 1, 0},
    {ARM_INS_SDIV, Dir::None, 0, Form::Divide, 2, 12, 0},
    {ARM_INS_UDIV, Dir::None, 0, Form::Divide, 2, 12, 0},
    {ARM_INS_IT, Dir::None, 0, Form::It, 0, 1, 0},
    {ARM_INS_ISB, Dir::None, 0, Form::Plain, 2, 4, 0},  // 1 + a refill of 1-3
    // The FPU.
    {ARM_INS_VMOV, Dir::None, 0, Form::FpMove, 1, 1, 0},
    {ARM_INS_VMLA, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VMLS, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VNMLA, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VNMLS, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VFMA, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VFMS, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VFNMA, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VFNMS, Dir::None, 0, Form::FpLong, 1, 3, 0},
    {ARM_INS_VDIV, Dir::None, 0, Form::FpLong, 1, 14, 0},
    {ARM_INS_VSQRT, Dir::None, 0, Form::FpLong, 1, 14, 0},
    {ARM_INS_VMRS, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_VMSR, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    // System: what the run loop must see.
    {ARM_INS_CPS, Dir::None, 0, Form::Plain, 1, 1, kRowCheckAfter | kRowNotIdle},
    {ARM_INS_MSR, Dir::None, 0, Form::Plain, 1, 1, kRowCheckAfter | kRowNotIdle},
    {ARM_INS_SVC, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_BKPT, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_WFI, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_WFE, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_SEV, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
    {ARM_INS_UDF, Dir::None, 0, Form::Plain, 1, 1, kRowNotIdle},
};

// Every other instruction: data processing, multiply and multiply-accumulate (long ones too),
// moves, FP add/subtract/multiply: 1 cycle.
constexpr KindRow kPlainRow{ARM_INS_INVALID, Dir::None, 0, Form::Plain, 1, 1, 0};

const KindRow& row_of(unsigned id) {
  static const std::vector<const KindRow*> by_id = [] {
    std::vector<const KindRow*> v(ARM_INS_ENDING, &kPlainRow);
    for (const KindRow& r : kKinds) v[r.id] = &r;
    return v;
  }();
  return id < by_id.size() ? *by_id[id] : kPlainRow;
}

// A memory instruction's direction and bytes per access, from its row. False for anything else.
bool classify_memory(const KindRow& row, const cs_arm& d, MemOp& m) {
  if (row.dir == Dir::None) return false;
  m.load = row.dir == Dir::Load;
  m.store = row.dir == Dir::Store;
  m.multi = row.form == Form::Pair || row.form == Form::List;
  m.width = row.width;
  if (row.form == Form::FpData)
    for (int k = 0; k < d.op_count; ++k)
      if (d.operands[k].type == ARM_OP_REG && is_double_reg(d.operands[k].reg)) m.width = 8;
  return true;
}

// Where the access range of a memory instruction starts, from its operands.
void address_operands(const KindRow& row, unsigned id, const cs_arm& d, MemOp& m) {
  if (row.form == Form::List) {
    const bool implicit_sp = (row.flags & kImplicitSp) != 0;
    m.decrement = (row.flags & kDecrement) != 0;
    int first = implicit_sp ? 0 : 1;
    m.base = implicit_sp ? UC_ARM_REG_SP : (d.op_count > 0 ? uc_reg_of(d.operands[0].reg) : -1);
    std::uint32_t bytes = 0;
    for (int k = first; k < d.op_count; ++k) bytes += is_double_reg(d.operands[k].reg) ? 8 : 4;
    m.width = bytes;
    return;
  }
  for (int k = 0; k < d.op_count; ++k) {
    const cs_arm_op& op = d.operands[k];
    if (op.type != ARM_OP_MEM) continue;
    m.pc_base = op.mem.base == ARM_REG_PC;
    m.base = uc_reg_of(op.mem.base);
    m.index = op.mem.index != ARM_REG_INVALID ? uc_reg_of(op.mem.index) : -1;
    m.disp = op.mem.disp;
    m.subtract = op.subtracted || op.mem.scale < 0;
    m.shift = op.shift.type == ARM_SFT_LSL ? op.shift.value : static_cast<unsigned>(op.mem.lshift);
    if (id == ARM_INS_TBH) m.shift = 1;
    return;
  }
}

// The alignment the Cortex-M4 always checks, and the size of one access (ARMv7-M A3.2.1).
void set_alignment(const KindRow& row, MemOp& m) {
  if (row.flags & kAlignHalf) {
    m.align = 2;
    m.unit = 2;
  } else if (row.flags & kStackUnit) {
    m.unit = 4;
  } else if (row.flags & kAlignWord) {
    m.align = 4;
    m.unit = 4;
    if (m.base == UC_ARM_REG_SP || m.pc_base) m.align = 0;  // SP is word-aligned; a literal is placed aligned
  } else {
    m.unit = static_cast<std::uint8_t>(m.multi ? 4 : m.width);
  }
}

// Bit n for core register Rn (SP 13, LR 14, PC 15), 0 for any other register.
std::uint16_t core_bit(unsigned cs_reg) {
  if (cs_reg >= ARM_REG_R0 && cs_reg <= ARM_REG_R12) return static_cast<std::uint16_t>(1u << (cs_reg - ARM_REG_R0));
  switch (cs_reg) {
    case ARM_REG_SP: return 1u << 13;
    case ARM_REG_LR: return 1u << 14;
    case ARM_REG_PC: return 1u << 15;
    default: return 0;
  }
}

constexpr std::uint16_t kPcBit = 1u << 15;

// Core register number (0-14) of a Capstone register, -1 for PC and anything else.
int core_number(unsigned cs_reg) {
  std::uint16_t bit = core_bit(cs_reg);
  if (bit == 0 || bit == kPcBit) return -1;
  return __builtin_ctz(bit);
}

TracedValue plus(TracedValue v, std::int64_t k) {
  if (v.kind == TracedValue::Const)
    v.value += static_cast<std::uint32_t>(k);
  else if (v.kind != TracedValue::Unknown)
    v.offset += static_cast<std::int32_t>(k);
  return v;
}

// Follows what each core register holds through one instruction: constants (MOV, MOVW, MOVT, ADR),
// literal loads, copies and additions of a constant; anything else a register is written with
// (and every write inside an IT block, which may not happen) makes it unknown.
void trace_values(const cs_insn& in, const InsnTiming& t, bool in_it, TracedValue (&regs)[15]) {
  const cs_arm& d = in.detail->arm;
  const unsigned id = in.id;
  const int rd = d.op_count > 0 && d.operands[0].type == ARM_OP_REG ? core_number(d.operands[0].reg) : -1;
  TracedValue v;  // the new value of rd, Unknown unless worked out below
  bool traced = false;
  auto reg_op = [&](int k) { return d.operands[k].type == ARM_OP_REG ? core_number(d.operands[k].reg) : -1; };
  auto imm_op = [&](int k) { return d.operands[k].type == ARM_OP_IMM; };
  const bool plain = d.operands[d.op_count > 0 ? d.op_count - 1 : 0].shift.type == ARM_SFT_INVALID;
  if (rd >= 0 && !in_it && plain) {
    traced = true;
    if ((id == ARM_INS_MOV || id == ARM_INS_MOVW) && d.op_count == 2 && imm_op(1)) {
      v = {TracedValue::Const, 0, static_cast<std::uint32_t>(d.operands[1].imm), 0};
    } else if (id == ARM_INS_MOV && d.op_count == 2 && reg_op(1) >= 0) {
      v = regs[reg_op(1)];
    } else if (id == ARM_INS_MOVT && regs[rd].kind == TracedValue::Const && imm_op(1)) {
      v = regs[rd];
      v.value = (v.value & 0xFFFFu) | (static_cast<std::uint32_t>(d.operands[1].imm) << 16);
    } else if (id == ARM_INS_ADR && d.op_count == 2 && imm_op(1)) {
      v = {TracedValue::Const, 0, static_cast<std::uint32_t>(((in.address + 4) & ~3u) + d.operands[1].imm), 0};
    } else if ((id == ARM_INS_ADD || id == ARM_INS_SUB || id == ARM_INS_ADDW || id == ARM_INS_SUBW) &&
               imm_op(d.op_count - 1) && (d.op_count == 2 || reg_op(1) >= 0)) {
      const int rn = d.op_count == 2 ? rd : reg_op(1);
      const std::int64_t k = d.operands[d.op_count - 1].imm;
      v = plus(regs[rn], id == ARM_INS_SUB || id == ARM_INS_SUBW ? -k : k);
    } else if (t.literal && id == ARM_INS_LDR) {
      v = {TracedValue::Literal, 0, t.literal_addr, 0};
    } else {
      traced = false;
    }
  }
  for (int r = 0; r < 15; ++r)
    if (t.writes & (1u << r)) regs[r] = TracedValue{};
  if (traced) regs[rd] = v;
}

}  // namespace

// The timing class of an instruction from its row (kKinds) and its operands: the register list's
// length, an index register on a store, a double on VLDR/VSTR and VMOV, what a branch's target is.
InsnTiming BlockDecoder::classify(const cs_insn& in) const {
  const cs_arm& d = in.detail->arm;
  InsnTiming t;
  t.wide = in.size == 4;
  t.conditional = d.cc != ARM_CC_AL && d.cc != ARM_CC_INVALID;
  cs_regs reads, writes;
  std::uint8_t nreads = 0, nwrites = 0;
  if (cs_regs_access(cs_, &in, reads, &nreads, writes, &nwrites) == CS_ERR_OK)
    for (unsigned k = 0; k < nwrites; ++k) t.writes |= core_bit(writes[k]);
  auto set = [&t](unsigned least, unsigned most) {
    t.cycles = static_cast<std::uint8_t>(least);
    t.cycles_max = static_cast<std::uint8_t>(most);
  };
  unsigned listed = 0;  // registers in a register list
  for (int k = 0; k < d.op_count; ++k)
    if (d.operands[k].type == ARM_OP_REG) listed += is_double_reg(d.operands[k].reg) ? 2 : 1;
  for (int k = 0; k < d.op_count; ++k) {
    const cs_arm_op& op = d.operands[k];
    if (op.type != ARM_OP_MEM) continue;
    t.address_regs = static_cast<std::uint16_t>(core_bit(op.mem.base) | core_bit(op.mem.index));
    t.literal = op.mem.base == ARM_REG_PC;
    if (t.literal) t.literal_addr = static_cast<std::uint32_t>(((in.address + 4) & ~3u) + op.mem.disp);
  }
  unsigned id = in.id;
  const KindRow& row = row_of(id);
  for (int k = 0; k < d.op_count; ++k)
    if (d.operands[k].type == ARM_OP_REG && is_fp_reg(d.operands[k].reg)) t.fp = true;
  if (id == ARM_INS_VMRS || id == ARM_INS_VMSR) t.fp = true;
  set(row.least, row.most);
  t.load = row.dir == Dir::Load;
  switch (row.form) {
    case Form::Plain: break;
    case Form::Single: {
      t.load_store = true;
      bool indexed = false;
      for (int k = 0; k < d.op_count; ++k)
        if (d.operands[k].type == ARM_OP_MEM && d.operands[k].mem.index != ARM_REG_INVALID) indexed = true;
      t.store_imm = (row.flags & kBuffered) && !indexed;
      if (t.store_imm) set(1, 1);
      break;
    }
    case Form::Pair: break;
    case Form::List: {
      unsigned n = listed - ((row.flags & kImplicitSp) ? 0 : 1);
      set(1 + n, 1 + n);
      break;
    }
    case Form::FpData: {
      const unsigned n = d.op_count > 0 && is_double_reg(d.operands[0].reg) ? 3 : 2;
      set(n, n);
      break;
    }
    case Form::Table: t.branch = BranchKind::Table; break;
    case Form::Branch:
      t.branch = d.op_count > 0 && d.operands[0].type == ARM_OP_REG && (id == ARM_INS_BX || id == ARM_INS_BLX)
                     ? BranchKind::Indirect
                     : BranchKind::Direct;
      t.conditional = t.conditional || (row.flags & kCompareBranch);
      break;
    case Form::Divide: t.divide = true; break;
    case Form::It:
      t.it = true;
      t.conditional = false;  // Capstone gives it its first condition; it is not itself conditional
      break;
    case Form::FpMove:
      if (d.op_count >= 3) set(2, 2);  // two core registers to or from a double or a pair of singles
      break;
    case Form::FpLong: t.fp_latency = row.most; break;
  }
  // Anything else that writes PC (MOV pc, ADD pc, LDR pc, POP {.., pc}, LDM {.., pc}) branches to
  // a value it computes or loads.
  if (t.branch == BranchKind::None && (t.writes & kPcBit) && id != ARM_INS_BL) t.branch = BranchKind::Indirect;
  if (t.branch != BranchKind::None) t.writes &= static_cast<std::uint16_t>(~kPcBit);
  return t;
}

// A single load or store through a register the decoder can trace: a load may read flash, a
// halfword or word access through LDR/STR/LDRH/STRH may be unaligned. SP-based accesses are
// neither (the stack is in RAM, SP word-aligned), literal loads are timed from their encoding.
void BlockDecoder::add_operand(unsigned id, const MemOp& m, const TracedValue (&regs)[15], BlockInfo& b) const {
  if (m.pc_base || m.base < 0 || m.base == UC_ARM_REG_SP) return;
  const bool pair = id == ARM_INS_LDRD || id == ARM_INS_STRD || id == ARM_INS_LDREXD || id == ARM_INS_STREXD;
  if (m.multi && !pair) return;
  const int base = m.base == UC_ARM_REG_LR ? 14 : m.base - UC_ARM_REG_R0;
  if (base < 0 || base > 14 || regs[base].kind == TracedValue::Unknown) return;
  RunTimeOperand o;
  o.insn = m.insn;
  o.kind = m.load ? RunTimeOperand::Load : RunTimeOperand::Store;
  o.unit = m.unit ? m.unit : 4;
  o.may_be_unaligned = m.align == 0 && o.unit > 1 && id != ARM_INS_VLDR && id != ARM_INS_VSTR;
  if (o.kind == RunTimeOperand::Store && !o.may_be_unaligned) return;
  o.base = regs[base];
  o.disp = m.disp;
  o.subtract = m.subtract;
  o.shift = static_cast<std::uint8_t>(m.shift);
  if (m.index >= 0) {
    const int index = m.index == UC_ARM_REG_LR ? 14 : m.index - UC_ARM_REG_R0;
    if (index < 0 || index > 12 || regs[index].kind == TracedValue::Unknown) return;
    o.index = regs[index];
  }
  b.operands.push_back(o);
}

void BlockDecoder::decode(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, BlockInfo& b) {
  b.addr = addr;
  b.size = size;
  b.flags = 0;
  b.offsets.clear();
  b.mems.clear();
  b.divs.clear();
  b.in_it.clear();
  b.timing.clear();
  b.cost_generation = 0;
  if (size == 0 || code == nullptr) {
    b.ninsn = size / 2;
    b.timing.assign(b.ninsn, InsnTiming{});
    b.flags = kNotIdle | kHasStore;
    b.kept_regs = 0;
    for (std::uint32_t i = 0; i < b.ninsn; ++i) b.offsets.push_back(static_cast<std::uint16_t>(2 * i));
    return;
  }
  b.operands.clear();
  b.operand_regs = 0;
  std::uint16_t kept = 0x1FFF;
  TracedValue regs[15];
  for (int r = 0; r < 15; ++r) regs[r] = TracedValue{TracedValue::Entry, static_cast<std::uint8_t>(r), 0, 0};
  unsigned it_left = 0;
  std::size_t left = size;
  std::uint64_t a = addr;
  while (left > 0) {
    if (!cs_disasm_iter(cs_, &code, &left, &a, insn_)) {
      // Not decodable by Capstone: step by the Thumb length rule (first half-word 0b11101, 0b11110
      // or 0b11111 in bits 15:11 starts a 32-bit instruction).
      std::uint16_t hw = static_cast<std::uint16_t>(code[0] | (left > 1 ? code[1] << 8 : 0));
      std::size_t len = (hw >> 11) >= 0x1D ? 4 : 2;
      len = std::min(len, left);
      b.offsets.push_back(static_cast<std::uint16_t>(a - addr));
      b.timing.push_back(InsnTiming{});
      b.flags |= kNotIdle | kHasStore;
      kept = 0;
      code += len;
      left -= len;
      a += len;
      continue;
    }
    std::uint16_t idx = static_cast<std::uint16_t>(b.offsets.size());
    b.offsets.push_back(static_cast<std::uint16_t>(insn_->address - addr));
    const cs_arm& d = insn_->detail->arm;
    unsigned id = insn_->id;
    const bool in_it = it_left > 0;
    if (it_left > 0) {
      b.in_it.push_back(idx);
      --it_left;
    }
    // IT, ITT, ITTE...: one to four following instructions, one per letter after the I.
    if (id == ARM_INS_IT) it_left = static_cast<unsigned>(std::strlen(insn_->mnemonic)) - 1;
    b.timing.push_back(classify(*insn_));
    {
      cs_regs reads, writes;
      std::uint8_t nreads = 0, nwrites = 0;
      if (d.writeback || cs_regs_access(cs_, insn_, reads, &nreads, writes, &nwrites) != CS_ERR_OK)
        kept = 0;
      else
        for (unsigned k = 0; k < nwrites; ++k) kept &= static_cast<std::uint16_t>(~core_bit(writes[k]));
      kept &= static_cast<std::uint16_t>(~b.timing.back().writes);
    }
    MemOp m;
    m.insn = idx;
    m.insn_addr = static_cast<std::uint32_t>(insn_->address);
    const KindRow& row = row_of(id);
    bool is_mem = classify_memory(row, d, m);
    if (m.store) b.flags |= kHasStore;
    if (row.flags & kRowCheckAfter) b.flags |= kCheckAfter;
    if (row.flags & kRowNotIdle) b.flags |= kNotIdle;
    for (int k = 0; k < d.op_count; ++k) {
      const cs_arm_op& op = d.operands[k];
      if (op.type == ARM_OP_REG && is_fp_reg(op.reg))
        b.flags |= kNotIdle;  // the fixed-point test compares core registers only
    }
    if ((id == ARM_INS_SDIV || id == ARM_INS_UDIV) && d.op_count >= 2) {
      b.divs.push_back(DivOp{idx, uc_reg_of(d.operands[d.op_count - 1].reg), m.insn_addr});
      const int rn = core_number(d.operands[d.op_count - 2].reg), rm = core_number(d.operands[d.op_count - 1].reg);
      if (rn >= 0 && rm >= 0 && regs[rn].kind != TracedValue::Unknown && regs[rm].kind != TracedValue::Unknown) {
        RunTimeOperand o;
        o.insn = idx;
        o.kind = RunTimeOperand::Divide;
        o.is_signed = id == ARM_INS_SDIV;
        o.base = regs[rn];
        o.index = regs[rm];
        b.operands.push_back(o);
        b.timing.back().divide_at_run_time = true;
      }
    }
    if (is_mem) {
      if (m.multi && m.load) kept = 0;
      address_operands(row, id, d, m);
      set_alignment(row, m);
      b.mems.push_back(m);
      add_operand(id, m, regs, b);
    }
    trace_values(*insn_, b.timing.back(), in_it, regs);
  }
  for (const RunTimeOperand& o : b.operands)
    for (const TracedValue* v : {&o.base, &o.index})
      if (v->kind == TracedValue::Entry) b.operand_regs |= static_cast<std::uint16_t>(1u << v->reg);
  b.ninsn = static_cast<std::uint32_t>(b.offsets.size());
  b.kept_regs = kept;
}

}  // namespace gcsim
