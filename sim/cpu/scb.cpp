#include "sim/cpu/scb.hpp"

namespace gcsim {

namespace {
// ICSR fields (ARMv7-M B3.2.4).
constexpr std::uint32_t kIcsrRettobase = 1u << 11, kIcsrIsrpending = 1u << 22, kIcsrPendstclr = 1u << 25,
                        kIcsrPendstset = 1u << 26, kIcsrPendsvclr = 1u << 27, kIcsrPendsvset = 1u << 28,
                        kIcsrNmipendset = 1u << 31;
constexpr std::uint32_t kAircrVectkey = 0x05FAu, kAircrVectkeystat = 0xFA05u, kAircrSysresetreq = 1u << 2;
// SHCSR active and pended bits, computed from the exception state.
struct ShcsrBit {
  unsigned exc;
  unsigned active_bit;
  int pended_bit;
};
constexpr ShcsrBit kShcsrBits[] = {{exc::kMemManage, 0, 13}, {exc::kBusFault, 1, 14}, {exc::kUsageFault, 3, 12},
                                   {exc::kSvCall, 7, 15},    {exc::kDebugMonitor, 8, -1}, {exc::kPendSv, 10, -1},
                                   {exc::kSysTick, 11, -1}};
}  // namespace

Scb::Scb(Nvic& nvic, std::function<unsigned()> vectactive) : nvic_(nvic), vectactive_(std::move(vectactive)) {
  using namespace scb;
  scb_.define({"CPUID", kCpuid, kCpuidCortexM4r0p1, 0});
  scb_.define({"ICSR", kIcsr, 0, 0, 0, 0,
               [this](std::uint32_t, Picos) {
                 unsigned active = vectactive_ ? vectactive_() : 0;
                 std::uint32_t v = active & 0x1FFu;
                 v |= (nvic_.highest_pending() & 0x1FFu) << 12;
                 if (nvic_.active_count() <= 1) v |= kIcsrRettobase;
                 if (nvic_.any_irq_pending()) v |= kIcsrIsrpending;
                 if (nvic_.pending(exc::kSysTick)) v |= kIcsrPendstset;
                 if (nvic_.pending(exc::kPendSv)) v |= kIcsrPendsvset;
                 if (nvic_.pending(exc::kNmi)) v |= kIcsrNmipendset;
                 return v;
               },
               [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                 if (w & kIcsrNmipendset) nvic_.set_pending(exc::kNmi);
                 if (w & kIcsrPendsvset) nvic_.set_pending(exc::kPendSv);
                 else if (w & kIcsrPendsvclr) nvic_.set_pending(exc::kPendSv, false);
                 if (w & kIcsrPendstset) nvic_.set_pending(exc::kSysTick);
                 else if (w & kIcsrPendstclr) nvic_.set_pending(exc::kSysTick, false);
               }});
  // TBLOFF is bits 29:7 on the Cortex-M4 (the table is at least 128-byte aligned).
  scb_.define({"VTOR", kVtor, 0, 0x3FFFFF80u});
  scb_.define({"AIRCR", kAircr, 0, 0, 0, 0,
               [this](std::uint32_t, Picos) { return (kAircrVectkeystat << 16) | (nvic_.prigroup() << 8); },
               [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                 // Writes without the key are ignored (ARMv7-M B3.2.6). A byte or half-word write
                 // cannot carry the key in bits 31:16 together with PRIGROUP, so it is ignored too.
                 if ((w >> 16) != kAircrVectkey) return;
                 nvic_.set_prigroup((w >> 8) & 7u);
                 if ((w & kAircrSysresetreq) && on_reset_request) on_reset_request();
               }});
  scb_.define({"SCR", kScr, 0, 0x16u});
  scb_.define({"CCR", kCcr, 0x00000200u, 0x0000031Bu, 0, 0, {},
               [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t, Picos) {
                 if (((old_value ^ new_value) & (kCcrUnalignTrp | kCcrDiv0Trp)) && on_trap_change) on_trap_change();
               }});
  auto shpr = [this](std::uint32_t off, unsigned first_exc, std::uint32_t writable, const char* name) {
    scb_.define({name, off, 0, writable, 0, 0, {},
                 [this, first_exc](std::uint32_t, std::uint32_t nv, std::uint32_t, Picos) {
                   for (unsigned b = 0; b < 4; ++b) nvic_.set_priority_byte(first_exc + b, static_cast<std::uint8_t>(nv >> (8 * b)));
                 }});
  };
  shpr(kShpr1, exc::kMemManage, 0x00F0F0F0u, "SHPR1");
  shpr(kShpr2, 8, 0xF0000000u, "SHPR2");
  shpr(kShpr3, exc::kDebugMonitor, 0xF0F000F0u, "SHPR3");
  scb_.define({"SHCSR", kShcsr, 0, kShcsrMemFaultEna | kShcsrBusFaultEna | kShcsrUsgFaultEna, 0, 0,
               [this](std::uint32_t stored, Picos) {
                 std::uint32_t v = stored;
                 for (const ShcsrBit& b : kShcsrBits) {
                   if (nvic_.active(b.exc)) v |= 1u << b.active_bit;
                   if (b.pended_bit >= 0 && nvic_.pending(b.exc)) v |= 1u << b.pended_bit;
                 }
                 return v;
               },
               {}});
  scb_.define({"CFSR", kCfsr, 0, 0, 0, 0xFFFFFFFFu});
  scb_.define({"HFSR", kHfsr, 0, 0, 0, 0xFFFFFFFFu});
  scb_.define({"DFSR", kDfsr, 0, 0, 0, 0x1Fu});
  scb_.define({"MMFAR", kMmfar, 0});
  scb_.define({"BFAR", kBfar, 0});
  scb_.define({"AFSR", kAfsr, 0});
  scb_.define({"CPACR", kCpacr, 0, 0x00F00000u});

  // ICTR.INTLINESNUM: (82 lines + 31) / 32 - 1 = 2.
  ictr_.define({"ICTR", 0x04, 2, 0});
  ictr_.define({"ACTLR", 0x08, 0, 0x307u});
  stir_.define({"STIR", 0x00, 0, 0, 0, 0, [](std::uint32_t, Picos) { return 0u; },
                [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                  unsigned irq = w & 0x1FFu;
                  if (irq < kNumIrqs) nvic_.set_pending(exc::kIrq0 + irq);
                }});
  // FPCCR resets with ASPEN and LSPEN set (automatic, lazy FP state preservation).
  stir_.define({"FPCCR", 0x34, 0xC0000000u, 0xC0000000u});
  stir_.define({"FPCAR", 0x38, 0, 0xFFFFFFF8u});
  stir_.define({"FPDSCR", 0x3C, 0, 0x07C00000u});
}

void Scb::reset() {
  scb_.reset();
  ictr_.reset();
  stir_.reset();
}

}  // namespace gcsim
