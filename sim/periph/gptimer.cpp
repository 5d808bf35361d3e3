#include "sim/periph/gptimer.hpp"

#include "sim/core/text.hpp"
#include "sim/periph/etr_input.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace gcsim {

namespace {

std::array<Wire, 4> channel_wires(const std::string& name, const char* suffix) {
  return {Wire(name + ".OC1" + suffix), Wire(name + ".OC2" + suffix), Wire(name + ".OC3" + suffix),
          Wire(name + ".OC4" + suffix)};
}

}  // namespace

GpTimer::GpTimer(std::string name, unsigned counter_bits, unsigned irq, Scheduler& sched, Diagnostics& diag,
                 ClockSignal& clock, IrqSink* irq_sink)
    : RegisterBank(name),
      irq_(irq),
      width_mask_(counter_bits >= 32 ? 0xFFFFFFFFu : ((1u << counter_bits) - 1u)),
      diag_(diag),
      irq_sink_(irq_sink),
      ck_(clock.frequency()),
      event_(sched, name + ".counter", [this](Picos t) { process(t); }),
      capture_event_(sched, name + ".capture",
                     [this](Picos t) {
                       take_captures(t);
                       update_irq(t);
                       schedule_capture();
                     }),
      arr_active_(width_mask_),
      ocref_(channel_wires(name, "REF")),
      oc_(channel_wires(name, "")),
      trgo_(name + ".TRGO") {
  auto after = [this](void (GpTimer::*f)(Picos)) {
    return [this, f](std::uint32_t, std::uint32_t, std::uint32_t, Picos t) { (this->*f)(t); };
  };
  using A = Access;
  const auto width = static_cast<std::uint8_t>(counter_bits);
  define({.name = "CR1",
          .offset = CR1,
          .fields = {{"CEN", 0},
                     {"UDIS", 1},
                     {"URS", 2},
                     {"OPM", 3},
                     {"DIR", 4},
                     {"CMS", 5, 2},
                     {"ARPE", 7},
                     {"CKD", CR1_CKD_Pos, 2}},
          .on_write = [this](std::uint32_t o, std::uint32_t, std::uint32_t, Picos t) { on_cr1(o, t); }});
  define({.name = "CR2",
          .offset = CR2,
          .fields = {{"CCDS", 3}, {"MMS", CR2_MMS_Pos, 3}, {"TI1S", 7}},
          .on_write = after(&GpTimer::update_trgo)});
  define({.name = "SMCR",
          .offset = SMCR,
          .fields = {{"SMS", SMCR_SMS_Pos, 3},
                     {"TS", SMCR_TS_Pos, 3},
                     {"MSM", 7},
                     {"ETF", SMCR_ETF_Pos, 4},
                     {"ETPS", SMCR_ETPS_Pos, 2},
                     {"ECE", 14},
                     {"ETP", 15}},
          .on_write = after(&GpTimer::on_smcr)});
  define({.name = "DIER",
          .offset = DIER,
          .fields = {{"UIE", 0},
                     {"CC1IE", 1},
                     {"CC2IE", 2},
                     {"CC3IE", 3},
                     {"CC4IE", 4},
                     {"TIE", 6},
                     {"UDE", 8},
                     {"CC1DE", 9},
                     {"CC2DE", 10},
                     {"CC3DE", 11},
                     {"CC4DE", 12},
                     {"TDE", 14}},
          .on_write = after(&GpTimer::update_irq)});
  // SR flags are rc_w0: software clears a flag by writing 0 to it; writing 1 leaves it alone.
  define({.name = "SR",
          .offset = SR,
          .fields = {{"UIF", 0, 1, A::ClearOn0},
                     {"CC1IF", 1, 1, A::ClearOn0},
                     {"CC2IF", 2, 1, A::ClearOn0},
                     {"CC3IF", 3, 1, A::ClearOn0},
                     {"CC4IF", 4, 1, A::ClearOn0},
                     {"TIF", 6, 1, A::ClearOn0},
                     {"CC1OF", 9, 1, A::ClearOn0},
                     {"CC2OF", 10, 1, A::ClearOn0},
                     {"CC3OF", 11, 1, A::ClearOn0},
                     {"CC4OF", 12, 1, A::ClearOn0}},
          .on_write = after(&GpTimer::update_irq)});
  define({.name = "EGR",
          .offset = EGR,
          .fields = {{"UG", 0, 1, A::Trigger},
                     {"CC1G", 1, 1, A::Trigger},
                     {"CC2G", 2, 1, A::Trigger},
                     {"CC3G", 3, 1, A::Trigger},
                     {"CC4G", 4, 1, A::Trigger},
                     {"TG", 6, 1, A::Trigger}},
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos t) { on_egr(w, t); }});
  // In output compare mode, the mode the firmware uses (input capture names the same bits
  // ICxPSC and ICxF).
  define({.name = "CCMR1",
          .offset = CCMR1,
          .fields = {{"CC1S", 0, 2},
                     {"OC1FE", 2},
                     {"OC1PE", 3},
                     {"OC1M", 4, 3},
                     {"OC1CE", 7},
                     {"CC2S", 8, 2},
                     {"OC2FE", 10},
                     {"OC2PE", 11},
                     {"OC2M", 12, 3},
                     {"OC2CE", 15}},
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_ccmr(o, n, 1, t); }});
  define({.name = "CCMR2",
          .offset = CCMR2,
          .fields = {{"CC3S", 0, 2},
                     {"OC3FE", 2},
                     {"OC3PE", 3},
                     {"OC3M", 4, 3},
                     {"OC3CE", 7},
                     {"CC4S", 8, 2},
                     {"OC4FE", 10},
                     {"OC4PE", 11},
                     {"OC4M", 12, 3},
                     {"OC4CE", 15}},
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_ccmr(o, n, 3, t); }});
  define({.name = "CCER",
          .offset = CCER,
          .fields = {{"CC1E", 0},
                     {"CC1P", 1},
                     {"CC1NP", 3},
                     {"CC2E", 4},
                     {"CC2P", 5},
                     {"CC2NP", 7},
                     {"CC3E", 8},
                     {"CC3P", 9},
                     {"CC3NP", 11},
                     {"CC4E", 12},
                     {"CC4P", 13},
                     {"CC4NP", 15}},
          .on_write = after(&GpTimer::drive_outputs)});
  define({.name = "CNT",
          .offset = CNT,
          .fields = {{"CNT", 0, width}},
          .on_read = [this](std::uint32_t, Picos t) { return current_count(t); },
          .on_write =
              [this](std::uint32_t, std::uint32_t n, std::uint32_t, Picos t) {
                fold(t);
                cnt_a_ = n & width_mask_;
                evaluate_refs(t);
                reschedule();
              },
          .varies_with_time = true});
  // PSC is a preload register: the prescaler takes a new value at the next update event.
  define({.name = "PSC", .offset = PSC, .fields = {{"PSC", 0, 16}}});
  // ARR resets to all ones of the counter width, so a counter started without configuration
  // runs freely over its whole range.
  define({.name = "ARR",
          .offset = ARR,
          .reset = width_mask_,
          .fields = {{"ARR", 0, width}},
          .on_write = [this](std::uint32_t, std::uint32_t n, std::uint32_t, Picos t) {
            if (cr1() & CR1_ARPE) return;
            fold(t);
            arr_active_ = n;
            refresh_counting(t);
            reschedule();
          }});
  static constexpr std::string_view kCcr[] = {"CCR1", "CCR2", "CCR3", "CCR4"};
  for (unsigned ch = 1; ch <= 4; ++ch) {
    define({.name = std::string(kCcr[ch - 1]),
            .offset = CCR1 + 4 * (ch - 1),
            .fields = {{kCcr[ch - 1], 0, width}},
            // In input capture mode reading CCRx clears CCxIF, and the register is read-only.
            .on_read =
                [this, ch](std::uint32_t stored, Picos t) {
                  if (!is_output(ch) && (raw(SR) & SR_CCIF(ch))) {
                    raw(SR) &= ~SR_CCIF(ch);
                    update_irq(t);
                  }
                  return stored;
                },
            .on_write =
                [this, ch](std::uint32_t o, std::uint32_t, std::uint32_t, Picos t) {
                  if (!is_output(ch)) raw(CCR1 + 4 * (ch - 1)) = o;
                  else on_ccr(ch, t);
                },
            .on_peek = [](std::uint32_t stored, Picos) { return stored; }});
  }
  define({.name = "DCR", .offset = DCR, .fields = {{"DBA", 0, 5}, {"DBL", 8, 5}}});
  // DMAR reaches the register that DCR.DBA points at (the burst counter is not modelled): it
  // stores nothing of its own.
  define({.name = "DMAR",
          .offset = DMAR,
          .fields = {{"DMAB", 0, 16, A::Trigger}},
          .on_read =
              [this](std::uint32_t, Picos t) {
                std::uint32_t target = (raw(DCR) & DCR_DBA) * 4;
                return target == DMAR ? 0u : RegisterBank::read(target, 4, t);
              },
          .on_write =
              [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos t) {
                std::uint32_t target = (raw(DCR) & DCR_DBA) * 4;
                if (target != DMAR) RegisterBank::write(target, w, 4, t);
              }});
  if (counter_bits >= 32) define({.name = "OR", .offset = OR, .fields = {{"TI4_RMP", 6, 2}, {"ITR1_RMP", 10, 2}}});

  clock.subscribe([this](MilliHz, MilliHz f, Picos t) {
    settle(t);
    fold(t);
    ck_.set_frequency(f, t);
    ck_a_ = ck_.cycles_at(t);
    refresh_counting(t);
    reschedule();
    schedule_capture();
  });
}

// ---------------------------------------------------------------------------------------------
// Register access

std::uint32_t GpTimer::counter(Picos now) { return current_count(now); }

// An input that changes at t comes after the counter's own tick at t: a compare match or an
// overflow due at that instant happens under the old input. The scheduler orders two events of
// the same instant by the order the models registered, so the timer settles its own first. By
// the time an input reaches the timer every earlier event has fired: only that instant's remain.
std::string GpTimer::interrupt_cause() const {
  const std::uint32_t set = raw(SR) & raw(DIER) & kIrqFlags;
  std::string names;
  unsigned n = 0;
  for (const Field& f : fields(SR)) {
    if (!(set & f.mask())) continue;
    names.append(n++ ? " and " : "").append(f.name);
  }
  if (n == 0) return "";
  return name() + "_SR." + names + (n == 1 ? " stays set" : " stay set");
}

void GpTimer::settle(Picos t) {
  while (next_t_ <= t) process(next_t_);
}

void GpTimer::on_cr1(std::uint32_t old_value, Picos t) {
  fold(t);
  std::uint32_t v = cr1();
  if ((v & (CR1_DIR | CR1_CMS)) && !(old_value & (CR1_DIR | CR1_CMS)))
    unsupported(t, "down-counting and centre-aligned modes (CR1.DIR/CMS); the counter counts up");
  refresh_counting(t);
  reschedule();
}

void GpTimer::on_smcr(Picos t) {
  fold(t);
  SlaveMode sms = slave_mode();
  Trigger ts = trigger_select();
  bool internal_trigger = ts <= Trigger::Itr3;
  if (sms >= SlaveMode::Encoder1 && sms <= SlaveMode::Encoder3) unsupported(t, "encoder modes (SMCR.SMS 001-011)");
  if (sms >= SlaveMode::Reset && sms <= SlaveMode::Trigger && !internal_trigger)
    unsupported(t, "triggers from TI1F_ED, TI1FP1, TI2FP2 and ETRF (SMCR.TS 100-111) in reset, gated or trigger mode");
  if (sms == SlaveMode::External1 && !internal_trigger && ts != Trigger::Etrf)
    unsupported(t, "external clock mode 1 from TI1/TI2 inputs");
  trgi_ = trigger_level();
  refresh_counting(t);
  reschedule();
}

void GpTimer::on_egr(std::uint32_t written, Picos t) {
  if (written & EGR_UG) reinit_counter(t, UpdateCause::Software);
  for (unsigned ch = 1; ch <= 4; ++ch) {
    if (!(written & SR_CCIF(ch))) continue;
    if (!is_output(ch)) capture(ch, t);  // CCxG in input capture mode: a capture by software
    set_flags(SR_CCIF(ch), t);
    if (ch == 1 && master_mode() == MasterMode::ComparePulse) pulse_trgo(t);
  }
  if (written & EGR_TG) set_flags(SR_TIF, t);
  reschedule();
  update_irq(t);
}

void GpTimer::on_ccmr(std::uint32_t old_value, std::uint32_t new_value, unsigned first_ch, Picos t) {
  fold(t);
  for (unsigned i = 0; i < 2; ++i) {
    unsigned ch = first_ch + i;
    auto turned_on = [&](std::uint32_t field) { return (new_value & field) && !(old_value & field); };
    if ((new_value & CCMR_CCS(ch)) == ccs(ch, CcSelect::InputTrc) && turned_on(CCMR_CCS(ch)))
      unsupported(t, "input capture from TRC (CCMRx.CCxS = 11)");
    if (turned_on(CCMR_OCCE(ch))) unsupported(t, "OCxREF clear on ETRF (CCMRx.OCxCE)");
  }
  evaluate_refs(t);
  reschedule();
}

void GpTimer::on_ccr(unsigned ch, Picos t) {
  // With OCxPE = 1 the write goes to the preload register only; the update event transfers it.
  if (oc_preload(ch)) return;
  fold(t);
  ccr_active_[ch - 1] = raw(CCR1 + 4 * (ch - 1));
  evaluate_refs(t);
  reschedule();
}

// ---------------------------------------------------------------------------------------------
// Inputs

void GpTimer::connect_itr(unsigned n, Wire& trigger) {
  if (n > 3) throw std::out_of_range(name() + ": there is no ITR" + std::to_string(n));
  itr_[n] = &trigger;
  trigger.subscribe([this, n](bool level, Picos t) {
    if (trigger_select() == static_cast<Trigger>(n)) on_trigger(level, t);
  });
  if (trigger_select() == static_cast<Trigger>(n)) trgi_ = trigger.level();
}

void GpTimer::connect_etr(const EdgeSource* etr, Picos now) {
  settle(now);
  fold(now);
  etr_ = etr;
  refresh_counting(now);
  reschedule();
}

bool GpTimer::trigger_level() const {
  auto ts = static_cast<unsigned>(trigger_select());
  return ts < itr_.size() && itr_[ts] != nullptr && itr_[ts]->level();
}

void GpTimer::on_trigger(bool level, Picos t) {
  settle(t);
  t = std::max(t, t_a_);
  fold(t);
  if (level == trgi_) return;
  trgi_ = level;
  switch (slave_mode()) {
    case SlaveMode::Gated:
      // In gated mode TIF is set both when the counter starts and when it stops.
      if (cr1() & CR1_CEN) set_flags(SR_TIF, t);
      refresh_counting(t);
      break;
    case SlaveMode::Reset:
      if (level) {
        set_flags(SR_TIF, t);
        reinit_counter(t, UpdateCause::SlaveReset);
      }
      break;
    case SlaveMode::Trigger:
      if (level) {
        set_flags(SR_TIF, t);
        raw(CR1) |= CR1_CEN;
        refresh_counting(t);
      }
      break;
    case SlaveMode::External1:
      if (level) {
        set_flags(SR_TIF, t);
        ++trigger_edges_;
        last_trigger_edge_ = t;
      }
      break;
    default: break;
  }
  reschedule();
  settle(t);  // a TRGI edge counted in external clock mode 1 is a counter tick at t
  update_irq(t);
}

// ---------------------------------------------------------------------------------------------
// Counting

GpTimer::OcMode GpTimer::oc_mode(unsigned ch) const {
  return static_cast<OcMode>((raw(ccmr_of(ch)) & CCMR_OCM(ch)) >> (ccmr_shift(ch) + 4));
}

bool GpTimer::is_output(unsigned ch) const { return (raw(ccmr_of(ch)) & CCMR_CCS(ch)) == ccs(ch, CcSelect::Output); }

bool GpTimer::oc_preload(unsigned ch) const { return raw(ccmr_of(ch)) & CCMR_OCPE(ch); }

std::uint64_t GpTimer::wrap_value() const {
  return cnt_a_ <= arr_active_ ? static_cast<std::uint64_t>(arr_active_) + 1
                               : static_cast<std::uint64_t>(width_mask_) + 1;
}

// ECE = 1 selects external clock mode 2 whatever SMS says, so ETR can clock a counter that is
// gated, reset or triggered by another input (RM0090 18.3.3).
GpTimer::Source GpTimer::select_source() const {
  if (raw(SMCR) & SMCR_ECE) return Source::Etr;
  SlaveMode sms = slave_mode();
  if (sms == SlaveMode::External1) {
    Trigger ts = trigger_select();
    if (ts == Trigger::Etrf) return Source::Etr;
    return ts <= Trigger::Itr3 ? Source::TriggerEdges : Source::None;
  }
  if (sms >= SlaveMode::Encoder1 && sms <= SlaveMode::Encoder3) return Source::None;
  return Source::Internal;
}

// The counter is blocked while ARR is 0 (RM0090 18.3.2), and in gated mode runs only while TRGI
// is high.
bool GpTimer::counting_enabled() const {
  if (!(cr1() & CR1_CEN) || arr_active_ == 0) return false;
  if (slave_mode() == SlaveMode::Gated && !trgi_) return false;
  Source s = select_source();
  if (s == Source::Internal) return ck_.running();
  return s != Source::None;
}

void GpTimer::refresh_counting(Picos t) {
  // Called right after fold(t): the new settings apply from the anchor at t on.
  source_ = select_source();
  counting_ = counting_enabled();
  etr_div_ = etr_divider();
  etr_falling_ = raw(SMCR) & SMCR_ETP;
  etr_filter_ = (raw(SMCR) & SMCR_ETF) >> SMCR_ETF_Pos;
  dts_shift_ = std::min((cr1() & CR1_CKD) >> CR1_CKD_Pos, 2u);
  update_trgo(t);
}

EtrSettings GpTimer::etr_settings() const {
  return {.falling = etr_falling_, .divider = etr_div_, .filter = etr_filter_, .dts_shift = dts_shift_};
}

std::uint64_t GpTimer::etr_counts(Picos t0, Picos t1, bool report) {
  if (etr_ == nullptr || t1 <= t0) return 0;
  if (report) check_etr_input(t0, t1);
  return EtrInput(*etr_, ck_, etr_settings(), t_a_, etps_a_).counts(t0, t1);
}

void GpTimer::check_etr_input(Picos t0, Picos t1) {
  // RM0090 asks for ETRP below a quarter of CK_INT; the sampler then sees every ETRP phase.
  MilliHz f = etr_->max_frequency(t0, t1);
  MilliHz limit = ck_.frequency() / 4;
  if (!etr_rate_warned_ && f / etr_div_ > limit) {
    etr_rate_warned_ = true;
    std::string what = "ETR input at " + hertz_text(f);
    if (etr_div_ > 1) what += " (" + hertz_text(f / etr_div_) + " after the ETR prescaler)";
    diag_.report(t1, Severity::Warning, name(), "etr-rate",
                 what + " is above " + hertz_text(limit) + ", a quarter of the " + hertz_text(ck_.frequency()) +
                     " timer clock; counting the edges that the CK_INT synchroniser samples");
  }
  // Without the prescaler a pulse shorter than a CK_INT period is seen only when a sample falls
  // inside it.
  Picos narrow = etr_->narrowest_phase(t0, t1);
  Picos period = ck_.running() ? ck_.time_of(ck_.anchor_cycles() + 1) - ck_.anchor_time() : 0;
  if (!etr_width_warned_ && etr_div_ == 1 && narrow > 0 && narrow < period) {
    etr_width_warned_ = true;
    diag_.report(t1, Severity::Warning, name(), "etr-width",
                 "ETR input has phases of " + duration_text(narrow) + ", shorter than the " + duration_text(period) +
                     " period of the " + megahertz_text(ck_.frequency()) +
                     " timer clock; counting the pulses that the CK_INT synchroniser samples");
  }
}

// First time T in (lower - 1, limit] with etr_counts(t_a_, T) >= counts, by exponential then
// binary search over the count; `lower` is a time before which the answer cannot lie. kNever if
// the count is not reached by `limit`.
Picos GpTimer::etr_search(std::uint64_t counts, Picos lower, Picos limit) {
  Picos lo = lower > t_a_ ? lower - 1 : t_a_;
  Picos span = 1000;
  Picos hi = lo;
  do {
    if (hi >= limit) return kNever;
    hi = limit - lo > span ? lo + span : limit;
    span *= 2;
  } while (etr_counts(t_a_, hi, false) < counts);
  while (hi - lo > 1) {
    Picos mid = lo + (hi - lo) / 2;
    if (etr_counts(t_a_, mid, false) >= counts)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

GpTimer::Progress GpTimer::progress(Picos t) {
  Progress p;
  if (!counting_ || t <= t_a_) return p;
  switch (source_) {
    case Source::Internal:
      p.raw = ck_.cycles_at(t) - ck_a_;
      p.ticks = p.raw;
      break;
    case Source::Etr:
      // The prescaler's count matters only when it divides.
      if (etr_ != nullptr && etr_div_ > 1)
        p.raw = EtrInput(*etr_, ck_, etr_settings(), t_a_, etps_a_).prescaler_edges(t_a_, t);
      p.ticks = etr_counts(t_a_, t, true);
      break;
    case Source::TriggerEdges:
      p.raw = trigger_edges_ - edges_a_;
      p.ticks = p.raw;
      break;
    case Source::None: break;
  }
  return p;
}

std::uint32_t GpTimer::current_count(Picos t) {
  Progress p = progress(t);
  return static_cast<std::uint32_t>((cnt_a_ + (psc_a_ + p.ticks) / prescale()) & width_mask_);
}

Picos GpTimer::tick_time(std::uint64_t k, bool& recheck) {
  recheck = false;
  switch (source_) {
    case Source::Internal: return ck_.running() ? ck_.time_of(ck_a_ + k) : kNever;
    case Source::Etr: {
      if (etr_ == nullptr) return kNever;
      EtrInput in(*etr_, ck_, etr_settings(), t_a_, etps_a_);
      bool exact = false;
      Picos lower = in.time_of_count(t_a_, k, exact);
      if (exact || lower == kNever) return lower;
      // Where samples decide, the count is searched only a short way ahead; beyond it the event is
      // a re-check that folds the count and searches again.
      if (lower > t_a_ && lower - t_a_ > kSampledHorizon) {
        recheck = true;
        return lower;
      }
      Picos t = etr_search(k, lower, t_a_ + kSampledHorizon);
      if (t == kNever) {
        recheck = true;
        return t_a_ + kSampledHorizon;
      }
      return t;
    }
    case Source::TriggerEdges: return trigger_edges_ - edges_a_ >= k ? last_trigger_edge_ : kNever;
    case Source::None: return kNever;
  }
  return kNever;
}

void GpTimer::fold(Picos t) {
  if (t < t_a_) t = t_a_;
  take_captures(t);  // each at the counter value of the anchor in force when it happened
  Progress p = progress(t);
  std::uint64_t s = psc_a_ + p.ticks;
  cnt_a_ += s / prescale();
  psc_a_ = s % prescale();
  if (counting_ && source_ == Source::Etr) etps_a_ = (etps_a_ + p.raw) % etr_div_;
  ck_a_ = ck_.cycles_at(t);
  edges_a_ = trigger_edges_;
  t_a_ = t;
}

void GpTimer::reschedule() {
  if (!counting_) {
    next_t_ = kNever;
    event_.disarm();
    return;
  }
  std::uint64_t target = wrap_value();
  for (unsigned ch = 1; ch <= 4; ++ch) {
    std::uint64_t c = ccr_active_[ch - 1];
    if (is_output(ch) && c > cnt_a_ && c < target) target = c;
  }
  next_v_ = target;
  next_k_ = (target - cnt_a_) * prescale() - psc_a_;
  next_t_ = tick_time(next_k_, next_recheck_);
  if (next_t_ == kNever)
    event_.disarm();
  else
    event_.arm(next_t_);
}

void GpTimer::process(Picos t) {
  if (next_recheck_) {
    fold(t);
    reschedule();
    return;
  }
  bool wrap = next_v_ == wrap_value();
  fold(t);
  // The event is the tick that moves the counter onto next_v_.
  cnt_a_ = next_v_;
  psc_a_ = 0;
  if (wrap) {
    cnt_a_ = 0;
    if (!(cr1() & CR1_UDIS)) update_event(t, UpdateCause::Overflow);
    for (unsigned ch = 1; ch <= 4; ++ch)
      if (is_output(ch) && ccr_active_[ch - 1] == 0) compare_match(ch, t);
    // One-pulse mode: the counter stops at the update event.
    if (cr1() & CR1_OPM) {
      raw(CR1) &= ~CR1_CEN;
      refresh_counting(t);
    }
  } else {
    for (unsigned ch = 1; ch <= 4; ++ch)
      if (is_output(ch) && ccr_active_[ch - 1] == next_v_) compare_match(ch, t);
  }
  evaluate_refs(t);
  reschedule();
  update_irq(t);
}

// ---------------------------------------------------------------------------------------------
// Update event, compare, outputs

void GpTimer::update_event(Picos t, UpdateCause cause) {
  // Shadow registers take their preload values; with ARPE = 0 or OCxPE = 0 they already match.
  psc_active_ = raw(PSC);
  arr_active_ = raw(ARR);
  for (unsigned ch = 1; ch <= 4; ++ch) ccr_active_[ch - 1] = raw(CCR1 + 4 * (ch - 1));
  // URS = 1: only an overflow sets UIF; UG and a slave-mode reset update silently.
  if (cause == UpdateCause::Overflow || !(cr1() & CR1_URS)) set_flags(SR_UIF, t);
  if (master_mode() == MasterMode::Update) pulse_trgo(t);
  if (!counting_enabled() && counting_) refresh_counting(t);
}

// UG or a reset from the slave mode controller: the counter and the prescaler counter restart
// from 0; with UDIS = 1 the shadow registers keep their values.
void GpTimer::reinit_counter(Picos t, UpdateCause cause) {
  fold(t);
  cnt_a_ = 0;
  psc_a_ = 0;
  if (!(cr1() & CR1_UDIS)) update_event(t, cause);
  if (master_mode() == MasterMode::Reset) pulse_trgo(t);
  refresh_counting(t);
  evaluate_refs(t);
}

void GpTimer::compare_match(unsigned ch, Picos t) {
  set_flags(SR_CCIF(ch), t);
  switch (oc_mode(ch)) {
    case OcMode::Active: set_ref(ch, true, t); break;
    case OcMode::Inactive: set_ref(ch, false, t); break;
    case OcMode::Toggle: set_ref(ch, !ref_[ch - 1], t); break;
    default: break;
  }
  if (ch == 1 && master_mode() == MasterMode::ComparePulse) pulse_trgo(t);
}

// PWM levels follow the comparison of CNT with the active compare value (counting up, PWM 1 is
// active while CNT < CCRx: held low for CCRx = 0, held high for CCRx > ARR); the forced modes
// take effect at once; the other modes change only on a match.
void GpTimer::evaluate_refs(Picos t) {
  for (unsigned ch = 1; ch <= 4; ++ch) {
    if (!is_output(ch)) continue;
    bool below = cnt_a_ < ccr_active_[ch - 1];
    switch (oc_mode(ch)) {
      case OcMode::Pwm1: set_ref(ch, below, t); break;
      case OcMode::Pwm2: set_ref(ch, !below, t); break;
      case OcMode::ForceInactive: set_ref(ch, false, t); break;
      case OcMode::ForceActive: set_ref(ch, true, t); break;
      default: break;
    }
  }
}

void GpTimer::set_ref(unsigned ch, bool level, Picos t) {
  if (ref_[ch - 1] == level) return;
  ref_[ch - 1] = level;
  ocref_[ch - 1].set(level, t);
  drive_outputs(t);
  if (master_mode() == oc_ref_mode(ch)) trgo_.set(level, t);
}

void GpTimer::drive_outputs(Picos t) {
  std::uint32_t ccer = raw(CCER);
  for (unsigned ch = 1; ch <= 4; ++ch) {
    bool enabled = ccer & CCER_CCE(ch);
    bool inverted = ccer & CCER_CCP(ch);
    oc_[ch - 1].set(enabled && (ref_[ch - 1] != inverted), t);
  }
}

void GpTimer::update_trgo(Picos t) {
  bool level = false;
  MasterMode m = master_mode();
  if (m == MasterMode::Enable) level = counting_enabled();  // CNT_EN
  for (unsigned ch = 1; ch <= 4; ++ch)
    if (m == oc_ref_mode(ch)) level = ref_[ch - 1];
  trgo_.set(level, t);
}

void GpTimer::pulse_trgo(Picos t) {
  if (trgo_.level()) return;
  trgo_.set(true, t);
  trgo_.set(false, t);
}

void GpTimer::set_flags(std::uint32_t flags, Picos t) {
  raw(SR) |= flags;
  update_irq(t);
}

void GpTimer::update_irq(Picos t) {
  bool level = (raw(SR) & raw(DIER) & kIrqFlags) != 0;
  if (level == irq_level_) return;
  irq_level_ = level;
  if (irq_sink_ != nullptr) irq_sink_->set_irq_level(irq_, level, t);
}

void GpTimer::unsupported(Picos t, const std::string& what) {
  if (std::find(reported_.begin(), reported_.end(), what) != reported_.end()) return;
  reported_.push_back(what);
  diag_.report(t, Severity::Warning, name(), "unsupported", what + " is not modelled");
}

std::unique_ptr<snapshot::Saved> GpTimer::save() const { return save_with(snapshot::capture(state(*this))); }

void GpTimer::restore(const snapshot::Saved& s) { snapshot::put(state(*this), *restore_registers(s)); }

}  // namespace gcsim
