/*
 * Counts the edges of a timer input after filter and prescaler, and turns them into captures in
 * CCRx and SR. The work is lazy: a channel holds a time and a prescaler count, and advance moves
 * both to a given moment in one step. The timer's methods depend on their order: take_captures
 * settles the past under the old settings, then a register or input changes, refresh_captures
 * passes the result to the channels, and schedule_capture arms the event for the next one.
 */
#include "sim/periph/input_capture.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace gcsim {

EtrInput CaptureChannel::stage(const ClockDomain& ck) const {
  return EtrInput(*input_, ck, {.falling = s_.falling, .divider = 1, .filter = s_.filter, .dts_shift = s_.dts_shift},
                  from_, 0);
}

Picos CaptureChannel::time_of_edge(const EtrInput& in, std::uint64_t k, Picos limit) const {
  bool exact = false;
  Picos lower = in.time_of_count(from_, k, exact);
  if (exact || lower == kNever || lower >= limit) return exact || lower == kNever ? lower : kNever;
  // Where samples decide: the first time by which k edges are registered, by exponential then
  // binary search over the count.
  Picos lo = lower > from_ ? lower - 1 : from_;
  // The window grows to 1000, 2000, 4000 ps and so on from a fixed lo until it holds k edges or
  // limit has been tried. lo starts one before the lower bound so that the bound itself can be the
  // answer.
  Picos span = 1000, hi = lo;
  do {
    if (hi >= limit) return kNever;
    hi = limit - lo > span ? lo + span : limit;
    span *= 2;
  } while (in.counts(from_, hi) < k);
  // Fewer than k edges are counted up to lo and at least k up to hi, so hi ends on the first time
  // that has them.
  while (hi - lo > 1) {
    Picos mid = lo + (hi - lo) / 2;
    (in.counts(from_, mid) >= k ? hi : lo) = mid;
  }
  return hi;
}

CaptureRun CaptureChannel::advance(Picos t, const ClockDomain& ck) {
  CaptureRun r;
  if (input_ == nullptr || t <= from_) {
    if (t > from_) from_ = t;
    return r;
  }
  EtrInput in = stage(ck);
  // With a prescaler of 4, a stored count of 3 and 6 new edges, total is 9: two captures, the last
  // at edge 2 * 4 - 3 = 5, and a count of 1 remains. The search limit is t + 1 because an edge
  // registered at t itself still belongs to this run.
  std::uint64_t total = phase_ + in.counts(from_, t);
  r.captures = total / s_.prescaler;
  if (r.captures > 0) r.last = time_of_edge(in, r.captures * s_.prescaler - phase_, t + 1);
  phase_ = total % s_.prescaler;
  from_ = t;
  return r;
}

Picos CaptureChannel::next(const ClockDomain& ck, Picos horizon) const {
  if (input_ == nullptr || !ck.running()) return kNever;
  EtrInput in = stage(ck);
  std::uint64_t k = s_.prescaler - phase_;
  bool exact = false;
  Picos lower = in.time_of_count(from_, k, exact);
  if (exact || lower == kNever) return lower;
  Picos limit = from_ + horizon;
  if (lower >= limit) return lower;
  Picos t = time_of_edge(in, k, limit);
  // Without an edge up to limit, limit is returned as the time to look again, not as a capture.
  return t == kNever ? limit : t;
}

}  // namespace gcsim

// ---------------------------------------------------------------------------------------------
// The timer's side of its capture channels: which input and settings each channel has, and what a
// capture does to CCRx and SR.

#include "sim/core/text.hpp"
#include "sim/periph/gptimer.hpp"

namespace gcsim {

CaptureSettings GpTimer::capture_settings(unsigned ch) const {
  const std::uint32_t byte = raw(ccmr_of(ch)) >> ccmr_shift(ch);
  return {.falling = (raw(CCER) & CCER_CCP(ch)) != 0,
          .prescaler = 1u << ((byte >> 2) & 3u),  // ICxPSC
          .filter = (byte >> 4) & 15u,            // ICxF
          .dts_shift = std::min((cr1() & CR1_CKD) >> CR1_CKD_Pos, 2u)};
}

const EdgeSource* GpTimer::capture_input(unsigned ch) const {
  if (!(raw(CCER) & CCER_CCE(ch))) return nullptr;
  auto sel = static_cast<CcSelect>((raw(ccmr_of(ch)) & CCMR_CCS(ch)) >> ccmr_shift(ch));
  // TI1 and TI2 (TI3 and TI4) are each other's crossed input.
  unsigned partner = ch % 2 == 1 ? ch + 1 : ch - 1;
  if (sel == CcSelect::InputDirect) return ti_[ch - 1];
  if (sel == CcSelect::InputCrossed) return ti_[partner - 1];
  return nullptr;
}

void GpTimer::connect_ti(unsigned x, const EdgeSource* ti, Picos now) {
  if (x < 1 || x > 4) throw std::out_of_range(name() + ": there is no TI" + std::to_string(x));
  take_captures(now);
  ti_[x - 1] = ti;
  refresh_captures(now);
  schedule_capture();
}

std::uint32_t GpTimer::read(std::uint32_t offset, unsigned size, Picos now) {
  take_captures(now);
  return RegisterBank::read(offset, size, now);
}

void GpTimer::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  // Edges up to now belong to the old settings, so they are settled before the register changes.
  take_captures(now);
  RegisterBank::write(offset, value, size, now);
  refresh_captures(now);
  schedule_capture();
}

// Without its interrupt a capture is no event: SR and CCRx of a capturing channel change with time.
bool GpTimer::varies_with_time(std::uint32_t offset) const {
  if (RegisterBank::varies_with_time(offset)) return true;
  if (offset != SR && (offset < CCR1 || offset > CCR4)) return false;
  for (unsigned ch = 1; ch <= 4; ++ch)
    if (ic_[ch - 1].input() != nullptr && !(raw(DIER) & DIER_CCIE(ch))) return true;
  return false;
}

void GpTimer::capture(unsigned ch, Picos t) {
  std::uint32_t v = current_count(t);
  // A capture at the very tick that wraps the counter sees the wrap.
  if (cnt_a_ <= arr_active_ && v > arr_active_) v = 0;
  raw(CCR1 + 4 * (ch - 1)) = v;
  // This test must come before CCxIF is set, or a first capture would already count as an
  // overcapture.
  if (raw(SR) & SR_CCIF(ch)) raw(SR) |= SR_CCOF(ch);
  raw(SR) |= SR_CCIF(ch);
}

void GpTimer::take_captures(Picos t) {
  for (unsigned ch = 1; ch <= 4; ++ch) {
    CaptureChannel& c = ic_[ch - 1];
    if (c.input() == nullptr) continue;
    const MilliHz limit = capture_input_limit(ck_.frequency());
    if (!ti_rate_warned_ && t > c.from() && ck_.running() && c.input()->max_frequency(c.from(), t) > limit) {
      ti_rate_warned_ = true;
      diag_.report(t, Severity::Warning, name(), "ti-rate",
                   "CH" + std::to_string(ch) + " input at " + hertz_text(c.input()->max_frequency(c.from(), t)) +
                       " is above " + hertz_text(limit) +
                       ", the highest input frequency of a timer channel (half the timer clock); "
                       "capturing the edges its sampler sees");
    }
    CaptureRun r = c.advance(t, ck_);
    if (r.captures == 0) continue;
    capture(ch, r.last);
    // Of several captures in one step only the last count reaches CCRx. The earlier ones would
    // have set CCxIF, so CCxOF is due.
    if (r.captures > 1) raw(SR) |= SR_CCOF(ch);
  }
}

void GpTimer::refresh_captures(Picos t) {
  for (unsigned ch = 1; ch <= 4; ++ch) {
    const EdgeSource* in = capture_input(ch);
    CaptureSettings s = capture_settings(ch);
    CaptureChannel& c = ic_[ch - 1];
    if (in != nullptr && (raw(CCER) & CCER_CCP(ch)) && (raw(CCER) & CCER_CCNP(ch)))
      unsupported(t, "input capture on both edges (CCER.CCxP = CCxNP = 1); capturing falling edges");
    // Re-routing alone keeps the prescaler's count, while new settings, enabling or disabling
    // restart it. A channel with nothing changed is left alone, so writes to unrelated registers
    // do not disturb its count.
    if (in != nullptr && c.input() != nullptr && s == c.settings()) {
      if (in != c.input()) c.switch_input(in, t, ck_);
    } else if (in != c.input() || !(s == c.settings())) {
      c.start(in, s, t);
    }
  }
}

// Channels without CCxIE need no event, as reads bring them up to date. The armed time may only be
// one to look again.
void GpTimer::schedule_capture() {
  Picos next = kNever;
  for (unsigned ch = 1; ch <= 4; ++ch)
    if (ic_[ch - 1].input() != nullptr && (raw(DIER) & DIER_CCIE(ch)))
      next = std::min(next, ic_[ch - 1].next(ck_, kSampledHorizon));
  if (next == kNever)
    capture_event_.disarm();
  else
    capture_event_.arm(next);
}

}  // namespace gcsim
