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

// Classifies a memory instruction: direction and bytes per access. False for anything else.
bool classify_memory(unsigned id, MemOp& m) {
  switch (id) {
    case ARM_INS_STR:
    case ARM_INS_STRT:
    case ARM_INS_STREX:
    case ARM_INS_VSTR:
      m.store = true;
      m.width = 4;
      break;
    case ARM_INS_STRB:
    case ARM_INS_STRBT:
    case ARM_INS_STREXB:
      m.store = true;
      m.width = 1;
      break;
    case ARM_INS_STRH:
    case ARM_INS_STRHT:
    case ARM_INS_STREXH:
      m.store = true;
      m.width = 2;
      break;
    case ARM_INS_STRD:
    case ARM_INS_STREXD:
      m.store = true;
      m.width = 8;
      m.multi = true;
      break;
    case ARM_INS_LDR:
    case ARM_INS_LDRT:
    case ARM_INS_LDREX:
    case ARM_INS_VLDR:
      m.load = true;
      m.width = 4;
      break;
    case ARM_INS_LDRB:
    case ARM_INS_LDRBT:
    case ARM_INS_LDRSB:
    case ARM_INS_LDRSBT:
    case ARM_INS_LDREXB:
    case ARM_INS_TBB:
      m.load = true;
      m.width = 1;
      break;
    case ARM_INS_LDRH:
    case ARM_INS_LDRHT:
    case ARM_INS_LDRSH:
    case ARM_INS_LDRSHT:
    case ARM_INS_LDREXH:
    case ARM_INS_TBH:
      m.load = true;
      m.width = 2;
      break;
    case ARM_INS_LDRD:
    case ARM_INS_LDREXD:
      m.load = true;
      m.width = 8;
      m.multi = true;
      break;
    case ARM_INS_STM:
    case ARM_INS_STMIB:
    case ARM_INS_STMDA:
    case ARM_INS_STMDB:
    case ARM_INS_PUSH:
    case ARM_INS_VSTMIA:
    case ARM_INS_VSTMDB:
    case ARM_INS_VPUSH:
      m.store = true;
      m.multi = true;
      break;
    case ARM_INS_LDM:
    case ARM_INS_LDMIB:
    case ARM_INS_LDMDA:
    case ARM_INS_LDMDB:
    case ARM_INS_POP:
    case ARM_INS_VLDMIA:
    case ARM_INS_VLDMDB:
    case ARM_INS_VPOP:
      m.load = true;
      m.multi = true;
      break;
    default: return false;
  }
  return true;
}

// Where the access range of a memory instruction starts, from its operands.
void address_operands(unsigned id, const cs_arm& d, MemOp& m) {
  bool pair = id == ARM_INS_STRD || id == ARM_INS_STREXD || id == ARM_INS_LDRD || id == ARM_INS_LDREXD;
  if (m.multi && !pair) {
    bool implicit_sp = id == ARM_INS_PUSH || id == ARM_INS_POP || id == ARM_INS_VPUSH || id == ARM_INS_VPOP;
    m.decrement = id == ARM_INS_STMDB || id == ARM_INS_LDMDB || id == ARM_INS_PUSH || id == ARM_INS_VPUSH ||
                  id == ARM_INS_VSTMDB || id == ARM_INS_VLDMDB || id == ARM_INS_STMDA || id == ARM_INS_LDMDA;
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
void set_alignment(unsigned id, MemOp& m) {
  switch (id) {
    case ARM_INS_LDREXH:
    case ARM_INS_STREXH:
      m.align = 2;
      m.unit = 2;
      return;
    case ARM_INS_LDREX:
    case ARM_INS_STREX:
    case ARM_INS_LDRD:
    case ARM_INS_STRD:
    case ARM_INS_LDREXD:
    case ARM_INS_STREXD:
    case ARM_INS_VLDR:
    case ARM_INS_VSTR:
    case ARM_INS_LDM:
    case ARM_INS_LDMDB:
    case ARM_INS_STM:
    case ARM_INS_STMDB:
    case ARM_INS_VLDMIA:
    case ARM_INS_VLDMDB:
    case ARM_INS_VSTMIA:
    case ARM_INS_VSTMDB:
      m.align = 4;
      m.unit = 4;
      break;
    case ARM_INS_PUSH:
    case ARM_INS_POP:
    case ARM_INS_VPUSH:
    case ARM_INS_VPOP: m.unit = 4; return;
    default: m.unit = static_cast<std::uint8_t>(m.multi ? 4 : m.width); return;
  }
  if (m.base == UC_ARM_REG_SP || m.pc_base) m.align = 0;  // SP is word-aligned; a literal is placed aligned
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

// Cycle counts of the Cortex-M4 instruction timing table (zero wait states), refill P not included:
// data processing, multiply and multiply-accumulate (long ones too) 1; divide 2-12; a single load 2
// (1 when it pipelines behind another load or store), a store with an immediate offset 1 (the
// write buffer), other single stores 2 (1 pipelined); LDRD/STRD 3; LDM/STM/PUSH/POP 1+N; TBB/TBH
// 2+1; branches 1; IT 0-1; FPU add/subtract/multiply 1, multiply-accumulate (chained or fused) 3,
// divide and square root 14 (issued in 1: the integer pipeline goes on while the FPU works),
// VLDR/VSTR 2 (3 for a double), VLDM/VSTM/VPUSH/VPOP 1+N, VMOV 1 (2 between two core registers and a
// double); ISB 1+refill.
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
  for (int k = 0; k < d.op_count; ++k)
    if (d.operands[k].type == ARM_OP_REG && is_fp_reg(d.operands[k].reg)) t.fp = true;
  if (id == ARM_INS_VMRS || id == ARM_INS_VMSR) t.fp = true;
  switch (id) {
    case ARM_INS_B:
    case ARM_INS_BL:
    case ARM_INS_CBZ:
    case ARM_INS_CBNZ:
      t.branch = BranchKind::Direct;
      t.conditional = t.conditional || id == ARM_INS_CBZ || id == ARM_INS_CBNZ;
      break;
    case ARM_INS_BX:
    case ARM_INS_BLX: t.branch = d.operands[0].type == ARM_OP_IMM ? BranchKind::Direct : BranchKind::Indirect; break;
    case ARM_INS_TBB:
    case ARM_INS_TBH:
      t.branch = BranchKind::Table;
      set(3, 3);
      break;
    case ARM_INS_LDR:
    case ARM_INS_LDRB:
    case ARM_INS_LDRH:
    case ARM_INS_LDRSB:
    case ARM_INS_LDRSH:
    case ARM_INS_LDRT:
    case ARM_INS_LDRBT:
    case ARM_INS_LDRHT:
    case ARM_INS_LDRSBT:
    case ARM_INS_LDRSHT:
    case ARM_INS_LDREX:
    case ARM_INS_LDREXB:
    case ARM_INS_LDREXH:
      t.load = t.load_store = true;
      set(2, 2);
      break;
    case ARM_INS_STR:
    case ARM_INS_STRB:
    case ARM_INS_STRH: {
      t.load_store = true;
      bool indexed = false;
      for (int k = 0; k < d.op_count; ++k)
        if (d.operands[k].type == ARM_OP_MEM && d.operands[k].mem.index != ARM_REG_INVALID) indexed = true;
      t.store_imm = !indexed;
      if (indexed) set(2, 2);
      break;
    }
    case ARM_INS_STRT:
    case ARM_INS_STRBT:
    case ARM_INS_STRHT:
    case ARM_INS_STREX:
    case ARM_INS_STREXB:
    case ARM_INS_STREXH:
      t.load_store = true;
      set(2, 2);
      break;
    case ARM_INS_LDRD:
    case ARM_INS_STRD:
    case ARM_INS_LDREXD:
    case ARM_INS_STREXD:
      t.load = id == ARM_INS_LDRD || id == ARM_INS_LDREXD;
      set(3, 3);
      break;
    case ARM_INS_LDM:
    case ARM_INS_LDMDB:
    case ARM_INS_POP:
    case ARM_INS_STM:
    case ARM_INS_STMDB:
    case ARM_INS_PUSH:
    case ARM_INS_VLDMIA:
    case ARM_INS_VLDMDB:
    case ARM_INS_VSTMIA:
    case ARM_INS_VSTMDB:
    case ARM_INS_VPUSH:
    case ARM_INS_VPOP: {
      bool implicit_sp = id == ARM_INS_POP || id == ARM_INS_PUSH || id == ARM_INS_VPUSH || id == ARM_INS_VPOP;
      unsigned n = listed - (implicit_sp ? 0 : 1);
      t.load = id == ARM_INS_LDM || id == ARM_INS_LDMDB || id == ARM_INS_POP || id == ARM_INS_VLDMIA ||
               id == ARM_INS_VLDMDB || id == ARM_INS_VPOP;
      set(1 + n, 1 + n);
      break;
    }
    case ARM_INS_SDIV:
    case ARM_INS_UDIV:
      t.divide = true;
      set(2, 12);
      break;
    case ARM_INS_IT:
      t.it = true;
      t.conditional = false;  // Capstone gives it its first condition; it is not itself conditional
      set(0, 1);
      break;
    case ARM_INS_VLDR:
    case ARM_INS_VSTR: {
      t.load = id == ARM_INS_VLDR;
      const unsigned n = d.op_count > 0 && is_double_reg(d.operands[0].reg) ? 3 : 2;
      set(n, n);
      break;
    }
    case ARM_INS_VMOV:
      if (d.op_count >= 3) set(2, 2);  // two core registers to or from a double or a pair of singles
      break;
    case ARM_INS_VMLA:
    case ARM_INS_VMLS:
    case ARM_INS_VNMLA:
    case ARM_INS_VNMLS:
    case ARM_INS_VFMA:
    case ARM_INS_VFMS:
    case ARM_INS_VFNMA:
    case ARM_INS_VFNMS:
      set(1, 3);
      t.fp_latency = 3;
      break;
    case ARM_INS_VDIV:
    case ARM_INS_VSQRT:
      set(1, 14);
      t.fp_latency = 14;
      break;
    case ARM_INS_ISB:
      t.branch = BranchKind::None;
      set(2, 4);  // 1 + a refill of 1-3
      break;
    default: break;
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
    for (std::uint32_t i = 0; i < b.ninsn; ++i) b.offsets.push_back(static_cast<std::uint16_t>(2 * i));
    return;
  }
  b.operands.clear();
  b.operand_regs = 0;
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
    MemOp m;
    m.insn = idx;
    m.insn_addr = static_cast<std::uint32_t>(insn_->address);
    bool is_mem = classify_memory(id, m);
    if (id == ARM_INS_VSTR || id == ARM_INS_VLDR) {
      for (int k = 0; k < d.op_count; ++k)
        if (d.operands[k].type == ARM_OP_REG && is_double_reg(d.operands[k].reg)) m.width = 8;
    }
    if (m.store) b.flags |= kHasStore;
    switch (id) {
      case ARM_INS_CPS:
      case ARM_INS_MSR: b.flags |= kCheckAfter | kNotIdle; break;
      case ARM_INS_SVC:
      case ARM_INS_BKPT:
      case ARM_INS_WFI:
      case ARM_INS_WFE:
      case ARM_INS_SEV:
      case ARM_INS_UDF:
      case ARM_INS_VMSR:
      case ARM_INS_VMRS: b.flags |= kNotIdle; break;
      default: break;
    }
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
      address_operands(id, d, m);
      set_alignment(id, m);
      b.mems.push_back(m);
      add_operand(id, m, regs, b);
    }
    trace_values(*insn_, b.timing.back(), in_it, regs);
  }
  for (const RunTimeOperand& o : b.operands)
    for (const TracedValue* v : {&o.base, &o.index})
      if (v->kind == TracedValue::Entry) b.operand_regs |= static_cast<std::uint16_t>(1u << v->reg);
  b.ninsn = static_cast<std::uint32_t>(b.offsets.size());
}

}  // namespace gcsim
