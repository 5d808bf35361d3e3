#include "sim/periph/rcc.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace gcsim {

namespace {

constexpr std::uint32_t field(std::uint32_t v, unsigned pos, unsigned width) {
  return (v >> pos) & ((1u << width) - 1u);
}

// HPRE: 0xxx = /1, 1000 = /2 ... 1011 = /16, 1100 = /64 ... 1111 = /512 (there is no /32).
unsigned ahb_divider(std::uint32_t hpre) {
  static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? kDiv[hpre & 7u] : 1u;
}

// PPREx: 0xx = /1, 100 = /2, 101 = /4, 110 = /8, 111 = /16.
unsigned apb_divider(std::uint32_t ppre) { return (ppre & 4u) ? (2u << (ppre & 3u)) : 1u; }

std::string mhz(MilliHz f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g MHz", static_cast<double>(f) / 1e9);
  return buf;
}

}  // namespace

Rcc::Rcc(Scheduler& sched, Diagnostics& diag, RccOptions opts)
    : RegisterBank("RCC"),
      sched_(sched),
      diag_(diag),
      opts_(opts),
      hsi_ev_(sched, "RCC.HSIRDY", [this](Picos t) { hsi_became_ready(t); }),
      hse_ev_(sched, "RCC.HSERDY", [this](Picos t) { hse_became_ready(t); }),
      pll_ev_(sched, "RCC.PLLRDY", [this](Picos t) { pll_locked(t); }),
      switch_ev_(sched, "RCC.SWS", [this](Picos t) { switch_done(t); }) {
  // RCC_CR: HSI on and ready out of reset, HSITRIM at its middle value 16, HSICAL from the factory.
  // Writable: HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON, PLLI2SON; the ready bits and HSICAL
  // are set by hardware only.
  define({.name = "CR",
          .offset = CR,
          .reset = (kHsiCal << CR_HSICAL_Pos) | (kHsiTrimMiddle << CR_HSITRIM_Pos) | CR_HSIRDY | CR_HSION,
          .writable = CR_HSION | CR_HSITRIM_Msk | CR_HSEON | CR_HSEBYP | CR_CSSON | CR_PLLON | CR_PLLI2SON,
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_cr_write(o, n, t); }});
  // RCC_PLLCFGR: PLLM 16, PLLN 192, PLLP /2, PLLSRC HSI, PLLQ 4 at reset; bit 29 is reserved and
  // reads 1.
  define({.name = "PLLCFGR",
          .offset = PLLCFGR,
          .reset = 0x24003010u,
          .writable = PLLCFGR_PLLM_Msk | PLLCFGR_PLLN_Msk | PLLCFGR_PLLP_Msk | PLLCFGR_PLLSRC | PLLCFGR_PLLQ_Msk,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos t) { on_pllcfgr_write(t); }});
  // RCC_CFGR: SWS (3:2) and bits 9:8 are read-only.
  define({.name = "CFGR",
          .offset = CFGR,
          .reset = 0,
          .writable = ~(CFGR_SWS_Msk | CFGR_Reserved_Msk),
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_cfgr_write(o, n, t); }});
  // RCC_CIR: ready flags 7:0 read-only, interrupt enables 13:8, write-only clear bits 23:16.
  define({.name = "CIR",
          .offset = CIR,
          .writable = CIR_ReadyFlags << CIR_Enable_Shift,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) { on_cir_write(w); }});
  define({.name = "AHB1RSTR", .offset = AHB1RSTR, .writable = 0x226011FFu});
  define({.name = "AHB2RSTR", .offset = AHB2RSTR, .writable = 0x000000F1u});
  define({.name = "AHB3RSTR", .offset = AHB3RSTR, .writable = 0x00000001u});
  define({.name = "APB1RSTR", .offset = APB1RSTR, .writable = 0x36FEC9FFu});
  define({.name = "APB2RSTR", .offset = APB2RSTR, .writable = 0x00075933u});
  // Enable registers: only the bits of peripherals that exist on the F407 are implemented.
  define({.name = "AHB1ENR", .offset = AHB1ENR, .reset = 0x00100000u, .writable = 0x7E7411FFu});
  define({.name = "AHB2ENR", .offset = AHB2ENR, .writable = 0x000000F1u});
  define({.name = "AHB3ENR", .offset = AHB3ENR, .writable = 0x00000001u});
  define({.name = "APB1ENR", .offset = APB1ENR, .writable = 0x36FEC9FFu});
  define({.name = "APB2ENR", .offset = APB2ENR, .writable = 0x00075F33u});
  define({.name = "AHB1LPENR", .offset = AHB1LPENR, .reset = 0x7E6791FFu, .writable = 0x7E6791FFu});
  define({.name = "AHB2LPENR", .offset = AHB2LPENR, .reset = 0x000000F1u, .writable = 0x000000F1u});
  define({.name = "AHB3LPENR", .offset = AHB3LPENR, .reset = 0x00000001u, .writable = 0x00000001u});
  define({.name = "APB1LPENR", .offset = APB1LPENR, .reset = 0x36FEC9FFu, .writable = 0x36FEC9FFu});
  define({.name = "APB2LPENR", .offset = APB2LPENR, .reset = 0x00075F33u, .writable = 0x00075F33u});
  define({.name = "BDCR", .offset = BDCR, .writable = 0x00018305u});
  // RCC_CSR: after a power-on reset the POR, PIN and BOR reset flags are set.
  define({.name = "CSR", .offset = CSR, .reset = 0x0E000000u, .writable = 0x01000001u});
  define({.name = "SSCGR", .offset = SSCGR, .writable = 0xCFFFFFFFu});
  define({.name = "PLLI2SCFGR", .offset = PLLI2SCFGR, .reset = 0x20003000u, .writable = 0x70007FC0u});
}

MilliHz Rcc::hse_frequency() const {
  if (!opts_.crystal) return 0;
  double f = static_cast<double>(kHseNominal) * (1.0 + opts_.crystal_ppm / 1e6);
  return static_cast<MilliHz>(std::llround(f));
}

MilliHz Rcc::pll_input() const { return pll_source_hse() ? hse_frequency() : kHsi; }

MilliHz Rcc::pll_frequency() const {
  std::uint32_t c = raw(PLLCFGR);
  std::uint32_t m = field(c, PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width);
  std::uint32_t n = field(c, PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width);
  // PLLP: 00 = /2, 01 = /4, 10 = /6, 11 = /8.
  std::uint32_t p = 2u * (field(c, PLLCFGR_PLLP_Pos, PLLCFGR_PLLP_Width) + 1u);
  if (m == 0) return 0;
  u128 f = static_cast<u128>(pll_input()) * n / (static_cast<u128>(m) * p);
  return static_cast<MilliHz>(f);
}

MilliHz Rcc::pll48_frequency() const {
  std::uint32_t c = raw(PLLCFGR);
  std::uint32_t m = field(c, PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width);
  std::uint32_t n = field(c, PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width);
  std::uint32_t q = field(c, PLLCFGR_PLLQ_Pos, PLLCFGR_PLLQ_Width);
  if (m == 0 || q == 0) return 0;
  u128 f = static_cast<u128>(pll_input()) * n / (static_cast<u128>(m) * q);
  return static_cast<MilliHz>(f);
}

bool Rcc::source_ready(Source s) const {
  switch (s) {
    case Source::Hsi: return hsi_ready();
    case Source::Hse: return hse_ready();
    case Source::Pll: return pll_ready();
    case Source::NotAllowed: return false;
  }
  return false;
}

void Rcc::warn(Picos t, const char* code, const std::string& message) {
  diag_.report(t, Severity::Warning, "RCC", code, message);
}

// An oscillator becoming ready is an armed event; an access at or after that moment must already
// see the ready bit, whatever order the board fires its events in.
void Rcc::on_cr_write(std::uint32_t old_value, std::uint32_t new_value, Picos now) {
  std::uint32_t& cr = raw(CR);
  Source sws = system_source();
  bool pll_drives_sys = sws == Source::Pll;
  bool hsi_in_use = sws == Source::Hsi || (pll_drives_sys && !pll_source_hse());
  bool hse_in_use = sws == Source::Hse || (pll_drives_sys && pll_source_hse());

  // An oscillator that clocks the system directly or through the PLL cannot be stopped, and
  // HSEBYP can be changed only while the HSE is off (RM0090 7.3.1).
  if ((old_value & CR_HSION) && !(new_value & CR_HSION) && hsi_in_use) cr |= CR_HSION;
  if ((old_value & CR_HSEON) && !(new_value & CR_HSEON) && hse_in_use) cr |= CR_HSEON;
  if ((old_value & CR_PLLON) && !(new_value & CR_PLLON) && pll_drives_sys) cr |= CR_PLLON;
  if ((old_value & CR_HSEON) && ((old_value ^ new_value) & CR_HSEBYP)) cr = (cr & ~CR_HSEBYP) | (old_value & CR_HSEBYP);
  std::uint32_t v = cr;

  if ((old_value & CR_HSION) && !(v & CR_HSION)) {
    hsi_ev_.disarm();
    cr &= ~CR_HSIRDY;
    if (!pll_source_hse()) cr &= ~CR_PLLRDY;
  } else if (!(old_value & CR_HSION) && (v & CR_HSION)) {
    hsi_ev_.arm(now + opts_.hsi_startup);
  }

  if ((old_value & CR_HSEON) && !(v & CR_HSEON)) {
    hse_ev_.disarm();
    cr &= ~CR_HSERDY;
    if (pll_source_hse()) cr &= ~CR_PLLRDY;
  } else if (!(old_value & CR_HSEON) && (v & CR_HSEON)) {
    if (!opts_.crystal) {
      warn(now, "hse-no-crystal",
           "HSEON set, but the board has no crystal or external clock on PH0/PH1: HSERDY will never be set");
    } else {
      hse_ev_.arm(now + ((v & CR_HSEBYP) ? opts_.hse_bypass_startup : opts_.hse_startup));
    }
  }

  if ((old_value & CR_PLLON) && !(v & CR_PLLON)) {
    pll_ev_.disarm();
    cr &= ~CR_PLLRDY;
  } else if (!(old_value & CR_PLLON) && (v & CR_PLLON)) {
    check_pll_config(now);
    try_start_pll_lock(now);
  }
  try_switch(now);
}

void Rcc::check_pll_config(Picos now) {
  std::uint32_t c = raw(PLLCFGR);
  std::uint32_t m = field(c, PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width);
  std::uint32_t n = field(c, PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width);
  MilliHz in = pll_input();
  if (m < 2) {
    warn(now, "pll-config", "PLLM = " + std::to_string(m) + " is not allowed (2..63)");
    return;
  }
  if (n < 50 || n > 432) warn(now, "pll-config", "PLLN = " + std::to_string(n) + " is outside 50..432");
  MilliHz vco_in = in / m;
  if (vco_in < hz(1'000'000) || vco_in > hz(2'000'000))
    warn(now, "pll-vco-input", "PLL VCO input " + mhz(vco_in) + " is outside 1..2 MHz");
  MilliHz vco = static_cast<MilliHz>(static_cast<u128>(in) * n / m);
  if (vco < hz(100'000'000) || vco > hz(432'000'000))
    warn(now, "pll-vco", "PLL VCO output " + mhz(vco) + " is outside 100..432 MHz");
}

void Rcc::on_pllcfgr_write(Picos now) {
  if (raw(CR) & CR_PLLON) {
    warn(now, "pll-config-while-on", "RCC_PLLCFGR written while the PLL is on (PLLON = 1)");
    check_pll_config(now);
    if (system_source() == Source::Pll) recompute_clocks(now);
  }
}

void Rcc::on_cfgr_write(std::uint32_t old_value, std::uint32_t new_value, Picos now) {
  auto sw = [](std::uint32_t cfgr) { return static_cast<Source>(field(cfgr, CFGR_SW_Pos, CFGR_SW_Width)); };
  if (sw(new_value) == Source::NotAllowed && sw(old_value) != Source::NotAllowed)
    warn(now, "sw-invalid", "RCC_CFGR SW = 11 is not allowed");
  if (((old_value ^ new_value) & (CFGR_HPRE_Msk | CFGR_PPRE1_Msk | CFGR_PPRE2_Msk)) != 0) recompute_clocks(now);
  try_switch(now);
}

void Rcc::on_cir_write(std::uint32_t written) {
  // Writing 1 to a clear bit (bits 23:16) clears the matching flag (bits 7:0).
  raw(CIR) &= ~((written >> CIR_Clear_Shift) & (CIR_ReadyFlags | CIR_CSSF));
}

void Rcc::ready_flag(std::uint32_t flag) {
  // A ready flag is set only while its interrupt is enabled (RCC_CIR xxxRDYIE).
  std::uint32_t& cir = raw(CIR);
  if (cir & (flag << CIR_Enable_Shift)) cir |= flag;
}

void Rcc::try_start_pll_lock(Picos now) {
  if ((raw(CR) & CR_PLLON) && !pll_ready() && !pll_ev_.armed() && pll_source_ready()) pll_ev_.arm(now + opts_.pll_lock);
}

// A switch to a source that is not ready waits until it becomes ready (RM0090 7.2.6).
void Rcc::try_switch(Picos now) {
  Source sw = requested_source();
  if (sw == system_source() || !source_ready(sw)) {
    switch_ev_.disarm();
    return;
  }
  if (!switch_ev_.armed()) switch_ev_.arm(now + opts_.switch_delay);
}

void Rcc::hsi_became_ready(Picos t) {
  raw(CR) |= CR_HSIRDY;
  ready_flag(CIR_HSIRDYF);
  if (!pll_source_hse()) try_start_pll_lock(t);
  try_switch(t);
}

void Rcc::hse_became_ready(Picos t) {
  raw(CR) |= CR_HSERDY;
  ready_flag(CIR_HSERDYF);
  if (pll_source_hse()) try_start_pll_lock(t);
  try_switch(t);
}

void Rcc::pll_locked(Picos t) {
  if (!pll_source_ready()) return;
  raw(CR) |= CR_PLLRDY;
  ready_flag(CIR_PLLRDYF);
  try_switch(t);
}

void Rcc::switch_done(Picos t) {
  Source sw = requested_source();
  if (!source_ready(sw)) return;
  std::uint32_t& cfgr = raw(CFGR);
  cfgr = (cfgr & ~CFGR_SWS_Msk) | (static_cast<std::uint32_t>(sw) << CFGR_SWS_Pos);
  recompute_clocks(t);
}

void Rcc::recompute_clocks(Picos now) {
  std::uint32_t cfgr = raw(CFGR);
  MilliHz sys = 0;
  switch (system_source()) {
    case Source::Hsi: sys = kHsi; break;
    case Source::Hse: sys = hse_frequency(); break;
    case Source::Pll: sys = pll_frequency(); break;
    case Source::NotAllowed: break;  // never reached: SWS follows SW only to a ready source
  }
  unsigned d1 = apb_divider(field(cfgr, CFGR_PPRE1_Pos, CFGR_PPRE_Width));
  unsigned d2 = apb_divider(field(cfgr, CFGR_PPRE2_Pos, CFGR_PPRE_Width));
  MilliHz h = sys / ahb_divider(field(cfgr, CFGR_HPRE_Pos, CFGR_HPRE_Width));
  MilliHz p1 = h / d1, p2 = h / d2;
  // The APB timer clocks run at twice the bus clock whenever the bus is divided (RM0090 7.2).
  MilliHz t1 = d1 == 1 ? p1 : 2 * p1;
  MilliHz t2 = d2 == 1 ? p2 : 2 * p2;

  auto limit = [&](ClockSignal& s, MilliHz f, MilliHz max, const char* code) {
    if (f > max && f != s.frequency()) warn(now, code, s.name() + " " + mhz(f) + " exceeds its maximum of " + mhz(max));
  };
  limit(sysclk, sys, hz(168'000'000), "sysclk-max");
  limit(pclk1, p1, hz(42'000'000), "pclk1-max");
  limit(pclk2, p2, hz(84'000'000), "pclk2-max");

  sysclk.set(sys, now);
  hclk.set(h, now);
  pclk1.set(p1, now);
  pclk2.set(p2, now);
  tim_apb1.set(t1, now);
  tim_apb2.set(t2, now);
}

std::string Rcc::poll_hint(std::uint32_t offset) const {
  if (offset != CR || (raw(CR) & (CR_HSEON | CR_HSERDY)) != CR_HSEON) return "";
  return std::string(" for HSERDY") + (opts_.crystal ? "" : " (no crystal is fitted)");
}

bool Rcc::clock_enabled(ClockGate gate) const {
  switch (gate.bus) {
    case ClockBus::None: return true;
    case ClockBus::Ahb1: return ahb1_enabled(gate.bit);
    case ClockBus::Ahb2: return ahb2_enabled(gate.bit);
    case ClockBus::Ahb3: return ahb3_enabled(gate.bit);
    case ClockBus::Apb1: return apb1_enabled(gate.bit);
    case ClockBus::Apb2: return apb2_enabled(gate.bit);
  }
  return false;
}

}  // namespace gcsim
