#pragma once
// One input-capture channel of a general-purpose timer (RM0090 18.3.5, input capture mode), from
// the pin to CCRx:
//
//   TIx pin -> sampler at fSAMPLING and filter of N samples (CCMRx.ICxF, CR1.CKD) -> TIxF
//           -> edge detector, polarity CCER.CCxP -> TIxFPx -> prescaler (CCMRx.ICxPSC)
//           -> capture: CCRx takes CNT, CCxIF is set (CCxOF when CCxIF was already set)
//
// - The sampler and filter are those of the ETR input (ICxF has the same table as ETF), so the
//   stage is the ETR stage (sim/periph/etr_input.hpp) without its asynchronous prescaler: a
//   detected edge is registered at the sample that completes the filter's run of N equal samples.
//   The filter treats both levels alike, so inverting the input before it (CCxP = 1) is the same
//   as detecting falling edges after it.
// - The capture is registered at that sample, a CK_INT edge, and CCRx takes the counter as it
//   reads after that edge's tick. The resynchronisation to CK_INT is taken as immediate: its
//   fixed delay of a few CK_INT cycles moves every capture alike and no difference of two.
// - ICxPSC counts detected edges synchronously: a capture at every 1st, 2nd, 4th or 8th. The
//   prescaler restarts at 0 when the channel is (re)configured or enabled (RM0090: reset while
//   CCxE = 0).
// - Both edges (CCxP = CCxNP = 1) and TRC as the input (CCxS = 11) are not modelled; the timer
//   reports them.
//
// A channel is lazy like the counter: it keeps the time up to which its captures are taken into
// account and the prescaler's count there, and answers "how many captures in (from, t], and when
// was the last" in closed form for periodic inputs (one edge count and one edge time), walking
// samples only where the ETR stage does.
#include <cstdint>

#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"
#include "sim/periph/etr_input.hpp"

namespace gcsim {

// The settings of a channel, as CCMRx, CCER and CR1 hold them.
struct CaptureSettings {
  bool falling = false;    // CCxP
  unsigned prescaler = 1;  // ICxPSC: 1, 2, 4 or 8
  unsigned filter = 0;     // ICxF, 0..15
  unsigned dts_shift = 0;  // CKD
  bool operator==(const CaptureSettings&) const = default;
};

// The highest input frequency the datasheet allows on a timer's channel input (fEXT, TIMx
// characteristics of the STM32F405/407 datasheet): half the timer clock.
inline MilliHz capture_input_limit(MilliHz ck_int) { return ck_int / 2; }

struct CaptureRun {
  std::uint64_t captures = 0;  // in (from, t]
  Picos last = kNever;         // time of the last of them
};

class CaptureChannel {
 public:
  // Starts anew at t (prescaler count 0) with `input` (null: nothing connected) and `s`.
  void start(const EdgeSource* input, const CaptureSettings& s, Picos t) {
    input_ = input;
    s_ = s;
    from_ = t;
    phase_ = 0;
  }
  // A new input from t on, keeping the prescaler's count (the pin was re-routed).
  void switch_input(const EdgeSource* input, Picos t, const ClockDomain& ck) {
    advance(t, ck);
    input_ = input;
  }
  const EdgeSource* input() const { return input_; }
  Picos from() const { return from_; }
  const CaptureSettings& settings() const { return s_; }

  // The captures in (from, t], after which the channel stands at t.
  CaptureRun advance(Picos t, const ClockDomain& ck);
  // The time of the next capture after `from`, or a time no later than it at which to look
  // again (at most `horizon` ahead where samples decide); kNever when none will come.
  Picos next(const ClockDomain& ck, Picos horizon) const;

 private:
  EtrInput stage(const ClockDomain& ck) const;
  // Time of the k-th detected edge after from_ (k >= 1), searched up to `limit`.
  Picos time_of_edge(const EtrInput& in, std::uint64_t k, Picos limit) const;

  const EdgeSource* input_ = nullptr;
  CaptureSettings s_;
  Picos from_ = 0;
  std::uint64_t phase_ = 0;  // detected edges since the last capture
};

}  // namespace gcsim
