#include "sim/cpu/systick.hpp"

#include <limits>

namespace gcsim {

namespace {
constexpr std::uint32_t kMask24 = 0x00FFFFFFu;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
// CALIB: NOREF = 0 (the HCLK/8 reference exists), SKEW = 1, TENMS = 0 (calibration value not given).
constexpr std::uint32_t kCalibValue = 0x40000000u;
}  // namespace

SysTick::SysTick(Scheduler& sched, ClockSignal& hclk, Nvic& nvic)
    : sched_(sched), hclk_(hclk), nvic_(nvic), wrap_(sched, "SysTick.wrap", [this](Picos when) { on_wrap(when); }) {
  domain_ = ClockDomain(tick_frequency(), 0, 0);
  hclk_.subscribe([this](MilliHz, MilliHz, Picos now) {
    domain_.set_frequency(tick_frequency(), now);
    rearm(now, poll_armed_);
  });
  // The counter's state lives in the model (ctrl_, load_, the clock domain): each register's
  // handlers read and write it, and the fields say what software sees.
  using A = Access;
  bank_.define({.name = "CTRL",
                .offset = SysTick::CTRL,
                .fields = {{"ENABLE", 0}, {"TICKINT", 1}, {"CLKSOURCE", 2}, {"COUNTFLAG", 16, 1, A::ReadOnly}},
                .on_read =
                    [this](std::uint32_t, Picos now) {
                      bool flag = countflag(now);
                      // Reading CTRL clears COUNTFLAG.
                      rebase(now);
                      flag_ = false;
                      if (!flag) rearm(now, true);
                      return ctrl_ | (flag ? kCountflag : 0u);
                    },
                .on_write =
                    [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos now) {
                      rebase(now);
                      std::uint32_t old = ctrl_;
                      ctrl_ = w & (kEnable | kTickint | kClksource);
                      if ((old ^ ctrl_) & kClksource) {
                        domain_.set_frequency(tick_frequency(), now);
                        anchor_ = domain_.cycles_at(now);
                      }
                      rearm(now, poll_armed_);
                    },
                .on_peek = [this](std::uint32_t, Picos now) { return ctrl_ | (countflag(now) ? kCountflag : 0u); }});
  bank_.define({.name = "LOAD",
                .offset = SysTick::LOAD,
                .fields = {{"RELOAD", 0, 24}},
                .on_read = [this](std::uint32_t, Picos) { return load_; },
                .on_write =
                    [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos now) {
                      // A new reload value takes effect at the next wrap; the current count runs on.
                      rebase(now);
                      load_ = w & kMask24;
                      rearm(now, poll_armed_);
                    }});
  // VAL counts down with time alone: declared so, the bus tells the processor of each read.
  bank_.define({.name = "VAL",
                .offset = SysTick::VAL,
                .fields = {{"CURRENT", 0, 24, A::Trigger}},
                .on_read = [this](std::uint32_t, Picos now) { return value(now); },
                .on_write =
                    [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
                      // Any write clears the counter and COUNTFLAG; the next tick reloads LOAD.
                      anchor_ = domain_.cycles_at(now);
                      v0_ = 0;
                      flag_ = false;
                      flag_from_ = 0;
                      rearm(now, poll_armed_);
                    },
                .varies_with_time = true});
  bank_.define(
      {.name = "CALIB",
       .offset = SysTick::CALIB,
       .reset = kCalibValue,
       .fields = {{"TENMS", 0, 24, A::ReadOnly}, {"SKEW", 30, 1, A::ReadOnly}, {"NOREF", 31, 1, A::ReadOnly}}});
}

MilliHz SysTick::tick_frequency() const { return (ctrl_ & kClksource) ? hclk_.frequency() : hclk_.frequency() / 8; }

void SysTick::reset(Picos now) {
  bank_.reset();
  ctrl_ = 0;
  load_ = 0;
  v0_ = 0;
  flag_ = false;
  flag_from_ = 0;
  poll_armed_ = false;
  domain_.set_frequency(tick_frequency(), now);
  anchor_ = domain_.cycles_at(now);
  wrap_.disarm();
}

std::uint64_t SysTick::next_zero_after(std::uint64_t a) const {
  std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
  std::uint64_t first = v0_ > 0 ? v0_ : (load_ > 0 ? period : kNone);
  if (first == kNone) return kNone;
  if (a < first) return first;
  if (load_ == 0) return kNone;  // a reload value of 0 leaves the counter at 0
  return first + ((a - first) / period + 1) * period;
}

std::uint32_t SysTick::value(Picos now) const {
  if (!enabled()) return v0_;
  std::uint64_t n = ticks(now);
  if (n < v0_) return static_cast<std::uint32_t>(v0_ - n);
  if (load_ == 0) return 0;
  std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
  return static_cast<std::uint32_t>(load_ - ((load_ + (n - v0_)) % period));
}

bool SysTick::countflag(Picos now) const {
  if (flag_) return true;
  if (!enabled()) return false;
  std::uint64_t z = next_zero_after(flag_from_);
  return z != kNone && z <= ticks(now);
}

void SysTick::rebase(Picos now) {
  bool flag = countflag(now);
  v0_ = value(now);
  anchor_ = domain_.cycles_at(now);
  flag_ = flag;
  flag_from_ = 0;
}

void SysTick::rearm(Picos now, bool for_poll) {
  poll_armed_ = for_poll;
  if (!enabled() || !((ctrl_ & kTickint) || for_poll) || !domain_.running()) {
    wrap_.disarm();
    return;
  }
  std::uint64_t z = next_zero_after(ticks(now));
  if (z == kNone) {
    wrap_.disarm();
    return;
  }
  wrap_.arm(domain_.time_of(anchor_ + z));
}

void SysTick::on_wrap(Picos when) {
  if (ctrl_ & kTickint) nvic_.set_pending(exc::kSysTick);
  // A poll that found COUNTFLAG clear has now seen its change; only TICKINT keeps the event going.
  poll_armed_ = false;
  rearm(when, false);
}

}  // namespace gcsim
