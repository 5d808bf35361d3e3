/*
 * Decodes the blocks of one loop pass into a flat list of simple operations, interprets that list
 * on a register and word state, and bounds how many passes take the same branches. Recognition
 * comes first and refuses the whole pass at the first instruction it cannot model. Each run then
 * goes from one pass boundary to the next, keeping stores in the output state instead of writing
 * memory, and records the operands behind flag settings and zero tests as guards. The guards of
 * two consecutive runs give the step per pass, from which the earliest possible change of a flag
 * or decision is computed.
 */
#include "sim/cpu/loop_shape.hpp"

#include <algorithm>
#include <limits>

namespace gcsim {

namespace {

using Op = LoopShape::Op;
using Kind = Op::Kind;

constexpr std::uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;

// r0-r12, SP, LR as 0..14; -1 for anything else (PC included).
int index_of(unsigned cs_reg) {
  // Capstone numbers R0 to R12 consecutively, so a subtraction gives the index; SP and LR lie
  // elsewhere in its enumeration and need their own tests.
  if (cs_reg >= ARM_REG_R0 && cs_reg <= ARM_REG_R12) return static_cast<int>(cs_reg - ARM_REG_R0);
  if (cs_reg == ARM_REG_SP) return 13;
  if (cs_reg == ARM_REG_LR) return 14;
  return -1;
}

bool plain(const cs_arm_op& o) { return o.shift.type == ARM_SFT_INVALID || o.shift.value == 0; }

// The flags a condition reads.
std::uint32_t flags_read(arm_cc cc) {
  switch (cc) {
    case ARM_CC_EQ:
    case ARM_CC_NE: return kZ;
    case ARM_CC_HS:
    case ARM_CC_LO: return kC;
    case ARM_CC_MI:
    case ARM_CC_PL: return kN;
    case ARM_CC_VS:
    case ARM_CC_VC: return kV;
    case ARM_CC_HI:
    case ARM_CC_LS: return kC | kZ;
    case ARM_CC_GE:
    case ARM_CC_LT: return kN | kV;
    case ARM_CC_GT:
    case ARM_CC_LE: return kZ | kN | kV;
    // Zero also marks a condition that is not in the table; translate refuses a conditional branch
    // on one, because holds would call it true.
    default: return 0;
  }
}

bool holds(arm_cc cc, std::uint32_t f) {
  const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
  switch (cc) {
    case ARM_CC_EQ: return z;
    case ARM_CC_NE: return !z;
    case ARM_CC_HS: return c;
    case ARM_CC_LO: return !c;
    case ARM_CC_MI: return n;
    case ARM_CC_PL: return !n;
    case ARM_CC_VS: return v;
    case ARM_CC_VC: return !v;
    case ARM_CC_HI: return c && !z;
    case ARM_CC_LS: return !c || z;
    case ARM_CC_GE: return n == v;
    case ARM_CC_LT: return n != v;
    case ARM_CC_GT: return !z && n == v;
    case ARM_CC_LE: return z || n != v;
    default: return true;
  }
}

// NZCV of x + y + carry_in, as ADDS/CMN (carry 0) and SUBS/CMP (x + ~y + 1) set them.
std::uint32_t add_flags(std::uint32_t x, std::uint32_t y, unsigned carry) {
  // The sum is kept in 64 bits so that bit 32 is the carry out. For a subtraction C therefore
  // means no borrow: 5 - 3 is 5 + 0xFFFFFFFC + 1 = 0x100000002 and sets C, while 3 - 5 gives
  // 0xFFFFFFFE and clears it.
  const std::uint64_t wide = std::uint64_t{x} + y + carry;
  const std::uint32_t r = static_cast<std::uint32_t>(wide);
  std::uint32_t f = 0;
  if (r >> 31) f |= kN;
  if (r == 0) f |= kZ;
  if (wide >> 32) f |= kC;
  // Signed overflow happens when both addends differ in sign from the result: 0x7FFFFFFF + 1 =
  // 0x80000000 sets V.
  if (((x ^ r) & (y ^ r)) >> 31) f |= kV;
  return f;
}

// Translates one decoded instruction; false for anything a counting loop may not contain.
bool translate(const cs_insn& in, Op& op) {
  // The detail is filled in only when the Capstone handle has CS_OPT_DETAIL on, so the caller's
  // handle must have it.
  const cs_arm& d = in.detail->arm;
  op.next = static_cast<std::uint32_t>(in.address + in.size);
  op.sets_flags = d.update_flags;
  op.cc = d.cc == ARM_CC_INVALID ? ARM_CC_AL : d.cc;
  auto operand = [&](const cs_arm_op& o) {
    if (!plain(o)) return false;
    if (o.type == ARM_OP_IMM) {
      op.imm = static_cast<std::uint32_t>(o.imm);
      op.rm = -1;
      return true;
    }
    if (o.type != ARM_OP_REG) return false;
    op.rm = static_cast<std::int8_t>(index_of(o.reg));
    // A register without an index must be refused here, since run would take rm = -1 for an
    // immediate.
    return op.rm >= 0;
  };
  auto reg = [&](const cs_arm_op& o, std::int8_t& r) {
    if (o.type != ARM_OP_REG) return false;
    r = static_cast<std::int8_t>(index_of(o.reg));
    return r >= 0;
  };
  if (in.id != ARM_INS_B && op.cc != ARM_CC_AL) return false;  // conditional only inside IT
  switch (in.id) {
    case ARM_INS_NOP: op.kind = Kind::Nop; return true;
    case ARM_INS_ADD:
    case ARM_INS_ADDW:
    case ARM_INS_SUB:
    case ARM_INS_SUBW:
      op.kind = (in.id == ARM_INS_ADD || in.id == ARM_INS_ADDW) ? Kind::Add : Kind::Sub;
      // The two-operand form adds to its own destination; the comma expression copies rd into rn
      // once reg has set it.
      if (d.op_count == 2) return reg(d.operands[0], op.rd) && (op.rn = op.rd, operand(d.operands[1]));
      return d.op_count == 3 && reg(d.operands[0], op.rd) && reg(d.operands[1], op.rn) && operand(d.operands[2]);
    case ARM_INS_MOV:
    case ARM_INS_MOVW:
      op.kind = Kind::Mov;
      // A flag-setting MOV.W of a rotated immediate sets C from the rotation: not modelled here.
      if (op.sets_flags && in.size != 2) return false;
      return d.op_count == 2 && reg(d.operands[0], op.rd) && operand(d.operands[1]);
    case ARM_INS_CMP:
    case ARM_INS_CMN:
      op.kind = in.id == ARM_INS_CMP ? Kind::Cmp : Kind::Cmn;
      op.sets_flags = true;
      return d.op_count == 2 && reg(d.operands[0], op.rn) && operand(d.operands[1]);
    case ARM_INS_LDR:
    case ARM_INS_STR: {
      op.kind = in.id == ARM_INS_LDR ? Kind::Load : Kind::Store;
      // Write-back would move the base register as a side effect that Op has no field for.
      if (d.op_count != 2 || d.writeback || d.operands[1].type != ARM_OP_MEM) return false;
      if (!reg(d.operands[0], op.rd)) return false;
      const arm_op_mem& m = d.operands[1].mem;
      if (m.index != ARM_REG_INVALID) return false;
      op.imm = static_cast<std::uint32_t>(m.disp);
      if (m.base == ARM_REG_PC) {
        if (op.kind != Kind::Load) return false;
        op.pc_literal = true;
        // In Thumb code PC reads as the instruction's address plus 4, rounded down to a word: at
        // 0x102 with offset 8 the literal is at 0x104 + 8 = 0x10C.
        op.literal = static_cast<std::uint32_t>(((in.address + 4) & ~3u) + m.disp);
        return true;
      }
      op.rn = static_cast<std::int8_t>(index_of(m.base));
      return op.rn >= 0;
    }
    case ARM_INS_B:
      op.kind = op.cc == ARM_CC_AL ? Kind::Branch : Kind::CondBranch;
      if (op.kind == Kind::CondBranch && flags_read(op.cc) == 0) return false;
      return d.op_count == 1 && d.operands[0].type == ARM_OP_IMM &&
             (op.imm = static_cast<std::uint32_t>(d.operands[0].imm), true);
    case ARM_INS_CBZ:
    case ARM_INS_CBNZ:
      op.kind = in.id == ARM_INS_CBZ ? Kind::Cbz : Kind::Cbnz;
      return d.op_count == 2 && reg(d.operands[0], op.rn) && d.operands[1].type == ARM_OP_IMM &&
             (op.imm = static_cast<std::uint32_t>(d.operands[1].imm), true);
    default: return false;
  }
}

bool is_branch(Kind k) { return k == Kind::Branch || k == Kind::CondBranch || k == Kind::Cbz || k == Kind::Cbnz; }

// Passes until v, stepping by d each pass, first crosses the cut between c - 1 and c.
std::uint64_t crossing(std::uint32_t v, std::int64_t d, std::uint32_t c) {
  // A value that stands still crosses nothing, so it sets no limit.
  if (d == 0) return std::numeric_limits<std::uint64_t>::max();
  // The distance is taken modulo 2^32 in the direction of travel. Rising from 0 by 3 to the cut at
  // 10, it is 10, and the fourth pass (12) crosses; falling from 10 by 3 past the cut at 1, it is
  // also 10, and the fourth pass (-2) crosses.
  std::uint64_t dist = d > 0 ? static_cast<std::uint32_t>(c - v) : static_cast<std::uint32_t>(v - c + 1);
  // Zero means the value has just passed the cut in its direction of travel, so the next crossing
  // is a full turn away.
  if (dist == 0) dist = std::uint64_t{1} << 32;
  const std::uint64_t step = static_cast<std::uint64_t>(d > 0 ? d : -d);
  return (dist + step - 1) / step;
}

}  // namespace

std::optional<LoopShape> LoopShape::recognise(csh cs, const std::vector<Block>& pass) {
  if (pass.empty()) return std::nullopt;
  LoopShape s;
  cs_insn* in = cs_malloc(cs);
  bool ok = true;
  for (const Block& b : pass) {
    const std::uint8_t* code = b.code.data();
    std::size_t size = b.code.size();
    std::uint64_t addr = b.addr;
    bool ended = false;
    while (ok && size > 0 && cs_disasm_iter(cs, &code, &size, &addr, in)) {
      Op op;
      // A branch must be the last instruction of its block: anything decoded after one rejects the
      // pass, because run lets the last operation decide where the block goes.
      ok = !ended && translate(*in, op);
      ended = ended || is_branch(op.kind);
      if (ok) s.ops_.push_back(op);
    }
    // Bytes left over mean that decoding stopped early, and a shape lacking those instructions
    // would predict the wrong state.
    ok = ok && size == 0;
    s.path_.push_back(b.addr);
    s.block_end_.push_back(s.ops_.size());
    if (!ok) break;
  }
  cs_free(in, 1);
  if (!ok) return std::nullopt;
  return s;
}

// The comparison depends on order, which suits states whose words were listed in the order a pass
// first touched them.
bool LoopState::same_words(const LoopState& o) const {
  return nwords == o.nwords && std::equal(addr, addr + nwords, o.addr) && std::equal(value, value + nwords, o.value);
}

bool LoopShape::run(LoopState& from, const Memory& mem, LoopState& to, Guards& guards) const {
  // Both states start with the same word list and grow together, so from and to must be distinct
  // objects. After a false return, to is only partly advanced and from may have gained words.
  to = from;
  guards.n = 0;
  std::uint32_t set_flags = 0;  // the flags this pass has set so far
  auto value = [&](const Op& op) { return op.rm < 0 ? op.imm : to.r[op.rm]; };
  auto guard = [&](const Guard& g) {
    if (guards.n == Guards::kMax) return false;
    guards.g[guards.n++] = g;
    return true;
  };
  // The slot of the RAM word at `a`, read from memory the first time; null if not RAM.
  auto word = [&](std::uint32_t a) -> std::uint32_t* {
    if ((a & 3u) != 0) return nullptr;
    for (unsigned i = 0; i < to.nwords; ++i)
      if (to.addr[i] == a) return &to.value[i];
    // A first touch, even by a store, records the old value in from, so memory must still stand at
    // the pass boundary that from describes. A word beyond the 16 slots gives null, which ends the
    // run as false.
    if (to.nwords == LoopState::kMaxWords || from.nwords != to.nwords || mem.place(a) != Place::Ram) return nullptr;
    const std::uint32_t v = mem.read(a);
    from.addr[from.nwords] = to.addr[to.nwords] = a;
    from.value[from.nwords++] = v;
    to.value[to.nwords] = v;
    return &to.value[to.nwords++];
  };
  std::size_t op_index = 0;
  for (std::size_t blk = 0; blk < path_.size(); ++blk) {
    std::uint32_t next = 0;
    for (; op_index < block_end_[blk]; ++op_index) {
      const Op& op = ops_[op_index];
      next = op.next;
      switch (op.kind) {
        case Kind::Nop: break;
        case Kind::Add:
        case Kind::Sub:
        case Kind::Cmp:
        case Kind::Cmn: {
          const bool add = op.kind == Kind::Add || op.kind == Kind::Cmn;
          // Both operands are read before rd is written, so the guard holds the inputs even when
          // rd is also rn or rm.
          const std::uint32_t x = to.r[op.rn], y = value(op);
          const std::uint32_t r = add ? x + y : x - y;
          if (op.sets_flags) {
            to.nzcv = (add ? add_flags(x, y, 0) : add_flags(x, ~y, 1));
            set_flags = kN | kZ | kC | kV;
            if (!guard(Guard{false, add, x, y})) return false;
          }
          if (op.kind == Kind::Add || op.kind == Kind::Sub) to.r[op.rd] = r;
          break;
        }
        case Kind::Mov: {
          const std::uint32_t r = value(op);
          to.r[op.rd] = r;
          if (op.sets_flags) {
            // MOVS leaves C and V alone: moving 0 with only C set before gives Z and C.
            to.nzcv = (to.nzcv & (kC | kV)) | (r >> 31 ? kN : 0u) | (r == 0 ? kZ : 0u);
            set_flags |= kN | kZ;
            if (!guard(Guard{false, true, r, 0})) return false;  // N and Z of r + 0
          }
          break;
        }
        case Kind::Load:
        case Kind::Store: {
          const std::uint32_t a = op.pc_literal ? op.literal : to.r[op.rn] + op.imm;
          // A PC-relative literal skips the RAM lookup, so it is accepted only from read-only
          // memory.
          std::uint32_t* slot = op.pc_literal ? nullptr : word(a);
          if (slot == nullptr) {
            // A constant in flash is read as any literal is.
            if (op.kind != Kind::Load || (a & 3u) != 0 || mem.place(a) != Place::ReadOnly) return false;
            to.r[op.rd] = mem.read(a);
          } else if (op.kind == Kind::Load) {
            to.r[op.rd] = *slot;
          } else {
            *slot = to.r[op.rd];
          }
          break;
        }
        case Kind::Branch: next = op.imm; break;
        case Kind::CondBranch:
          // A branch on flags left from an earlier pass is refused, as no guard of this pass
          // covers them. After a MOVS alone, BEQ is accepted but BHI is not, since it also reads
          // C.
          if ((set_flags & flags_read(op.cc)) != flags_read(op.cc)) return false;
          if (holds(op.cc, to.nzcv)) next = op.imm;
          break;
        case Kind::Cbz:
        case Kind::Cbnz: {
          const std::uint32_t x = to.r[op.rn];
          if (!guard(Guard{true, false, x, 0})) return false;
          // Taken when the zero test agrees with the kind: CBZ with x = 0, or CBNZ with x = 5.
          if ((x == 0) == (op.kind == Kind::Cbz)) next = op.imm;
          break;
        }
      }
    }
    // The last block must lead back to the head; a pass that leaves the loop there fails like any
    // other change of path.
    const std::uint32_t expected = blk + 1 < path_.size() ? path_[blk + 1] : path_[0];
    if (next != expected) return false;
  }
  return true;
}

std::uint64_t LoopShape::passes(const Guards& g0, const Guards& g1) {
  // This value stands if no guard moves, so it means no limit found here, not a number of passes
  // to run.
  std::uint64_t n = std::numeric_limits<std::uint64_t>::max();
  if (g0.n != g1.n) return 0;
  // A step as a signed distance; one of a quarter of the range or more is not followed.
  auto step = [](std::uint32_t a, std::uint32_t b, bool& ok) {
    // The wrapped difference read as signed gives the short way round: 5 to 4 is -1, and
    // 0xFFFFFFFF to 1 is +2. With both operand steps below 2^30, the step of their sum or
    // difference stays below 2^31 and keeps its sign.
    const std::int64_t d = static_cast<std::int32_t>(b - a);
    ok = ok && d > -(std::int64_t{1} << 30) && d < (std::int64_t{1} << 30);
    return d;
  };
  for (unsigned i = 0; i < g0.n; ++i) {
    const Guard &a = g0.g[i], &b = g1.g[i];
    if (a.zero_test != b.zero_test || a.add != b.add) return 0;
    bool ok = true;
    const std::int64_t dx = step(a.x, b.x, ok);
    if (a.zero_test) {
      if (!ok) return 0;
      // Cuts on both sides of zero catch arrival and departure. For x = 5 stepping by -1 they give
      // 6 and 5, so five passes (5 to 1) are alike. A step of -2 gives 3, stopping even where x
      // jumps over zero.
      n = std::min({n, crossing(a.x, dx, 0), crossing(a.x, dx, 1)});
      continue;
    }
    const std::int64_t dy = step(a.y, b.y, ok);
    const std::uint32_t r0 = a.add ? a.x + a.y : a.x - a.y, r1 = b.add ? b.x + b.y : b.x - b.y;
    const std::int64_t dr = step(r0, r1, ok);
    if (!ok) return 0;
    // The flags of x -/+ y change only where x or y wraps (unsigned or signed), or the result
    // crosses zero or its sign boundary.
    for (std::uint32_t cut : {0u, 0x80000000u}) n = std::min({n, crossing(a.x, dx, cut), crossing(a.y, dy, cut)});
    // Cuts at 0 and 1 isolate the result zero, which alone sets Z. For CMP of i = 0, stepping by
    // 1, with 10, the result starts at -10 and reaches the cut at 0 after 10 passes, so i = 0 to 9
    // set the same flags.
    for (std::uint32_t cut : {0u, 1u, 0x80000000u}) n = std::min(n, crossing(r0, dr, cut));
  }
  return n;
}

}  // namespace gcsim
