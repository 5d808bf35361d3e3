#include "sim/cpu/scb.hpp"

namespace gcsim {

namespace {
// ICSR fields (ARMv7-M B3.2.4).
constexpr std::uint32_t kIcsrVectactiveMsk = 0x1FFu;
constexpr unsigned kIcsrVectpendingPos = 12;
constexpr std::uint32_t kIcsrRettobase = 1u << 11, kIcsrIsrpending = 1u << 22, kIcsrPendstclr = 1u << 25,
                        kIcsrPendstset = 1u << 26, kIcsrPendsvclr = 1u << 27, kIcsrPendsvset = 1u << 28,
                        kIcsrNmipendset = 1u << 31;
// VTOR.TBLOFF, bits 29:7 on the Cortex-M4 (the table is at least 128-byte aligned).
constexpr std::uint32_t kVtorTbloff = 0x3FFFFF80u;
// AIRCR: VECTKEY 31:16 (written 0x05FA, read 0xFA05), PRIGROUP 10:8, SYSRESETREQ.
constexpr unsigned kAircrVectkeyPos = 16, kAircrPrigroupPos = 8;
constexpr std::uint32_t kAircrPrigroupMsk = 7u;
constexpr std::uint32_t kAircrVectkey = 0x05FAu, kAircrVectkeystat = 0xFA05u, kAircrSysresetreq = 1u << 2;
// SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND.
constexpr std::uint32_t kScrSleeponexit = 1u << 1, kScrSleepdeep = 1u << 2, kScrSevonpend = 1u << 4;
// CCR: NONBASETHRDENA, USERSETMPEND, the two traps, BFHFNMIGN, STKALIGN (set out of reset).
constexpr std::uint32_t kCcrNonbasethrdena = 1u << 0, kCcrUsersetmpend = 1u << 1, kCcrBfhfnmign = 1u << 8,
                        kCcrStkalign = 1u << 9;
// The priority byte of each system handler that exists; the device implements its top 4 bits.
constexpr std::uint32_t kPrioBits = 0xF0u;
constexpr std::uint32_t priority_bytes(bool b0, bool b1, bool b2, bool b3) {
  return (b0 ? kPrioBits : 0) | (b1 ? kPrioBits << 8 : 0) | (b2 ? kPrioBits << 16 : 0) | (b3 ? kPrioBits << 24 : 0);
}
// DFSR: HALTED, BKPT, DWTTRAP, VCATCH, EXTERNAL.
constexpr std::uint32_t kDfsrAll = 0x1Fu;
// CPACR: CP10 and CP11 full access fields.
constexpr std::uint32_t kCpacrCp10Cp11 = 0xFu << 20;
// ICTR/ACTLR window at 0xE000E000, STIR/FP window at 0xE000EF00.
constexpr std::uint32_t kIctr = 0x04, kActlr = 0x08;
constexpr std::uint32_t kStir = 0x00, kFpccr = 0x34, kFpcar = 0x38, kFpdscr = 0x3C;
// ICTR.INTLINESNUM: the number of 32-line blocks, minus one.
constexpr std::uint32_t kIctrIntlinesnum = (kNumIrqs + 31) / 32 - 1;
// ACTLR: DISMCYCINT, DISDEFWBUF, DISFOLD, DISFPCA, DISOOFP.
constexpr std::uint32_t kActlrWritable = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 8) | (1u << 9);
constexpr std::uint32_t kStirIntidMsk = 0x1FFu;
// FPCCR: ASPEN and LSPEN (automatic, lazy FP state preservation), set out of reset.
constexpr std::uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30;
// FPCAR.ADDRESS, bits 31:3; FPDSCR: AHP, DN, FZ, RMode 23:22.
constexpr std::uint32_t kFpcarAddress = ~7u;
constexpr std::uint32_t kFpdscrWritable = (1u << 26) | (1u << 25) | (1u << 24) | (3u << 22);
// SHCSR active and pended bits, computed from the exception state.
struct ShcsrBit {
  unsigned exc;
  unsigned active_bit;
  int pended_bit;
};
constexpr ShcsrBit kShcsrBits[] = {{exc::kMemManage, 0, 13}, {exc::kBusFault, 1, 14},     {exc::kUsageFault, 3, 12},
                                   {exc::kSvCall, 7, 15},    {exc::kDebugMonitor, 8, -1}, {exc::kPendSv, 10, -1},
                                   {exc::kSysTick, 11, -1}};
}  // namespace

Scb::Scb(Nvic& nvic, std::function<unsigned()> vectactive) : nvic_(nvic), vectactive_(std::move(vectactive)) {
  using namespace scb;
  scb_.define({.name = "CPUID", .offset = kCpuid, .reset = kCpuidCortexM4r0p1, .writable = 0});
  scb_.define({.name = "ICSR",
               .offset = kIcsr,
               .writable = 0,
               .on_read =
                   [this](std::uint32_t, Picos) {
                     unsigned active = vectactive_ ? vectactive_() : 0;
                     std::uint32_t v = active & kIcsrVectactiveMsk;
                     v |= (nvic_.highest_pending() & kIcsrVectactiveMsk) << kIcsrVectpendingPos;
                     if (nvic_.active_count() <= 1) v |= kIcsrRettobase;
                     if (nvic_.any_irq_pending()) v |= kIcsrIsrpending;
                     if (nvic_.pending(exc::kSysTick)) v |= kIcsrPendstset;
                     if (nvic_.pending(exc::kPendSv)) v |= kIcsrPendsvset;
                     if (nvic_.pending(exc::kNmi)) v |= kIcsrNmipendset;
                     return v;
                   },
               .on_write =
                   [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                     if (w & kIcsrNmipendset) nvic_.set_pending(exc::kNmi);
                     if (w & kIcsrPendsvset)
                       nvic_.set_pending(exc::kPendSv);
                     else if (w & kIcsrPendsvclr)
                       nvic_.set_pending(exc::kPendSv, false);
                     if (w & kIcsrPendstset)
                       nvic_.set_pending(exc::kSysTick);
                     else if (w & kIcsrPendstclr)
                       nvic_.set_pending(exc::kSysTick, false);
                   }});
  scb_.define({.name = "VTOR", .offset = kVtor, .writable = kVtorTbloff});
  scb_.define({.name = "AIRCR",
               .offset = kAircr,
               .writable = 0,
               .on_read =
                   [this](std::uint32_t, Picos) {
                     return (kAircrVectkeystat << kAircrVectkeyPos) | (nvic_.prigroup() << kAircrPrigroupPos);
                   },
               .on_write =
                   [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                     // Writes without the key are ignored (ARMv7-M B3.2.6). A byte or half-word write
                     // cannot carry the key in bits 31:16 together with PRIGROUP, so it is ignored too.
                     if ((w >> kAircrVectkeyPos) != kAircrVectkey) return;
                     nvic_.set_prigroup((w >> kAircrPrigroupPos) & kAircrPrigroupMsk);
                     if ((w & kAircrSysresetreq) && on_reset_request) on_reset_request();
                   }});
  scb_.define({.name = "SCR", .offset = kScr, .writable = kScrSleeponexit | kScrSleepdeep | kScrSevonpend});
  scb_.define(
      {.name = "CCR",
       .offset = kCcr,
       .reset = kCcrStkalign,
       .writable = kCcrNonbasethrdena | kCcrUsersetmpend | kCcrUnalignTrp | kCcrDiv0Trp | kCcrBfhfnmign | kCcrStkalign,
       .on_write = [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t, Picos) {
         if (((old_value ^ new_value) & (kCcrUnalignTrp | kCcrDiv0Trp)) && on_trap_change) on_trap_change();
       }});
  auto shpr = [this](std::uint32_t off, unsigned first_exc, std::uint32_t writable, const char* name) {
    scb_.define({.name = name,
                 .offset = off,
                 .writable = writable,
                 .on_write = [this, first_exc](std::uint32_t, std::uint32_t nv, std::uint32_t, Picos) {
                   for (unsigned b = 0; b < 4; ++b)
                     nvic_.set_priority_byte(first_exc + b, static_cast<std::uint8_t>(nv >> (8 * b)));
                 }});
  };
  // SHPR1: MemManage, BusFault, UsageFault; SHPR2: SVCall; SHPR3: DebugMonitor, PendSV, SysTick.
  shpr(kShpr1, exc::kMemManage, priority_bytes(true, true, true, false), "SHPR1");
  shpr(kShpr2, exc::kSvCall - 3, priority_bytes(false, false, false, true), "SHPR2");
  shpr(kShpr3, exc::kDebugMonitor, priority_bytes(true, false, true, true), "SHPR3");
  scb_.define({.name = "SHCSR",
               .offset = kShcsr,
               .writable = kShcsrMemFaultEna | kShcsrBusFaultEna | kShcsrUsgFaultEna,
               .on_read = [this](std::uint32_t stored, Picos) {
                 std::uint32_t v = stored;
                 for (const ShcsrBit& b : kShcsrBits) {
                   if (nvic_.active(b.exc)) v |= 1u << b.active_bit;
                   if (b.pended_bit >= 0 && nvic_.pending(b.exc)) v |= 1u << b.pended_bit;
                 }
                 return v;
               }});
  scb_.define({.name = "CFSR", .offset = kCfsr, .writable = 0, .clear_on_1 = 0xFFFFFFFFu});
  scb_.define({.name = "HFSR", .offset = kHfsr, .writable = 0, .clear_on_1 = 0xFFFFFFFFu});
  scb_.define({.name = "DFSR", .offset = kDfsr, .writable = 0, .clear_on_1 = kDfsrAll});
  scb_.define({.name = "MMFAR", .offset = kMmfar});
  scb_.define({.name = "BFAR", .offset = kBfar});
  scb_.define({.name = "AFSR", .offset = kAfsr});
  scb_.define({.name = "CPACR", .offset = kCpacr, .writable = kCpacrCp10Cp11});

  ictr_.define({.name = "ICTR", .offset = kIctr, .reset = kIctrIntlinesnum, .writable = 0});
  ictr_.define({.name = "ACTLR", .offset = kActlr, .writable = kActlrWritable});
  stir_.define({.name = "STIR",
                .offset = kStir,
                .writable = 0,
                .on_read = [](std::uint32_t, Picos) { return 0u; },
                .on_write =
                    [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                      unsigned irq = w & kStirIntidMsk;
                      if (irq < kNumIrqs) nvic_.set_pending(exc::kIrq0 + irq);
                    }});
  stir_.define(
      {.name = "FPCCR", .offset = kFpccr, .reset = kFpccrAspen | kFpccrLspen, .writable = kFpccrAspen | kFpccrLspen});
  stir_.define({.name = "FPCAR", .offset = kFpcar, .writable = kFpcarAddress});
  stir_.define({.name = "FPDSCR", .offset = kFpdscr, .writable = kFpdscrWritable});
}

void Scb::reset() {
  scb_.reset();
  ictr_.reset();
  stir_.reset();
}

}  // namespace gcsim
