/*
 * Computes the cycle counter on demand instead of ticking it: the value is a base plus the
 * processor cycles since an anchor. Writes to the two enabling registers lead to restart, which
 * folds the elapsed cycles into the base and then looks at the enable bits again.
 */
#include "sim/cpu/dwt.hpp"

namespace gcsim {

Dwt::Dwt(std::function<std::uint64_t()> cycles, std::function<void()> time_dependent)
    : cycles_(std::move(cycles)), time_dependent_(std::move(time_dependent)) {
  auto changed = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { restart(); };
  dwt_.define(
      {.name = "DWT_CTRL", .offset = CTRL, .reset = CTRL_NUMCOMP_4, .writable = 0x007F1FFFu, .on_write = changed});
  dwt_.define({.name = "DWT_CYCCNT",
               .offset = CYCCNT,
               .on_read =
                   [this](std::uint32_t, Picos) {
                     if (running_) time_dependent_();
                     return cyccnt();
                   },
               .on_write =
                   [this](std::uint32_t, std::uint32_t v, std::uint32_t, Picos) {
                     base_ = v;
                     anchor_ = cycles_();
                   }});
  dcb_.define({.name = "DHCSR", .offset = DHCSR, .writable = 0});
  dcb_.define({.name = "DCRSR", .offset = DCRSR, .writable = 0x0001007Fu});
  dcb_.define({.name = "DCRDR", .offset = DCRDR});
  dcb_.define({.name = "DEMCR", .offset = DEMCR, .writable = 0x010F07F1u, .on_write = changed});
}

void Dwt::reset() {
  dwt_.reset();
  dcb_.reset();
  running_ = false;
  base_ = 0;
  anchor_ = cycles_();
}

bool Dwt::counting() const { return (dcb_.raw(DEMCR) & DEMCR_TRCENA) && (dwt_.raw(CTRL) & CTRL_CYCCNTENA); }

std::uint32_t Dwt::cyccnt() const {
  if (!running_) return base_;
  // Wraps like the 32-bit register: base 0xFFFFFFF0 plus 0x20 elapsed cycles reads 0x10.
  return base_ + static_cast<std::uint32_t>(cycles_() - anchor_);
}

void Dwt::restart() {
  // Must come before running_ changes, or the cycles counted up to a disabling write would be
  // lost.
  base_ = cyccnt();
  anchor_ = cycles_();
  running_ = counting();
}

}  // namespace gcsim
