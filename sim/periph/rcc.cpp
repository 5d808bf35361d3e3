/*
 * Models the clock tree through register writes, delayed events and recomputed frequencies. A
 * write to CR arms an event for a started oscillator or PLL; when it fires, the ready bit is set
 * and a waiting clock switch is tried again, as is a waiting PLL lock when its source became
 * ready. The switch ends in switch_done, which moves SWS and publishes the derived clocks. Ready
 * bits must be updated before try_start_pll_lock or try_switch is called, because both test them.
 * PLL factors and clock rates out of range raise warnings but still take effect.
 */
#include "sim/periph/rcc.hpp"

#include <cmath>
#include <string>

#include "sim/core/text.hpp"

namespace gcsim {

namespace {

// width must stay below 32, since shifting a 32-bit 1 by 32 is undefined.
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

}  // namespace

// The reset values agree with the 16 MHz at which the clock signals start: HSI on and ready, SW
// and SWS 0, all dividers 1. That is why no recompute_clocks is needed here, and a different CFGR
// reset value would break the agreement. The events and handlers capture this, so the object must
// stay at its address.
Rcc::Rcc(Scheduler& sched, Diagnostics& diag, RccOptions opts)
    : RegisterBank("RCC"),
      sched_(sched),
      diag_(diag),
      opts_(opts),
      hsi_ev_(sched, "RCC.HSIRDY", [this](Picos t) { hsi_became_ready(t); }),
      hse_ev_(sched, "RCC.HSERDY", [this](Picos t) { hse_became_ready(t); }),
      pll_ev_(sched, "RCC.PLLRDY", [this](Picos t) { pll_locked(t); }),
      switch_ev_(sched, "RCC.SWS", [this](Picos t) { switch_done(t); }) {
  using A = Access;
  // RCC_CR: HSI on and ready out of reset, HSITRIM at its middle value 16, HSICAL from the factory.
  // The ready bits and HSICAL are set by hardware only.
  define({.name = "CR",
          .offset = CR,
          .reset = (kHsiCal << CR_HSICAL_Pos) | (kHsiTrimMiddle << CR_HSITRIM_Pos) | CR_HSIRDY | CR_HSION,
          .fields = {{"HSION", 0},
                     {"HSIRDY", 1, 1, A::ReadOnly},
                     {"HSITRIM", CR_HSITRIM_Pos, 5},
                     {"HSICAL", CR_HSICAL_Pos, 8, A::ReadOnly},
                     {"HSEON", 16},
                     {"HSERDY", 17, 1, A::ReadOnly},
                     {"HSEBYP", 18},
                     {"CSSON", 19},
                     {"PLLON", 24},
                     {"PLLRDY", 25, 1, A::ReadOnly},
                     {"PLLI2SON", 26},
                     {"PLLI2SRDY", 27, 1, A::ReadOnly}},
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_cr_write(o, n, t); }});
  // RCC_PLLCFGR: PLLM 16, PLLN 192, PLLP /2, PLLSRC HSI, PLLQ 4 at reset; bit 29 is reserved and
  // reads 1.
  define({.name = "PLLCFGR",
          .offset = PLLCFGR,
          .reset = 0x24003010u,
          .fields = {{"PLLM", PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width},
                     {"PLLN", PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width},
                     {"PLLP", PLLCFGR_PLLP_Pos, PLLCFGR_PLLP_Width},
                     {"PLLSRC", 22},
                     {"PLLQ", PLLCFGR_PLLQ_Pos, PLLCFGR_PLLQ_Width}},
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos t) { on_pllcfgr_write(t); }});
  // SWS is read-only to software; switch_done writes it through raw() once the switch has taken
  // place.
  define({.name = "CFGR",
          .offset = CFGR,
          .reset = 0,
          .fields = {{"SW", CFGR_SW_Pos, CFGR_SW_Width},
                     {"SWS", CFGR_SWS_Pos, 2, A::ReadOnly},
                     {"HPRE", CFGR_HPRE_Pos, CFGR_HPRE_Width},
                     {"PPRE1", CFGR_PPRE1_Pos, CFGR_PPRE_Width},
                     {"PPRE2", CFGR_PPRE2_Pos, CFGR_PPRE_Width},
                     {"RTCPRE", 16, 5},
                     {"MCO1", 21, 2},
                     {"I2SSRC", 23},
                     {"MCO1PRE", 24, 3},
                     {"MCO2PRE", 27, 3},
                     {"MCO2", 30, 2}},
          .on_write = [this](std::uint32_t o, std::uint32_t n, std::uint32_t, Picos t) { on_cfgr_write(o, n, t); }});
  // RCC_CIR: ready flags 7:0 read-only, interrupt enables 13:8, write-only clear bits 23:16.
  define({.name = "CIR",
          .offset = CIR,
          .fields = {{"LSIRDYF", 0, 1, A::ReadOnly},
                     {"LSERDYF", 1, 1, A::ReadOnly},
                     {"HSIRDYF", 2, 1, A::ReadOnly},
                     {"HSERDYF", 3, 1, A::ReadOnly},
                     {"PLLRDYF", 4, 1, A::ReadOnly},
                     {"PLLI2SRDYF", 5, 1, A::ReadOnly},
                     {"CSSF", 7, 1, A::ReadOnly},
                     {"LSIRDYIE", 8},
                     {"LSERDYIE", 9},
                     {"HSIRDYIE", 10},
                     {"HSERDYIE", 11},
                     {"PLLRDYIE", 12},
                     {"PLLI2SRDYIE", 13},
                     {"LSIRDYC", 16, 1, A::Trigger},
                     {"LSERDYC", 17, 1, A::Trigger},
                     {"HSIRDYC", 18, 1, A::Trigger},
                     {"HSERDYC", 19, 1, A::Trigger},
                     {"PLLRDYC", 20, 1, A::Trigger},
                     {"PLLI2SRDYC", 21, 1, A::Trigger},
                     {"CSSC", 23, 1, A::Trigger}},
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) { on_cir_write(w); }});
  // The peripheral reset registers have no on_write handler: a written bit is stored, with no
  // effect on the clocks.
  define({.name = "AHB1RSTR", .offset = AHB1RSTR, .writable = 0x226011FFu});
  define({.name = "AHB2RSTR", .offset = AHB2RSTR, .writable = 0x000000F1u});
  define({.name = "AHB3RSTR", .offset = AHB3RSTR, .writable = 0x00000001u});
  define({.name = "APB1RSTR", .offset = APB1RSTR, .writable = 0x36FEC9FFu});
  define({.name = "APB2RSTR", .offset = APB2RSTR, .writable = 0x00075933u});
  // Enable registers: only the bits of peripherals that exist on the F407 are implemented.
  define({.name = "AHB1ENR",
          .offset = AHB1ENR,
          .reset = 0x00100000u,
          .fields = {{"GPIOAEN", 0},     {"GPIOBEN", 1},      {"GPIOCEN", 2},    {"GPIODEN", 3},
                     {"GPIOEEN", 4},     {"GPIOFEN", 5},      {"GPIOGEN", 6},    {"GPIOHEN", 7},
                     {"GPIOIEN", 8},     {"CRCEN", 12},       {"BKPSRAMEN", 18}, {"CCMDATARAMEN", 20},
                     {"DMA1EN", 21},     {"DMA2EN", 22},      {"ETHMACEN", 25},  {"ETHMACTXEN", 26},
                     {"ETHMACRXEN", 27}, {"ETHMACPTPEN", 28}, {"OTGHSEN", 29},   {"OTGHSULPIEN", 30}}});
  // Enable bits need no handler either, because clock_enabled reads them from the register each
  // time it is asked.
  define({.name = "AHB2ENR", .offset = AHB2ENR, .writable = 0x000000F1u});
  define({.name = "AHB3ENR", .offset = AHB3ENR, .writable = 0x00000001u});
  define(
      {.name = "APB1ENR",
       .offset = APB1ENR,
       .fields = {{"TIM2EN", 0},    {"TIM3EN", 1},    {"TIM4EN", 2},   {"TIM5EN", 3},   {"TIM6EN", 4},  {"TIM7EN", 5},
                  {"TIM12EN", 6},   {"TIM13EN", 7},   {"TIM14EN", 8},  {"WWDGEN", 11},  {"SPI2EN", 14}, {"SPI3EN", 15},
                  {"USART2EN", 17}, {"USART3EN", 18}, {"UART4EN", 19}, {"UART5EN", 20}, {"I2C1EN", 21}, {"I2C2EN", 22},
                  {"I2C3EN", 23},   {"CAN1EN", 25},   {"CAN2EN", 26},  {"PWREN", 28},   {"DACEN", 29}}});
  define({.name = "APB2ENR",
          .offset = APB2ENR,
          .fields = {{"TIM1EN", 0},
                     {"TIM8EN", 1},
                     {"USART1EN", 4},
                     {"USART6EN", 5},
                     {"ADC1EN", 8},
                     {"ADC2EN", 9},
                     {"ADC3EN", 10},
                     {"SDIOEN", 11},
                     {"SPI1EN", 12},
                     {"SYSCFGEN", 14},
                     {"TIM9EN", 16},
                     {"TIM10EN", 17},
                     {"TIM11EN", 18}}});
  // Each low-power enable register starts with all its writable bits set, so .reset and .writable
  // have to change together.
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

// The error scales the nominal 8 MHz: +50 ppm gives 8,000,400 Hz, rounded to the nearest
// millihertz. Without a crystal the 0 carries through to the PLL frequencies when HSE is the PLL
// source.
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
  // Software can write PLLM = 0. Returning 0 avoids the division, and if the PLL drives SYSCLK,
  // the derived clocks become 0 as well.
  if (m == 0) return 0;
  // Multiplying first and dividing once means that only the final result is truncated. An 8 MHz
  // HSE with M = 8, N = 336 and PLLP = 00 gives 8 * 336 / (8 * 2) = 168 MHz.
  u128 f = static_cast<u128>(pll_input()) * n / (static_cast<u128>(m) * p);
  return static_cast<MilliHz>(f);
}

MilliHz Rcc::pll48_frequency() const {
  std::uint32_t c = raw(PLLCFGR);
  std::uint32_t m = field(c, PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width);
  std::uint32_t n = field(c, PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width);
  std::uint32_t q = field(c, PLLCFGR_PLLQ_Pos, PLLCFGR_PLLQ_Width);
  if (m == 0 || q == 0) return 0;
  // The same VCO as in pll_frequency, divided by PLLQ instead: 336 MHz with Q = 7 gives 48 MHz.
  u128 f = static_cast<u128>(pll_input()) * n / (static_cast<u128>(m) * q);
  return static_cast<MilliHz>(f);
}

bool Rcc::source_ready(Source s) const {
  switch (s) {
    case Source::Hsi: return hsi_ready();
    case Source::Hse: return hse_ready();
    case Source::Pll: return pll_ready();
    // Because SW = 11 is never ready, try_switch does not arm a switch to it and SWS keeps its old
    // source.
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
  // cr refers to the stored register, which already holds the new value, so the corrections below
  // are what software reads back. Which oscillator is in use is judged by SWS, the source driving
  // now, not by a switch still requested in SW.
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
  // The old HSEON decides. A write that clears HSEON and changes HSEBYP together therefore keeps
  // the old HSEBYP, and the bypass needs a second write.
  if ((old_value & CR_HSEON) && ((old_value ^ new_value) & CR_HSEBYP)) cr = (cr & ~CR_HSEBYP) | (old_value & CR_HSEBYP);
  std::uint32_t v = cr;

  // The comparison uses v, the value after the refusals above, so a refused stop looks like no
  // change. Disarming goes with clearing the ready bit: otherwise a start-up still under way would
  // later set HSIRDY for a stopped oscillator.
  if ((old_value & CR_HSION) && !(v & CR_HSION)) {
    hsi_ev_.disarm();
    cr &= ~CR_HSIRDY;
    // A PLL fed by HSI loses its lock with it. If PLLON stays set, hsi_became_ready starts a new
    // lock once HSI is back.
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
    // The factors are checked when the PLL is turned on, since writes to PLLCFGR before that go
    // unchecked. If the source is not ready yet, no lock starts here; the source's ready handler
    // does it.
    check_pll_config(now);
    try_start_pll_lock(now);
  }
  // This is needed even when nothing was started: if the write stopped the oscillator that a
  // pending switch was heading for, try_switch cancels that switch.
  try_switch(now);
}

void Rcc::check_pll_config(Picos now) {
  std::uint32_t c = raw(PLLCFGR);
  std::uint32_t m = field(c, PLLCFGR_PLLM_Pos, PLLCFGR_PLLM_Width);
  std::uint32_t n = field(c, PLLCFGR_PLLN_Pos, PLLCFGR_PLLN_Width);
  MilliHz in = pll_input();
  // The early return also guards the divisions by m below when PLLM is 0.
  if (m < 2) {
    warn(now, "pll-config", "PLLM = " + std::to_string(m) + " is not allowed (2..63)");
    return;
  }
  if (n < 50 || n > 432) warn(now, "pll-config", "PLLN = " + std::to_string(n) + " is outside 50..432");
  MilliHz vco_in = in / m;
  if (vco_in < hz(1'000'000) || vco_in > hz(2'000'000))
    warn(now, "pll-vco-input", "PLL VCO input " + megahertz_text(vco_in) + " is outside 1..2 MHz");
  // Computed from in rather than from vco_in, so the truncation in vco_in is not multiplied by n.
  // At the reset values, 16 MHz * 192 / 16 gives 192 MHz.
  MilliHz vco = static_cast<MilliHz>(static_cast<u128>(in) * n / m);
  if (vco < hz(100'000'000) || vco > hz(432'000'000))
    warn(now, "pll-vco", "PLL VCO output " + megahertz_text(vco) + " is outside 100..432 MHz");
}

void Rcc::on_pllcfgr_write(Picos now) {
  // With the PLL off the new factors are only stored, and on_cr_write checks them when PLLON is
  // set. With it on they count at once: no new lock is timed, and if the PLL drives SYSCLK the
  // derived clocks move now.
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
  // A change of SW alone moves no clock yet; switch_done recomputes after the delay. New bus
  // dividers take effect at the write itself.
  if (((old_value ^ new_value) & (CFGR_HPRE_Msk | CFGR_PPRE1_Msk | CFGR_PPRE2_Msk)) != 0) recompute_clocks(now);
  try_switch(now);
}

// Takes the written value because the clear bits are triggers rather than stored state. HSERDYC,
// bit 19, shifts down to bit 3, HSERDYF.
void Rcc::on_cir_write(std::uint32_t written) {
  // Writing 1 to a clear bit (bits 23:16) clears the matching flag (bits 7:0).
  raw(CIR) &= ~((written >> CIR_Clear_Shift) & (CIR_ReadyFlags | CIR_CSSF));
}

void Rcc::ready_flag(std::uint32_t flag) {
  // A ready flag is set only while its interrupt is enabled (RCC_CIR xxxRDYIE).
  std::uint32_t& cir = raw(CIR);
  // For HSERDYF, bit 3, the enable tested is bit 11, HSERDYIE. Enabling the interrupt afterwards
  // does not set the flag for an oscillator that is already ready.
  if (cir & (flag << CIR_Enable_Shift)) cir |= flag;
}

void Rcc::try_start_pll_lock(Picos now) {
  // May be called at any time, as it does nothing unless a lock is both wanted and possible. The
  // armed() test keeps a second call from restarting a lock time that is already running.
  if ((raw(CR) & CR_PLLON) && !pll_ready() && !pll_ev_.armed() && pll_source_ready()) pll_ev_.arm(now + opts_.pll_lock);
}

// A switch to a source that is not ready waits until it becomes ready (RM0090 7.2.6).
void Rcc::try_switch(Picos now) {
  Source sw = requested_source();
  // Covers two cases. Writing SW back to the current source cancels a pending switch, and a target
  // that is not ready drops it too. In the second case nothing is lost, since SW keeps the request
  // and the ready handlers call this method again.
  if (sw == system_source() || !source_ready(sw)) {
    switch_ev_.disarm();
    return;
  }
  // A switch under way keeps its original time. If SW moves meanwhile to another ready source,
  // switch_done reads SW afresh and goes to the new one.
  if (!switch_ev_.armed()) switch_ev_.arm(now + opts_.switch_delay);
}

void Rcc::hsi_became_ready(Picos t) {
  // The ready bit comes first, because the PLL lock and the switch tried below both test it.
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
  // The source may have been stopped during the lock time, as on_cr_write leaves pll_ev_ armed in
  // that case. PLLRDY then stays 0, and the source's ready handler starts a new lock if PLLON is
  // still set.
  if (!pll_source_ready()) return;
  raw(CR) |= CR_PLLRDY;
  ready_flag(CIR_PLLRDYF);
  try_switch(t);
}

void Rcc::switch_done(Picos t) {
  Source sw = requested_source();
  if (!source_ready(sw)) return;
  std::uint32_t& cfgr = raw(CFGR);
  // SWS must be written before recompute_clocks, which picks the frequency by SWS.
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
  // For a SYSCLK of 168 MHz with HPRE /1, PPRE1 /4 and PPRE2 /2, HCLK is 168, PCLK1 42 and PCLK2
  // 84 MHz, and the timer clocks are 84 and 168 MHz.
  unsigned d1 = apb_divider(field(cfgr, CFGR_PPRE1_Pos, CFGR_PPRE_Width));
  unsigned d2 = apb_divider(field(cfgr, CFGR_PPRE2_Pos, CFGR_PPRE_Width));
  MilliHz h = sys / ahb_divider(field(cfgr, CFGR_HPRE_Pos, CFGR_HPRE_Width));
  MilliHz p1 = h / d1, p2 = h / d2;
  // The APB timer clocks run at twice the bus clock whenever the bus is divided (RM0090 7.2).
  MilliHz t1 = d1 == 1 ? p1 : 2 * p1;
  MilliHz t2 = d2 == 1 ? p2 : 2 * p2;

  // Compares with the frequency published so far, so it has to run before the set calls below. An
  // excess is reported when the clock changes to it and not again while it stays there. HCLK needs
  // no check of its own, as it is never faster than SYSCLK.
  auto limit = [&](ClockSignal& s, MilliHz f, MilliHz max, const char* code) {
    if (f > max && f != s.frequency())
      warn(now, code, s.name() + " " + megahertz_text(f) + " exceeds its maximum of " + megahertz_text(max));
  };
  limit(sysclk, sys, hz(168'000'000), "sysclk-max");
  limit(pclk1, p1, hz(42'000'000), "pclk1-max");
  limit(pclk2, p2, hz(84'000'000), "pclk2-max");

  // All frequencies are worked out before the first is published, and each carries the same time
  // of change.
  sysclk.set(sys, now);
  hclk.set(h, now);
  pclk1.set(p1, now);
  pclk2.set(p2, now);
  tim_apb1.set(t1, now);
  tim_apb2.set(t2, now);
}

std::string Rcc::poll_hint(std::uint32_t offset) const {
  // A hint is given only while HSEON is set and HSERDY is not. The text starts with a space so
  // that it can be appended to a message.
  if (offset != CR || (raw(CR) & (CR_HSEON | CR_HSERDY)) != CR_HSEON) return "";
  return std::string(" for HSERDY") + (opts_.crystal ? "" : " (no crystal is fitted)");
}

bool Rcc::clock_enabled(ClockGate gate) const {
  switch (gate.bus) {
    // A block without a gate counts as clocked, while a bus value outside the enumeration falls
    // through to false.
    case ClockBus::None: return true;
    case ClockBus::Ahb1: return ahb1_enabled(gate.bit);
    case ClockBus::Ahb2: return ahb2_enabled(gate.bit);
    case ClockBus::Ahb3: return ahb3_enabled(gate.bit);
    case ClockBus::Apb1: return apb1_enabled(gate.bit);
    case ClockBus::Apb2: return apb2_enabled(gate.bit);
  }
  return false;
}

// Besides the registers this keeps the clocks, the options and the four events, so a start-up,
// lock or switch under way is part of the saved state. The options belong to it because
// set_crystal_ppm changes them at run time.
std::unique_ptr<snapshot::Saved> Rcc::save() const { return save_with(snapshot::capture(state(*this))); }

// The registers go back first, then the tuple of references from state is filled. recompute_clocks
// is not called, since the saved clock signals already hold their frequencies.
void Rcc::restore(const snapshot::Saved& s) { snapshot::put(state(*this), *restore_registers(s)); }

}  // namespace gcsim
