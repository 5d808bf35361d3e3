#include "sim/cpu/timing.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

namespace gcsim {

namespace {
// With PRFTEN the read of the next line starts once the current line has arrived, so the cycles
// executed in the current line (`covered`) overlap that read; whatever is left stalls.
std::uint32_t prefetched_stall(std::uint32_t wait, std::uint32_t covered) {
  return covered > wait ? 0 : std::min(wait, wait + 1 - covered);
}
}  // namespace

void CycleModel::set_timing(Timing t) {
  timing_ = t;
  ++generation_;
}

void CycleModel::set_flash(const FlashConfig& f) {
  if (!f.icache) icache_.clear();
  if (!f.dcache) dcache_.clear();
  flash_ = f;
  ++generation_;
}

void CycleModel::set_extra_fetch(unsigned n) {
  extra_fetch_ = n;
  ++generation_;
}

void CycleModel::flush_caches() {
  icache_.clear();
  dcache_.clear();
}

void CycleModel::reset() {
  flush_caches();
  entry_known_ = 0;
  held_line_ = kNoLine;
  held_cycles_ = 0;
  write_buffer_free_ = 0;
}

void CycleModel::set_apb_prescalers(unsigned apb1, unsigned apb2) {
  apb1_ = apb1 == 0 ? 1 : apb1;
  apb2_ = apb2 == 0 ? 1 : apb2;
}

CycleModel::BusStall CycleModel::peripheral_access(std::uint32_t addr, bool write, std::uint64_t at) {
  unsigned p = 0;  // the APB's prescaler; 0: an AHB peripheral
  if (addr >= 0xE0000000u || addr < 0x40000000u) return {};
  if (addr < 0x40008000u)
    p = apb1_;
  else if (addr - 0x40010000u < 0x10000u)
    p = apb2_;
  BusStall s;
  if (write_buffer_free_ > at) s.before = static_cast<std::uint32_t>(write_buffer_free_ - at);
  const std::uint64_t start = at + s.before;
  if (write) {
    unsigned drain = 1;
    switch (timing_) {
      case Timing::Fastest: drain = p ? 2 * p - 1 : 1; break;
      case Timing::Typical: drain = p ? 2 * p + 1 : 1; break;
      case Timing::Slowest: drain = p ? 3 * p + 1 : 2; break;
    }
    write_buffer_free_ = start + drain;
    return s;
  }
  switch (timing_) {
    case Timing::Fastest: s.after = p ? 2 * p - 2 : 0; break;
    case Timing::Typical: s.after = p ? 2 * p : 0; break;
    case Timing::Slowest: s.after = p ? 3 * p : 1; break;
  }
  return s;
}

unsigned CycleModel::refill(BranchKind k) const {
  if (k == BranchKind::None) return 0;
  switch (timing_) {
    case Timing::Fastest: return 1;
    case Timing::Slowest: return 3;
    default: return k == BranchKind::Direct ? 1 : 2;
  }
}

std::uint32_t CycleModel::entry_cycles(bool fp_frame) const {
  return 12 + (timing_ == Timing::Slowest && fp_frame ? 17 : 0);
}

// The documented exception-return and tail-chaining latencies run from the return instruction
// (BX LR, POP {..., PC}, LDR PC), whose issue cycle and refill the block has already charged.
std::uint32_t CycleModel::return_cycles(bool fp_frame) const {
  if (timing_ != Timing::Slowest) return kReturnLatency - 1 - refill(BranchKind::Indirect);
  return 12 + (fp_frame ? 17 : 0);
}

std::uint32_t CycleModel::tail_chain_cycles() const {
  if (timing_ != Timing::Slowest) return kTailChainLatency - 1 - refill(BranchKind::Indirect);
  return kTailChainLatency;
}

void CycleModel::cost(BlockInfo& b) const {
  const bool typical = timing_ == Timing::Typical, fastest = timing_ == Timing::Fastest,
             slowest = timing_ == Timing::Slowest;
  const bool flash = in_flash(b.addr);
  const std::uint32_t wait = flash && !fastest ? flash_.latency : 0;
  // Under typical timing the caches decide at run time; otherwise the line stalls are fixed here.
  const bool cached_fetch = typical && flash_.icache;
  const bool cached_literals = typical && flash_.dcache;
  b.cost_generation = generation_;
  b.before.assign(b.ninsn + 1, 0);
  b.run_time_lines.clear();
  b.taken_extra = 0;
  b.first_line = b.last_line = flash && b.ninsn ? line_of(b.addr) : kNoLine;
  std::uint32_t total = 0, line_start = 0;
  std::uint32_t line = b.first_line;
  const InsnTiming* prev = nullptr;
  std::uint32_t fp_ready = 0;  // when a long FP operation in flight has its result
  for (std::uint32_t i = 0; i < b.ninsn; ++i) {
    const InsnTiming& t = b.timing[i];
    std::uint32_t addr = b.addr + b.offsets[i];
    if (t.fp && fp_ready > total) total = fp_ready;
    if (flash && line_of(addr) != line) {
      // Sequential entry into the next line, inside the block.
      line = line_of(addr);
      std::uint32_t covered = total - line_start;
      if (cached_fetch) b.run_time_lines.push_back({static_cast<std::uint16_t>(i), false, line, covered});
      if (!cached_fetch && wait > 0) {
        std::uint32_t stall = wait;
        if (flash_.prefetch && !slowest) stall = prefetched_stall(wait, covered);
        total += stall;
      }
      line_start = total;
    }
    b.before[i] = total;
    unsigned c = slowest ? t.cycles_max : t.cycles;
    if (t.divide && typical) c = t.divide_at_run_time ? t.cycles : kTypicalDivide;
    if (t.it && typical) c = prev != nullptr && !prev->wide ? 0 : 1;
    if (prev != nullptr && !slowest) {
      bool after_memory = prev->load_store || prev->load;
      bool uses_loaded = (t.address_regs & prev->writes) != 0;
      // Only a load pipelines what follows it: nothing is pipelined after a store.
      if (t.load_store && prev->load_store && prev->load && c == 2 && !uses_loaded) c = 1;
      if (typical && t.address_regs && uses_loaded && !after_memory) c += 1;
    } else if (prev != nullptr && slowest && t.address_regs && (t.address_regs & prev->writes) && !prev->load) {
      c += 1;
    }
    if (t.literal && in_flash(t.literal_addr)) {
      if (cached_literals)
        b.run_time_lines.push_back({static_cast<std::uint16_t>(i), true, line_of(t.literal_addr), 0});
      else if (!fastest)
        c += flash_.latency + (slowest ? 1 : 0);
    }
    if (t.branch != BranchKind::None) {
      unsigned p = refill(t.branch);
      if (t.conditional && i + 1 == b.ninsn)
        b.taken_extra = p;
      else if (!t.conditional)
        c += p;
    }
    if (flash) c += extra_fetch_;
    if (t.fp_latency && !slowest) fp_ready = total + t.fp_latency;
    total += c;
    prev = &t;
  }
  // Typical: what a long FP operation still has to do is charged to its block.
  if (typical && fp_ready > total) total = fp_ready;
  b.before[b.ninsn] = total;
  b.cycles = total;
  b.last_line = line;
  b.last_line_cycles = total - line_start;
  // An operand that cannot stall under this configuration is not worked out at all: an aligned
  // load's flash read costs nothing without wait states, a divide is timed from its operands only
  // under typical, and fastest has no stall of either kind.
  b.live_operands.clear();
  b.live_operand_regs = 0;
  if (!fastest) {
    for (const RunTimeOperand& o : b.operands) {
      const bool live = o.kind == RunTimeOperand::Divide
                            ? typical
                            : o.may_be_unaligned || (o.kind == RunTimeOperand::Load && flash_.latency > 0);
      if (!live) continue;
      b.live_operands.push_back(o);
      for (const TracedValue* v : {&o.base, &o.index})
        if (v->kind == TracedValue::Entry) b.live_operand_regs |= static_cast<std::uint16_t>(1u << v->reg);
    }
  }
  // A block in flash enters its lines whenever it has operands, so that the line held stays the
  // same whatever they cost; elsewhere only an operand that can cost makes the block look.
  b.fetch_wait = flash ? wait > 0 || cached_fetch || !b.run_time_lines.empty() || (!fastest && !b.operands.empty())
                       : !b.live_operands.empty();
}

CycleModel::Lru::Lru(unsigned capacity, std::uint32_t flash_lines)
    : slot_of_(flash_lines, kNone), capacity_(capacity) {}

void CycleModel::Lru::unlink(std::uint8_t s) {
  if (prev_[s] != kNone)
    next_[prev_[s]] = next_[s];
  else
    head_ = next_[s];
  if (next_[s] != kNone)
    prev_[next_[s]] = prev_[s];
  else
    tail_ = prev_[s];
}

void CycleModel::Lru::push_front(std::uint8_t s) {
  prev_[s] = kNone;
  next_[s] = head_;
  if (head_ != kNone)
    prev_[head_] = s;
  else
    tail_ = s;
  head_ = s;
}

bool CycleModel::Lru::lookup(std::uint32_t l) {
  std::uint8_t s = slot_of_[l];
  if (s != kNone) {
    if (s != head_) {
      unlink(s);
      push_front(s);
    }
    return true;
  }
  if (size_ < capacity_) {
    s = static_cast<std::uint8_t>(size_++);
  } else {
    s = tail_;
    unlink(s);
    slot_of_[line_[s]] = kNone;
  }
  line_[s] = l;
  slot_of_[l] = s;
  push_front(s);
  return false;
}

CycleModel::Lru::State CycleModel::Lru::save() const {
  State s;
  std::copy(std::begin(line_), std::end(line_), s.line);
  std::copy(std::begin(prev_), std::end(prev_), s.prev);
  std::copy(std::begin(next_), std::end(next_), s.next);
  s.head = head_;
  s.tail = tail_;
  s.size = size_;
  return s;
}

void CycleModel::Lru::restore(const State& s) {
  clear();
  std::copy(std::begin(s.line), std::end(s.line), line_);
  std::copy(std::begin(s.prev), std::end(s.prev), prev_);
  std::copy(std::begin(s.next), std::end(s.next), next_);
  head_ = s.head;
  tail_ = s.tail;
  size_ = s.size;
  // Slots are taken in order and given back only by clear(): the first size_ are in use.
  for (unsigned k = 0; k < size_; ++k) slot_of_[line_[k]] = static_cast<std::uint8_t>(k);
}

CycleModel::State CycleModel::save() const {
  return State{timing_,    flash_,       extra_fetch_,   apb1_,         apb2_, write_buffer_free_,
               held_line_, held_cycles_, icache_.save(), dcache_.save()};
}

void CycleModel::restore(const State& s) {
  timing_ = s.timing;
  flash_ = s.flash;
  extra_fetch_ = s.extra_fetch;
  apb1_ = s.apb1;
  apb2_ = s.apb2;
  write_buffer_free_ = s.write_buffer_free;
  held_line_ = s.held_line;
  held_cycles_ = s.held_cycles;
  icache_.restore(s.icache);
  dcache_.restore(s.dcache);
  entry_known_ = 0;
  quiet_ = Quiet{};
  placed_ = false;
  // Blocks costed after the checkpoint may carry the number the checkpoint's configuration had
  // then, under another configuration; a number never used has every block costed again.
  ++generation_;
}

void CycleModel::Lru::clear() {
  for (std::uint8_t s = head_; s != kNone; s = next_[s]) slot_of_[line_[s]] = kNone;
  head_ = tail_ = kNone;
  size_ = 0;
}

std::uint32_t CycleModel::line_stall(std::uint32_t l, bool sequential, std::uint32_t covered) {
  const std::uint32_t wait = flash_.latency;
  if (timing_ == Timing::Slowest) return wait;
  if (l == held_line_) return 0;
  if (flash_.icache && icache_.lookup(l)) return 0;
  if (flash_.prefetch && sequential) return prefetched_stall(wait, covered);
  return wait;
}

void CycleModel::place(const BlockInfo& b, std::uint32_t insn, std::uint32_t stall) {
  if (!placed_) {
    placed_before_.assign(b.before.begin(), b.before.end());
    placed_ = true;
  }
  for (std::uint32_t k = insn; k <= b.ninsn; ++k) placed_before_[k] += stall;
}

std::uint32_t CycleModel::enter(const BlockInfo& b, bool fell_through) {
  placed_ = false;
  if (timing_ == Timing::Fastest) return 0;
  std::uint32_t stall = 0;
  if (b.first_line != kNoLine) {
    bool sequential = fell_through && held_line_ != kNoLine && b.first_line == held_line_ + 1;
    stall = line_stall(b.first_line, sequential, held_cycles_);
    held_line_ = b.first_line;
    // The lines entered inside the block and the literal loads: each stall falls at its
    // instruction, so the accesses after it are timed after it, and the ones before it are not.
    for (const BlockInfo::RunTimeLine& r : b.run_time_lines) {
      std::uint32_t s = 0;
      if (r.literal) {
        if (!dcache_.lookup(r.line)) s = flash_.latency;
      } else {
        s = line_stall(r.line, true, r.covered);
        held_line_ = r.line;
      }
      if (s != 0) place(b, r.insn, s);
    }
    held_line_ = b.last_line;
    held_cycles_ = b.last_line_cycles;
  }
  if (!b.live_operands.empty() && reader_.registers) {
    // A polling loop reads its registers once, not on every pass, and works out its accesses once.
    const std::uint16_t missing = b.live_operand_regs & static_cast<std::uint16_t>(~entry_known_);
    if (missing == 0 && quiet_.block == &b && quiet_.reads == entry_reads_ && quiet_.addr == b.addr &&
        quiet_.size == b.size && quiet_.generation == b.cost_generation)
      return stall;
    if (missing != 0) {
      int ids[15];
      std::uint32_t values[15];
      int n = 0;
      for (std::uint32_t m = missing; m != 0; m &= m - 1) {
        const int r = __builtin_ctz(m);
        ids[n++] = r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + r;
      }
      reader_.registers(reader_.context, ids, values, n);
      for (std::uint32_t m = missing, k = 0; m != 0; m &= m - 1) entry_[__builtin_ctz(m)] = values[k++];
      entry_known_ |= missing;
      ++entry_reads_;
    }
    // A load's wait, a divide's cycles: the instructions after it start later.
    bool quiet = true;
    for (const RunTimeOperand& o : b.live_operands)
      if (std::uint32_t s = operand_stall(o, entry_, quiet)) place(b, o.insn + 1u, s);
    quiet_ = quiet ? Quiet{&b, b.addr, b.size, b.cost_generation, entry_reads_} : Quiet{};
  }
  return stall;
}

std::uint32_t CycleModel::value_of(const TracedValue& v, const std::uint32_t* entry) const {
  switch (v.kind) {
    case TracedValue::Entry: return entry[v.reg] + static_cast<std::uint32_t>(v.offset);
    case TracedValue::Literal:
      return (reader_.word ? reader_.word(reader_.context, v.value) : 0u) + static_cast<std::uint32_t>(v.offset);
    case TracedValue::Const: return v.value;
    default: return 0;
  }
}

unsigned CycleModel::divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (is_signed) {
    dividend = static_cast<std::int32_t>(dividend) < 0 ? 0u - dividend : dividend;
    divisor = static_cast<std::int32_t>(divisor) < 0 ? 0u - divisor : divisor;
  }
  if (divisor == 0) return 2;
  const int bits = (dividend ? 32 - __builtin_clz(dividend) : 0) - (32 - __builtin_clz(divisor)) + 1;
  if (bits <= 0) return 2;
  return std::min(12u, 2u + (static_cast<unsigned>(bits) + 2) / 3);
}

// `quiet` is cleared unless the operand is an access from registers and constants alone that costs
// nothing and looks nothing up.
std::uint32_t CycleModel::operand_stall(const RunTimeOperand& o, const std::uint32_t* entry, bool& quiet) {
  const bool slowest = timing_ == Timing::Slowest;
  if (o.kind == RunTimeOperand::Divide) {
    quiet = false;
    if (slowest) return 0;
    return divide_cycles(value_of(o.base, entry), value_of(o.index, entry), o.is_signed) - 2;
  }
  if (o.base.kind == TracedValue::Literal || o.index.kind == TracedValue::Literal) quiet = false;
  std::uint32_t a = value_of(o.base, entry) + static_cast<std::uint32_t>(o.disp);
  if (o.index.kind != TracedValue::Unknown) {
    const std::uint32_t i = value_of(o.index, entry) << o.shift;
    a = o.subtract ? a - i : a + i;
  }
  std::uint32_t s = 0;
  if (o.may_be_unaligned && (a & (o.unit - 1u)) != 0) s += o.unit == 4 && (a & 1u) ? 2 : 1;
  if (s != 0) quiet = false;
  if (o.kind == RunTimeOperand::Load && in_flash(a) && flash_.latency > 0) {
    quiet = false;
    if (slowest)
      s += flash_.latency + 1;
    else if (!flash_.dcache || !dcache_.lookup(line_of(a)))
      s += flash_.latency;
  }
  return s;
}

}  // namespace gcsim
