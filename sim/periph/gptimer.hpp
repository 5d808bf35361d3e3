#pragma once
// General-purpose timer TIM2-TIM5 of the STM32F405/407 (RM0090 chapter 18), in upcounting
// edge-aligned mode, with output compare / PWM channels, the master trigger output TRGO, the
// internal trigger inputs ITR0-3, the external trigger input ETR and the slave mode controller.
//
// The timer is lazy and analytic. It never ticks per clock: it keeps the counter position at an
// anchor time and computes CNT on demand from its counting source (the timer clock domain, or
// the edges of ETR in closed form), and it arms one Event for the next moment at which something
// happens on its own: the next compare match or the next overflow. Everything that changes the
// counting (a register write, a trigger input edge, a change of the timer clock) first folds the
// elapsed count into the anchor at that time, then re-arms the event.
//
// The timer is brought to the time of an access by the bus's one mechanism (sim/bus/bus.hpp):
// its event is an ordinary scheduler event, fired in time order with every other model's before
// an access is dispatched, so read() and write() answer from the anchor and fire nothing. Its
// inputs do not come through the bus: a trigger edge, a change of the timer clock or a new ETR
// signal arrives from another model's event or register write at t, and the scheduler fires two
// events of the same instant in the order of their sources' priorities (sim/core/scheduler.hpp). A tick at t belongs to
// the input as it was before t (fold() counts it), so before an input changes the timer handles its own event due at
// that instant, a compare match or overflow under the old input (settle()). Earlier events have already fired by then;
// settle() is not a catch-up to the access time.
//
// Choices where RM0090 leaves room:
// - A compare match happens when the counter clock moves CNT onto the active CCRx value,
//   including the wrap from ARR to 0 when CCRx is 0. Setting CNT by software, by UG or by a
//   slave-mode reset is no match, and neither is starting the counter at CNT = CCRx.
// - At an update event that loads a new compare value, the preload transfer comes first: the
//   counter's new value 0 is compared with the new active value. A channel whose active value
//   stays 0 matches at every overflow; one that changes from 0 to a non-zero value does not
//   match at that overflow.
// - A counter above ARR (ARR lowered without preload, or CNT written above it) runs on to the end
//   of its width and wraps to 0 with an update event.
// - With CCxE = 0 the OCx output is held low.
// - ETR reaches the counter through its own input stage: polarity, asynchronous prescaler, the
//   sampler and the digital filter (sim/periph/etr_input.hpp), at every input rate.
// - A channel in input capture mode takes its TIx input through its own stage (filter, edge
//   polarity, capture prescaler: sim/periph/input_capture.hpp). Captures are lazy: they are taken
//   into account before every access and every change of the counting, and are an event of their
//   own only while their interrupt is enabled.
// - The rest of the input stage is not modelled: no TI1/TI2 triggers, no OCxREF clear, and the synchronisation delay of the trigger inputs is zero. Features that are not
//   modelled are reported once through Diagnostics when software selects them.
#include <array>
#include <cstdint>
#include <string>

#include "sim/bus/peripheral.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"
#include "sim/periph/etr_input.hpp"
#include "sim/periph/input_capture.hpp"

namespace gcsim {

class GpTimer : public RegisterBank {
 public:
  static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14;
  static constexpr std::uint32_t CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C;
  static constexpr std::uint32_t CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, DCR = 0x48, DMAR = 0x4C;
  static constexpr std::uint32_t OR = 0x50;  // TIM2 and TIM5 only

  // CR1
  static constexpr std::uint32_t CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3;
  static constexpr std::uint32_t CR1_DIR = 1u << 4, CR1_CMS = 3u << 5, CR1_ARPE = 1u << 7;
  static constexpr unsigned CR1_CKD_Pos = 8;
  static constexpr std::uint32_t CR1_CKD = 3u << CR1_CKD_Pos;
  // CR2
  static constexpr unsigned CR2_MMS_Pos = 4;
  static constexpr std::uint32_t CR2_CCDS = 1u << 3, CR2_MMS = 7u << CR2_MMS_Pos, CR2_TI1S = 1u << 7;
  // SMCR
  static constexpr unsigned SMCR_SMS_Pos = 0, SMCR_TS_Pos = 4, SMCR_ETF_Pos = 8, SMCR_ETPS_Pos = 12;
  static constexpr std::uint32_t SMCR_SMS = 7u << SMCR_SMS_Pos, SMCR_TS = 7u << SMCR_TS_Pos;
  static constexpr std::uint32_t SMCR_MSM = 1u << 7, SMCR_ETF = 0xFu << SMCR_ETF_Pos, SMCR_ETPS = 3u << SMCR_ETPS_Pos;
  static constexpr std::uint32_t SMCR_ECE = 1u << 14, SMCR_ETP = 1u << 15;
  // SR / DIER / EGR: the interrupt flags and their enables share bit positions.
  static constexpr std::uint32_t SR_UIF = 1u << 0, SR_TIF = 1u << 6;
  static constexpr std::uint32_t SR_CCIF(unsigned ch) { return 1u << ch; }        // ch = 1..4
  static constexpr std::uint32_t SR_CCOF(unsigned ch) { return 1u << (ch + 8); }  // over-capture
  static constexpr std::uint32_t DIER_UIE = SR_UIF, DIER_TIE = SR_TIF;
  static constexpr std::uint32_t DIER_CCIE(unsigned ch) { return SR_CCIF(ch); }
  static constexpr std::uint32_t DIER_UDE = 1u << 8, DIER_TDE = 1u << 14;
  static constexpr std::uint32_t DIER_CCDE(unsigned ch) { return 1u << (ch + 8); }
  static constexpr std::uint32_t EGR_UG = 1u << 0, EGR_TG = 1u << 6;
  static constexpr std::uint32_t EGR_CCG(unsigned ch) { return 1u << ch; }
  static constexpr std::uint32_t SR_CCIF_ALL = 0xFu << 1;  // CC1IF-CC4IF
  static constexpr std::uint32_t kIrqFlags = SR_UIF | SR_CCIF_ALL | SR_TIF;
  // CCMR1/CCMR2: one byte per channel (channels 1 and 3 in the low byte, 2 and 4 in the high byte).
  static constexpr unsigned ccmr_shift(unsigned ch) { return ch % 2 == 0 ? 8 : 0; }
  static constexpr std::uint32_t ccmr_of(unsigned ch) { return ch <= 2 ? CCMR1 : CCMR2; }
  static constexpr std::uint32_t CCMR_CCS(unsigned ch) { return 3u << ccmr_shift(ch); }
  static constexpr std::uint32_t CCMR_OCFE(unsigned ch) { return 1u << (ccmr_shift(ch) + 2); }
  static constexpr std::uint32_t CCMR_OCPE(unsigned ch) { return 1u << (ccmr_shift(ch) + 3); }
  static constexpr std::uint32_t CCMR_OCM(unsigned ch) { return 7u << (ccmr_shift(ch) + 4); }
  static constexpr std::uint32_t CCMR_OCCE(unsigned ch) { return 1u << (ccmr_shift(ch) + 7); }
  // CCER: four bits per channel.
  static constexpr std::uint32_t CCER_CCE(unsigned ch) { return 1u << (4 * (ch - 1)); }
  static constexpr std::uint32_t CCER_CCP(unsigned ch) { return 2u << (4 * (ch - 1)); }
  static constexpr std::uint32_t CCER_CCNP(unsigned ch) { return 8u << (4 * (ch - 1)); }
  // DCR, OR
  static constexpr std::uint32_t DCR_DBA = 0x1Fu << 0, DCR_DBL = 0x1Fu << 8;
  static constexpr std::uint32_t OR_TI4_RMP = 3u << 6, OR_ITR1_RMP = 3u << 10;

  enum class SlaveMode : unsigned { Disabled = 0, Encoder1, Encoder2, Encoder3, Reset, Gated, Trigger, External1 };
  enum class OcMode : unsigned { Frozen = 0, Active, Inactive, Toggle, ForceInactive, ForceActive, Pwm1, Pwm2 };
  // CR2.MMS: what TRGO carries.
  enum class MasterMode : unsigned { Reset = 0, Enable, Update, ComparePulse, Oc1Ref, Oc2Ref, Oc3Ref, Oc4Ref };
  // SMCR.TS: the trigger input TRGI.
  enum class Trigger : unsigned { Itr0 = 0, Itr1, Itr2, Itr3, Ti1FEd, Ti1Fp1, Ti2Fp2, Etrf };
  // SMCR.ETPS: the asynchronous prescaler of ETR.
  enum class EtrPrescaler : unsigned { Div1 = 0, Div2, Div4, Div8 };
  // CCMRx.CCxS: output, or input capture from one of the TI inputs or TRC.
  enum class CcSelect : unsigned { Output = 0, InputDirect, InputCrossed, InputTrc };

  // Field values placed at their position, for building register words.
  static constexpr std::uint32_t mms(MasterMode m) { return static_cast<std::uint32_t>(m) << CR2_MMS_Pos; }
  static constexpr std::uint32_t sms(SlaveMode m) { return static_cast<std::uint32_t>(m) << SMCR_SMS_Pos; }
  static constexpr std::uint32_t ts(Trigger t) { return static_cast<std::uint32_t>(t) << SMCR_TS_Pos; }
  static constexpr std::uint32_t etps(EtrPrescaler p) { return static_cast<std::uint32_t>(p) << SMCR_ETPS_Pos; }
  static constexpr std::uint32_t etf(unsigned filter) { return (filter & 0xFu) << SMCR_ETF_Pos; }
  static constexpr std::uint32_t ocm(unsigned ch, OcMode m) {
    return static_cast<std::uint32_t>(m) << (ccmr_shift(ch) + 4);
  }
  static constexpr std::uint32_t ccs(unsigned ch, CcSelect s) {
    return static_cast<std::uint32_t>(s) << ccmr_shift(ch);
  }

  // counter_bits: 32 for TIM2/TIM5, 16 for TIM3/TIM4. irq: the NVIC line (TIM2 28, TIM3 29).
  // clock: the APB timer clock that feeds CK_INT (TIMPCLK1 for TIM2-5).
  GpTimer(std::string name, unsigned counter_bits, unsigned irq, Scheduler& sched, Diagnostics& diag,
          ClockSignal& clock, IrqSink* irq_sink = nullptr);
  GpTimer(const GpTimer&) = delete;
  GpTimer& operator=(const GpTimer&) = delete;

  // Internal trigger input ITRn (n = 0..3), selected by SMCR.TS = n.
  void connect_itr(unsigned n, Wire& trigger);
  // External trigger input ETR (after the pin's alternate-function routing).
  void connect_etr(const EdgeSource* etr, Picos now = 0);
  // Timer input TIx (x = 1..4, after the pin's alternate-function routing).
  void connect_ti(unsigned x, const EdgeSource* ti, Picos now = 0);

  // Captures due by the access time are taken into account before it.
  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  bool varies_with_time(std::uint32_t offset) const override;

  Wire& ocref(unsigned ch) { return ocref_.at(ch - 1); }  // ch = 1..4
  Wire& oc(unsigned ch) { return oc_.at(ch - 1); }
  Wire& trgo() { return trgo_; }

  // The counter as CNT reads at `now`; the events due by then must have fired (the scheduler).
  std::uint32_t counter(Picos now);
  std::uint32_t active_prescaler() const { return psc_active_; }
  std::uint32_t active_compare(unsigned ch) const { return ccr_active_.at(ch - 1); }
  const ClockDomain& clock_domain() const { return ck_; }

  // The interrupt line is high while a flag in SR is set with its enable in DIER.
  std::string interrupt_cause() const override;
  std::unique_ptr<snapshot::Saved> save() const override;
  void restore(const snapshot::Saved& s) override;

 private:
  enum class Source { None, Internal, Etr, TriggerEdges };
  enum class UpdateCause { Overflow, Software, SlaveReset };

  std::uint32_t cr1() const { return raw(CR1); }
  SlaveMode slave_mode() const { return static_cast<SlaveMode>((raw(SMCR) & SMCR_SMS) >> SMCR_SMS_Pos); }
  Trigger trigger_select() const { return static_cast<Trigger>((raw(SMCR) & SMCR_TS) >> SMCR_TS_Pos); }
  MasterMode master_mode() const { return static_cast<MasterMode>((raw(CR2) & CR2_MMS) >> CR2_MMS_Pos); }
  unsigned etr_divider() const { return 1u << ((raw(SMCR) & SMCR_ETPS) >> SMCR_ETPS_Pos); }
  static constexpr MasterMode oc_ref_mode(unsigned ch) {  // MMS = OCxREF, ch = 1..4
    return static_cast<MasterMode>(static_cast<unsigned>(MasterMode::Oc1Ref) + ch - 1);
  }
  OcMode oc_mode(unsigned ch) const;
  bool is_output(unsigned ch) const;
  bool oc_preload(unsigned ch) const;
  std::uint64_t prescale() const { return static_cast<std::uint64_t>(psc_active_) + 1; }
  std::uint64_t wrap_value() const;

  Source select_source() const;
  bool trigger_level() const;
  bool counting_enabled() const;

  // Counts of the ETR input stage (ETRF rising transitions, sim/periph/etr_input.hpp) in (t0, t1];
  // `report`: whether an input above the sampling limits is reported (not while searching ahead).
  std::uint64_t etr_counts(Picos t0, Picos t1, bool report);
  EtrSettings etr_settings() const;
  void check_etr_input(Picos t0, Picos t1);
  Picos etr_search(std::uint64_t counts, Picos lower, Picos limit);
  static constexpr Picos kSampledHorizon = kPsPerMs;
  struct Progress {
    std::uint64_t ticks = 0;  // prescaler input ticks (CK_PSC) since the anchor
    std::uint64_t raw = 0;    // source events since the anchor (ETR edges into the prescaler)
  };
  Progress progress(Picos t);
  std::uint32_t current_count(Picos t);
  // Time of the k-th counter-clock tick after the anchor; `recheck`: the time is only a moment
  // to look again, not the tick.
  Picos tick_time(std::uint64_t k, bool& recheck);
  void fold(Picos t);
  void refresh_counting(Picos t);
  void reschedule();
  void process(Picos t);
  void settle(Picos t);  // handles the own event due at the instant an input changes

  void update_event(Picos t, UpdateCause cause);
  void reinit_counter(Picos t, UpdateCause cause);
  void compare_match(unsigned ch, Picos t);
  void evaluate_refs(Picos t);
  void set_ref(unsigned ch, bool level, Picos t);
  void drive_outputs(Picos t);
  void update_trgo(Picos t);
  void pulse_trgo(Picos t);
  void set_flags(std::uint32_t flags, Picos t);
  void update_irq(Picos t);
  void on_trigger(bool level, Picos t);
  void unsupported(Picos t, const std::string& what);

  // Input capture (sim/periph/input_capture.hpp)
  CaptureSettings capture_settings(unsigned ch) const;
  const EdgeSource* capture_input(unsigned ch) const;  // null unless the channel captures
  void take_captures(Picos t);
  void capture(unsigned ch, Picos t);
  void refresh_captures(Picos t);
  void schedule_capture();

  void on_cr1(std::uint32_t old_value, Picos t);
  void on_smcr(Picos t);
  void on_egr(std::uint32_t written, Picos t);
  void on_ccmr(std::uint32_t old_value, std::uint32_t new_value, unsigned first_ch, Picos t);
  void on_ccr(unsigned ch, Picos t);

  unsigned irq_;
  std::uint32_t width_mask_;
  Diagnostics& diag_;
  IrqSink* irq_sink_;
  ClockDomain ck_;
  Event event_;
  Event capture_event_;

  // Counter position at the anchor time t_a_: CNT and the prescaler counter, and the position of
  // the counting source there (timer clock cycles, the ETR prescaler's count, trigger edges).
  Picos t_a_ = 0;
  std::uint64_t cnt_a_ = 0, psc_a_ = 0;
  std::uint64_t ck_a_ = 0, etps_a_ = 0, edges_a_ = 0;
  Source source_ = Source::Internal;
  bool counting_ = false;
  // ETPS, ETP, ETF and CKD as in force for the current anchor
  unsigned etr_div_ = 1;
  bool etr_falling_ = false;
  unsigned etr_filter_ = 0;
  unsigned dts_shift_ = 0;

  // Next own event: the tick count after the anchor, the CNT value it moves to, and its time.
  std::uint64_t next_k_ = 0, next_v_ = 0;
  Picos next_t_ = kNever;
  bool next_recheck_ = false;

  std::uint32_t psc_active_ = 0, arr_active_;
  std::array<std::uint32_t, 4> ccr_active_{};
  std::array<bool, 4> ref_{};
  std::array<Wire, 4> ocref_;
  std::array<Wire, 4> oc_;
  Wire trgo_;

  std::array<Wire*, 4> itr_{};
  const EdgeSource* etr_ = nullptr;
  bool trgi_ = false;
  std::uint64_t trigger_edges_ = 0;  // rising TRGI edges seen (external clock mode 1 on ITRx)
  Picos last_trigger_edge_ = 0;
  bool irq_level_ = false;
  bool etr_rate_warned_ = false;
  bool etr_width_warned_ = false;
  std::array<const EdgeSource*, 4> ti_{};
  std::array<CaptureChannel, 4> ic_;
  bool ti_rate_warned_ = false;
  std::vector<std::string> reported_;

  // What changes while the board runs (the wiring to other models is set once and not kept).
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.ck_, s.event_, s.capture_event_, s.t_a_, s.cnt_a_, s.psc_a_, s.ck_a_, s.etps_a_, s.edges_a_,
                    s.source_, s.counting_, s.etr_div_, s.etr_falling_, s.etr_filter_, s.dts_shift_, s.next_k_,
                    s.next_v_, s.next_t_, s.next_recheck_, s.psc_active_, s.arr_active_, s.ccr_active_, s.ref_,
                    s.ocref_, s.oc_, s.trgo_, s.etr_, s.trgi_, s.trigger_edges_, s.last_trigger_edge_,
                    s.irq_level_, s.etr_rate_warned_, s.etr_width_warned_, s.ti_, s.ic_, s.ti_rate_warned_,
                    s.reported_);
  }
};

}  // namespace gcsim
