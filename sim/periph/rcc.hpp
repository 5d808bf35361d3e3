#pragma once
// Reset and clock control (RCC) of the STM32F405/407, RM0090 chapter 7.
//
// The model owns the oscillators' ready sequencing (HSI, HSE crystal or bypass, main PLL), the
// system clock switch and the bus dividers, and publishes every derived clock as a ClockSignal
// with the time of its change, so that the CPU and the timers re-anchor their clock domains.
// Frequencies are derived from the register fields exactly as the clock tree forms them, so a
// wrong PLL factor or prescaler makes everything downstream run at the wrong rate, as on a board.
#include <cstdint>

#include "sim/bus/peripheral.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"
#include "sim/periph/clock_gate.hpp"

namespace gcsim {

struct RccOptions {
  bool crystal = true;                      // an 8 MHz crystal on PH0/PH1; without it HSERDY never comes
  double crystal_ppm = 0.0;                 // crystal frequency error
  Picos hse_startup = 1'500 * kPsPerUs;     // crystal start-up until HSERDY (typically 1-2 ms)
  Picos hse_bypass_startup = 1 * kPsPerUs;  // an external clock needs only the synchroniser
  Picos hsi_startup = 2 * kPsPerUs;         // RC oscillator restart (datasheet: about 2-4 us)
  Picos pll_lock = 150 * kPsPerUs;          // PLL lock time (datasheet: 100-200 us)
  Picos switch_delay = 250'000;             // SWS follows SW after a few cycles of both clocks
};

class Rcc : public RegisterBank {
 public:
  // Register offsets (RM0090 7.3.24, RCC register map).
  static constexpr std::uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C;
  static constexpr std::uint32_t AHB1RSTR = 0x10, AHB2RSTR = 0x14, AHB3RSTR = 0x18;
  static constexpr std::uint32_t APB1RSTR = 0x20, APB2RSTR = 0x24;
  static constexpr std::uint32_t AHB1ENR = 0x30, AHB2ENR = 0x34, AHB3ENR = 0x38;
  static constexpr std::uint32_t APB1ENR = 0x40, APB2ENR = 0x44;
  static constexpr std::uint32_t AHB1LPENR = 0x50, AHB2LPENR = 0x54, AHB3LPENR = 0x58;
  static constexpr std::uint32_t APB1LPENR = 0x60, APB2LPENR = 0x64;
  static constexpr std::uint32_t BDCR = 0x70, CSR = 0x74, SSCGR = 0x80, PLLI2SCFGR = 0x84;

  // RCC_CR
  static constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1;
  static constexpr unsigned CR_HSITRIM_Pos = 3, CR_HSICAL_Pos = 8;
  static constexpr std::uint32_t CR_HSITRIM_Msk = 0x1Fu << CR_HSITRIM_Pos;
  static constexpr std::uint32_t kHsiTrimMiddle = 16;
  static constexpr std::uint32_t CR_HSEON = 1u << 16, CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18;
  static constexpr std::uint32_t CR_CSSON = 1u << 19, CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
  static constexpr std::uint32_t CR_PLLI2SON = 1u << 26, CR_PLLI2SRDY = 1u << 27;
  // RCC_PLLCFGR
  static constexpr unsigned PLLCFGR_PLLM_Pos = 0, PLLCFGR_PLLN_Pos = 6, PLLCFGR_PLLP_Pos = 16;
  static constexpr unsigned PLLCFGR_PLLQ_Pos = 24;
  static constexpr unsigned PLLCFGR_PLLM_Width = 6, PLLCFGR_PLLN_Width = 9, PLLCFGR_PLLP_Width = 2;
  static constexpr unsigned PLLCFGR_PLLQ_Width = 4;
  static constexpr std::uint32_t PLLCFGR_PLLM_Msk = 0x3Fu << PLLCFGR_PLLM_Pos;
  static constexpr std::uint32_t PLLCFGR_PLLN_Msk = 0x1FFu << PLLCFGR_PLLN_Pos;
  static constexpr std::uint32_t PLLCFGR_PLLP_Msk = 0x3u << PLLCFGR_PLLP_Pos;
  static constexpr std::uint32_t PLLCFGR_PLLQ_Msk = 0xFu << PLLCFGR_PLLQ_Pos;
  static constexpr std::uint32_t PLLCFGR_PLLSRC = 1u << 22;
  // RCC_CFGR
  static constexpr unsigned CFGR_SW_Pos = 0, CFGR_SWS_Pos = 2, CFGR_HPRE_Pos = 4;
  static constexpr unsigned CFGR_PPRE1_Pos = 10, CFGR_PPRE2_Pos = 13;
  static constexpr unsigned CFGR_SW_Width = 2, CFGR_HPRE_Width = 4, CFGR_PPRE_Width = 3;
  static constexpr std::uint32_t CFGR_SW_Msk = 0x3u << CFGR_SW_Pos, CFGR_SWS_Msk = 0x3u << CFGR_SWS_Pos;
  static constexpr std::uint32_t CFGR_HPRE_Msk = 0xFu << CFGR_HPRE_Pos;
  static constexpr std::uint32_t CFGR_PPRE1_Msk = 0x7u << CFGR_PPRE1_Pos, CFGR_PPRE2_Msk = 0x7u << CFGR_PPRE2_Pos;
  static constexpr std::uint32_t CFGR_Reserved_Msk = 0x3u << 8;
  // RCC_CIR ready flags, their interrupt enables (flag << 8) and clear bits (flag << 16)
  static constexpr std::uint32_t CIR_LSIRDYF = 1u << 0, CIR_LSERDYF = 1u << 1, CIR_HSIRDYF = 1u << 2;
  static constexpr std::uint32_t CIR_HSERDYF = 1u << 3, CIR_PLLRDYF = 1u << 4, CIR_PLLI2SRDYF = 1u << 5;
  static constexpr std::uint32_t CIR_CSSF = 1u << 7;
  static constexpr std::uint32_t CIR_ReadyFlags =
      CIR_LSIRDYF | CIR_LSERDYF | CIR_HSIRDYF | CIR_HSERDYF | CIR_PLLRDYF | CIR_PLLI2SRDYF;
  static constexpr unsigned CIR_Enable_Shift = 8, CIR_Clear_Shift = 16;

  // The factory calibration that HSICAL shows (each part has its own; this one is typical).
  static constexpr std::uint32_t kHsiCal = 0x6C;
  static constexpr MilliHz kHsi = hz(16'000'000);
  static constexpr MilliHz kHseNominal = hz(8'000'000);

  Rcc(Scheduler& sched, Diagnostics& diag, RccOptions opts = {});
  Rcc(const Rcc&) = delete;
  Rcc& operator=(const Rcc&) = delete;

  // Derived clocks. They start at the reset values (everything on the 16 MHz HSI).
  ClockSignal sysclk{"SYSCLK", kHsi};
  ClockSignal hclk{"HCLK", kHsi};
  ClockSignal pclk1{"PCLK1", kHsi};
  ClockSignal pclk2{"PCLK2", kHsi};
  ClockSignal tim_apb1{"TIMPCLK1", kHsi};  // TIM2-7, TIM12-14
  ClockSignal tim_apb2{"TIMPCLK2", kHsi};  // TIM1, TIM8-11

  // Clock gates for the Bus: whether the peripheral behind enable bit `bit` has its clock.
  bool ahb1_enabled(unsigned bit) const { return (raw(AHB1ENR) >> bit) & 1u; }
  bool ahb2_enabled(unsigned bit) const { return (raw(AHB2ENR) >> bit) & 1u; }
  bool apb1_enabled(unsigned bit) const { return (raw(APB1ENR) >> bit) & 1u; }
  bool apb2_enabled(unsigned bit) const { return (raw(APB2ENR) >> bit) & 1u; }
  bool ahb3_enabled(unsigned bit) const { return (raw(AHB3ENR) >> bit) & 1u; }
  // The gate of a block of the chip's map (always open for a block without one).
  bool clock_enabled(ClockGate gate) const;

  // Oscillator frequencies as fitted on this board (HSE includes the crystal error; 0 without one).
  MilliHz hse_frequency() const;
  // Main PLL output (PLLCLK) and its 48 MHz-domain output (PLL48CK) from the current PLLCFGR.
  MilliHz pll_frequency() const;
  MilliHz pll48_frequency() const;

  // RCC_CFGR SW and SWS; 11 is not allowed.
  enum class Source : unsigned { Hsi = 0, Hse = 1, Pll = 2, NotAllowed = 3 };
  // The source that drives SYSCLK now (SWS), not the one requested (SW).
  Source system_source() const { return static_cast<Source>((raw(CFGR) & CFGR_SWS_Msk) >> CFGR_SWS_Pos); }

  const RccOptions& options() const { return opts_; }
  // The crystal's error from `now` on (a drift with temperature): every clock derived from HSE
  // moves at that instant.
  void set_crystal_ppm(double ppm, Picos now) {
    opts_.crystal_ppm = ppm;
    recompute_clocks(now);
  }

  // A loop on RCC_CR with HSEON set waits for HSERDY, which never comes without a crystal.
  std::string poll_hint(std::uint32_t offset) const override;
  std::unique_ptr<snapshot::Saved> save() const override;
  void restore(const snapshot::Saved& s) override;

 private:
  bool hse_ready() const { return raw(CR) & CR_HSERDY; }
  bool hsi_ready() const { return raw(CR) & CR_HSIRDY; }
  bool pll_ready() const { return raw(CR) & CR_PLLRDY; }
  bool pll_source_hse() const { return raw(PLLCFGR) & PLLCFGR_PLLSRC; }
  bool pll_source_ready() const { return pll_source_hse() ? hse_ready() : hsi_ready(); }
  bool source_ready(Source s) const;
  Source requested_source() const { return static_cast<Source>((raw(CFGR) & CFGR_SW_Msk) >> CFGR_SW_Pos); }
  MilliHz pll_input() const;

  void on_cr_write(std::uint32_t old_value, std::uint32_t new_value, Picos now);
  void on_pllcfgr_write(Picos now);
  void on_cfgr_write(std::uint32_t old_value, std::uint32_t new_value, Picos now);
  void on_cir_write(std::uint32_t written);

  void hsi_became_ready(Picos t);
  void hse_became_ready(Picos t);
  void pll_locked(Picos t);
  void switch_done(Picos t);
  void ready_flag(std::uint32_t flag);

  void try_start_pll_lock(Picos now);
  void try_switch(Picos now);
  void check_pll_config(Picos now);
  void recompute_clocks(Picos now);
  void warn(Picos t, const char* code, const std::string& message);

  Scheduler& sched_;
  Diagnostics& diag_;
  RccOptions opts_;
  Event hsi_ev_, hse_ev_, pll_ev_, switch_ev_;

  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.sysclk, s.hclk, s.pclk1, s.pclk2, s.tim_apb1, s.tim_apb2, s.opts_, s.hsi_ev_, s.hse_ev_,
                    s.pll_ev_, s.switch_ev_);
  }
};

}  // namespace gcsim
