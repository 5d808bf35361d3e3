/*
 * Holds the pending, active and priority state of the exceptions, indexed by exception number, and
 * the enables and line levels, indexed by IRQ number, which is 16 lower. Register writes, device
 * lines and direct calls change this state and, where the change can matter, run the changed
 * callback. The answer to whether an exception is taken comes from preempting(), fed with the
 * result of execution_priority(). activate() then moves the chosen exception from pending to
 * active, and deactivate() ends it on return and pends it again if its line is still high.
 */
#include "sim/cpu/nvic.hpp"

#include <algorithm>
#include <string>

namespace gcsim {

namespace {
// Four priority bits implemented (STM32F4: __NVIC_PRIO_BITS = 4), held in bits 7:4.
constexpr std::uint8_t kPrioMask = 0xF0;
// Rounds up to whole words: (82 + 3) / 4 = 21, and the last one, IPR20, has only the bytes of IRQ
// 80 and 81.
constexpr unsigned kIprWords = (kNumIrqs + 3) / 4;
}  // namespace

std::string exception_name(unsigned exc) {
  switch (exc) {
    case exc::kReset: return "Reset";
    case exc::kNmi: return "NMI";
    case exc::kHardFault: return "HardFault";
    case exc::kMemManage: return "MemManage";
    case exc::kBusFault: return "BusFault";
    case exc::kUsageFault: return "UsageFault";
    case exc::kSvCall: return "SVCall";
    case exc::kDebugMonitor: return "DebugMonitor";
    case exc::kPendSv: return "PendSV";
    case exc::kSysTick: return "SysTick";
    default: break;
  }
  // Exception 45 gives "IRQ 29"; the reserved numbers, such as 7 or 13, fall through to the plain
  // form below.
  if (exc >= exc::kIrq0) return "IRQ " + std::to_string(exc - exc::kIrq0);
  return "exception " + std::to_string(exc);
}

Nvic::Nvic(std::function<void()> changed) : changed_(std::move(changed)) { define_registers(); }

void Nvic::reset() {
  pending_.reset();
  active_.reset();
  enabled_.reset();
  prio_.fill(0);
  prigroup_ = 0;
  // The lines keep their levels: they belong to the peripherals. A line that is high pends again.
  for (unsigned i = 0; i < kNumIrqs; ++i)
    if (lines_[i]) pending_[exc::kIrq0 + i] = true;
  bank_.reset();
  // Comes last, so that the callback sees the finished reset state, with the high lines already
  // pending.
  notify();
}

// The handlers defined here capture this, so the object must keep its address while the bank is in
// use.
void Nvic::define_registers() {
  // Words 0..7 exist for ISER..IABR; this device implements 82 lines, so bits past 81 read 0.
  for (unsigned w = 0; w < 8; ++w) {
    // Packs one flag per interrupt into word w. In word 2 the last real bit is 17 (2 * 32 + 17 =
    // 81); words 3 to 7 read as zero.
    auto bits = [this, w](const auto& set) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < 32; ++b) {
        unsigned irq = w * 32 + b;
        if (irq < kNumIrqs && set(irq)) v |= 1u << b;
      }
      return v;
    };
    // Calls fn for each interrupt whose bit is 1 in the written word. Zero bits do nothing, so
    // writing 0x5 to ISER0 enables IRQ 0 and 2 and leaves the others as they were.
    auto each = [w](std::uint32_t written, const auto& fn) {
      for (unsigned b = 0; b < 32; ++b)
        if ((written >> b) & 1u && w * 32 + b < kNumIrqs) fn(w * 32 + b);
    };
    std::string n = std::to_string(w);
    // Nothing is writable in the stored word: enabled_ is the one copy of the enables, and ISER
    // and ICER are two views of it.
    bank_.define(
        {.name = "ISER" + n,
         .offset = nvic::kIser + 4 * w,
         .writable = 0,
         .on_read = [this, bits](std::uint32_t, Picos) { return bits([this](unsigned i) { return enabled_[i]; }); },
         .on_write =
             [this, each](std::uint32_t, std::uint32_t, std::uint32_t wr, Picos) {
               each(wr, [this](unsigned i) { enabled_[i] = true; });
               notify();
             }});
    bank_.define(
        {.name = "ICER" + n,
         .offset = nvic::kIcer + 4 * w,
         .writable = 0,
         .on_read = [this, bits](std::uint32_t, Picos) { return bits([this](unsigned i) { return enabled_[i]; }); },
         .on_write =
             [this, each](std::uint32_t, std::uint32_t, std::uint32_t wr, Picos) {
               each(wr, [this](unsigned i) { enabled_[i] = false; });
               notify();
             }});
    // A disabled interrupt can be pended too; highest_pending() passes over it until it is
    // enabled.
    bank_.define(
        {.name = "ISPR" + n,
         .offset = nvic::kIspr + 4 * w,
         .writable = 0,
         .on_read = [this, bits](std::uint32_t,
                                 Picos) { return bits([this](unsigned i) { return pending_[exc::kIrq0 + i]; }); },
         .on_write =
             [this, each](std::uint32_t, std::uint32_t, std::uint32_t wr, Picos) {
               each(wr, [this](unsigned i) { pending_[exc::kIrq0 + i] = true; });
               notify();
             }});
    // If the line is high while its handler is active, the pending bit does clear here, and
    // deactivate() sets it again on return if the line is still high.
    bank_.define(
        {.name = "ICPR" + n,
         .offset = nvic::kIcpr + 4 * w,
         .writable = 0,
         .on_read = [this, bits](std::uint32_t,
                                 Picos) { return bits([this](unsigned i) { return pending_[exc::kIrq0 + i]; }); },
         .on_write =
             [this, each](std::uint32_t, std::uint32_t, std::uint32_t wr, Picos) {
               // A level line that is still asserted pends again at once (ARMv7-M B3.4.1).
               each(wr, [this](unsigned i) { pending_[exc::kIrq0 + i] = lines_[i] && !active_[exc::kIrq0 + i]; });
               notify();
             }});
    bank_.define({.name = "IABR" + n,
                  .offset = nvic::kIabr + 4 * w,
                  .writable = 0,
                  .on_read = [this, bits](std::uint32_t, Picos) {
                    return bits([this](unsigned i) { return active_[exc::kIrq0 + i]; });
                  }});
  }
  for (unsigned w = 0; w < kIprWords; ++w) {
    // Mask of the priority bits that exist in this word: 0xF0F0F0F0 for full words, 0x0000F0F0 for
    // IPR20.
    std::uint32_t writable = 0;
    for (unsigned b = 0; b < 4; ++b)
      if (w * 4 + b < kNumIrqs) writable |= static_cast<std::uint32_t>(kPrioMask) << (8 * b);
    // IPR has no on_read, so the priorities live twice: in the stored word and in prio_. This
    // handler and set_priority_byte() must keep the two in step.
    bank_.define({.name = "IPR" + std::to_string(w),
                  .offset = nvic::kIpr + 4 * w,
                  .writable = writable,
                  .on_write = [this, w](std::uint32_t, std::uint32_t nv, std::uint32_t, Picos) {
                    for (unsigned b = 0; b < 4; ++b)
                      if (w * 4 + b < kNumIrqs)
                        prio_[exc::kIrq0 + w * 4 + b] = static_cast<std::uint8_t>(nv >> (8 * b));
                    notify();
                  }});
  }
}

// Acts on changes of level only. A rising line latches the pending bit; a falling line leaves that
// bit set, so a short pulse is still served.
void Nvic::set_irq_level(unsigned irq, bool level, Picos) {
  if (irq >= kNumIrqs || lines_[irq] == level) return;
  lines_[irq] = level;
  if (level) {
    pending_[exc::kIrq0 + irq] = true;
    notify();
  }
}

void Nvic::set_pending(unsigned exc, bool value) {
  if (exc >= kNumExceptions) return;
  pending_[exc] = value;
  notify();
}

void Nvic::set_irq_enabled(unsigned irq, bool value) {
  if (irq >= kNumIrqs) return;
  enabled_[irq] = value;
  notify();
}

// Does not run the changed callback, unlike deactivate(): the caller is already taking this
// exception.
void Nvic::activate(unsigned exc) {
  if (exc >= kNumExceptions) return;
  pending_[exc] = false;
  active_[exc] = true;
}

void Nvic::deactivate(unsigned exc) {
  if (exc >= kNumExceptions) return;
  active_[exc] = false;
  // Pends even when the interrupt is disabled, since the enable is checked only when a candidate
  // is picked.
  if (exc >= exc::kIrq0 && lines_[exc - exc::kIrq0]) pending_[exc] = true;
  notify();
}

void Nvic::set_priority_byte(unsigned exc, std::uint8_t value) {
  if (exc < 4 || exc >= kNumExceptions) return;  // Reset, NMI and HardFault are fixed
  prio_[exc] = value & kPrioMask;
  if (exc >= exc::kIrq0) {
    unsigned irq = exc - exc::kIrq0;
    // Device interrupts need their IPR word updated as well. For exception 45, IRQ 29, that is
    // word 7 at offset 0x31C, shifted by 8.
    std::uint32_t& word = bank_.raw(nvic::kIpr + 4 * (irq / 4));
    unsigned shift = 8 * (irq % 4);
    word = (word & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(prio_[exc]) << shift);
  }
  notify();
}

int Nvic::priority(unsigned exc) const {
  if (exc == exc::kReset) return -3;
  if (exc == exc::kNmi) return -2;
  if (exc == exc::kHardFault) return -1;
  return exc < kNumExceptions ? prio_[exc] : 256;
}

int Nvic::group_priority(unsigned exc) const {
  int p = priority(exc);
  // With PRIGROUP 5 the mask is 0xC0, so 0x70 and 0x50 both become 0x40 and cannot pre-empt each
  // other. Negative priorities return earlier because the mask would turn them positive.
  if (p < 0) return p;
  // PRIGROUP n: bits [7:n+1] are the group priority, bits [n:0] the sub-priority.
  return p & (0xFF << (prigroup_ + 1)) & 0xFF;
}

int Nvic::execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const {
  // Only the set bits are visited: this runs at every exception entry and return.
  int prio = 256;
  // The search starts after bit 0, as exception 0 means none, and ends when _Find_next returns the
  // bitset's size.
  for (std::size_t e = active_._Find_next(0); e < kNumExceptions; e = active_._Find_next(e))
    prio = std::min(prio, group_priority(static_cast<unsigned>(e)));
  // The later assignments override the earlier ones, from weakest to strongest. BASEPRI 0 masks
  // nothing. The final minimum keeps an active NMI at -2 even when FAULTMASK gives -1.
  int boost = 256;
  if (basepri & kPrioMask) boost = basepri & kPrioMask & (0xFF << (prigroup_ + 1));
  if (primask) boost = 0;
  if (faultmask) boost = -1;
  return std::min(prio, boost);
}

// Compares full priorities, sub-priority included, and ignores the masks and what is active;
// preempting() adds that test.
unsigned Nvic::highest_pending() const {
  unsigned best = 0;
  int best_prio = 1000;
  for (std::size_t i = pending_._Find_next(0); i < kNumExceptions; i = pending_._Find_next(i)) {
    const unsigned e = static_cast<unsigned>(i);
    if (e >= exc::kIrq0 && !enabled_[e - exc::kIrq0]) continue;
    int p = priority(e);
    if (p < best_prio) {  // equal priority: the lower exception number wins
      best = e;
      best_prio = p;
    }
  }
  return best;
}

unsigned Nvic::preempting(int exec_prio) const {
  unsigned e = highest_pending();
  // Equal group priority does not pre-empt. Testing the best candidate is enough, because the
  // lowest full priority also has the lowest group priority.
  if (e == 0 || group_priority(e) >= exec_prio) return 0;
  return e;
}

// Counts disabled interrupts too, unlike highest_pending().
bool Nvic::any_irq_pending() const {
  for (unsigned i = 0; i < kNumIrqs; ++i)
    if (pending_[exc::kIrq0 + i]) return true;
  return false;
}

}  // namespace gcsim
