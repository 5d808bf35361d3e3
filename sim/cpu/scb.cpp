/*
 * Builds three register banks through which software sees and controls the processor's system
 * state. Exception state is not kept here: reads of ICSR, AIRCR and SHCSR are composed from the
 * Nvic, and writes to ICSR, AIRCR, the SHPR registers and STIR are turned into Nvic calls. The
 * fault status, fault address and FP registers are held as stored values in the banks. Effects
 * that reach beyond the Nvic go through the on_reset_request and on_trap_change hooks, each of
 * which may be left empty.
 */
#include "sim/cpu/scb.hpp"

namespace gcsim {

namespace {
// ICSR fields (ARMv7-M B3.2.4).
constexpr std::uint32_t kIcsrVectactiveMsk = 0x1FFu;
constexpr unsigned kIcsrVectpendingPos = 12;
// The set bits for SysTick, PendSV and NMI double as status: a read shows them as 1 while that
// exception is pending.
constexpr std::uint32_t kIcsrRettobase = 1u << 11, kIcsrIsrpending = 1u << 22, kIcsrPendstclr = 1u << 25,
                        kIcsrPendstset = 1u << 26, kIcsrPendsvclr = 1u << 27, kIcsrPendsvset = 1u << 28,
                        kIcsrNmipendset = 1u << 31;
// AIRCR: VECTKEY 31:16 (written 0x05FA, read 0xFA05), PRIGROUP 10:8, SYSRESETREQ.
constexpr unsigned kAircrVectkeyPos = 16, kAircrPrigroupPos = 8;
// Applied after shifting down, unlike the masks of the other fields, which are already in place.
constexpr std::uint32_t kAircrPrigroupMsk = 7u;
// The key reads back as a different value from the one to be written, so software that writes back
// what it read, without putting in the key, has no effect.
constexpr std::uint32_t kAircrVectkey = 0x05FAu, kAircrVectkeystat = 0xFA05u, kAircrSysresetreq = 1u << 2;
// CCR.STKALIGN, set out of reset.
constexpr std::uint32_t kCcrStkalign = 1u << 9;
// The priority byte of each system handler that exists; the device implements its top 4 bits.
constexpr std::uint32_t kPrioBits = 0xF0u;
// Builds an SHPR write mask from the bytes that have a handler, lowest byte first: (true, true,
// true, false) gives 0x00F0F0F0.
constexpr std::uint32_t priority_bytes(bool b0, bool b1, bool b2, bool b3) {
  return (b0 ? kPrioBits : 0) | (b1 ? kPrioBits << 8 : 0) | (b2 ? kPrioBits << 16 : 0) | (b3 ? kPrioBits << 24 : 0);
}
// ICTR/ACTLR window at 0xE000E000, STIR/FP window at 0xE000EF00.
constexpr std::uint32_t kIctr = 0x04, kActlr = 0x08;
constexpr std::uint32_t kStir = 0x00, kFpccr = 0x34, kFpcar = 0x38, kFpdscr = 0x3C;
// ICTR.INTLINESNUM: the number of 32-line blocks, minus one.
constexpr std::uint32_t kIctrIntlinesnum = (kNumIrqs + 31) / 32 - 1;
// ACTLR: DISMCYCINT, DISDEFWBUF, DISFOLD, DISFPCA, DISOOFP.
constexpr std::uint32_t kActlrWritable = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 8) | (1u << 9);
// The field is nine bits wide and can name up to 511, far past the last interrupt, so the STIR
// handler checks the range.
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
  // Signed, because -1 marks an exception for which SHCSR has no pended bit.
  int pended_bit;
};
// The bit positions do not follow exception order: UsageFault is pended at bit 12, ahead of
// MemManage at 13 and BusFault at 14, so they have to be listed.
constexpr ShcsrBit kShcsrBits[] = {{exc::kMemManage, 0, 13}, {exc::kBusFault, 1, 14},     {exc::kUsageFault, 3, 12},
                                   {exc::kSvCall, 7, 15},    {exc::kDebugMonitor, 8, -1}, {exc::kPendSv, 10, -1},
                                   {exc::kSysTick, 11, -1}};
}  // namespace

// The handlers capture this, so the object must keep its address while the banks are in use.
// vectactive supplies the number of the exception now running, which the active bits alone do not
// tell when several are nested.
Scb::Scb(Nvic& nvic, std::function<unsigned()> vectactive) : nvic_(nvic), vectactive_(std::move(vectactive)) {
  using namespace scb;
  scb_.define({.name = "CPUID", .offset = kCpuid, .reset = kCpuidCortexM4r0p1, .writable = 0});
  using A = Access;
  // ICSR's state is the NVIC's: the set and clear bits act on the write and store nothing.
  scb_.define({.name = "ICSR",
               .offset = kIcsr,
               .fields = {{"VECTACTIVE", 0, 9, A::ReadOnly},
                          {"RETTOBASE", 11, 1, A::ReadOnly},
                          {"VECTPENDING", kIcsrVectpendingPos, 9, A::ReadOnly},
                          {"ISRPENDING", 22, 1, A::ReadOnly},
                          {"ISRPREEMPT", 23, 1, A::ReadOnly},
                          {"PENDSTCLR", 25, 1, A::Trigger},
                          {"PENDSTSET", 26, 1, A::Trigger},
                          {"PENDSVCLR", 27, 1, A::Trigger},
                          {"PENDSVSET", 28, 1, A::Trigger},
                          {"NMIPENDSET", 31, 1, A::Trigger}},
               .on_read =
                   [this](std::uint32_t, Picos) {
                     // Without a callback the field reads 0, which means thread mode.
                     unsigned active = vectactive_ ? vectactive_() : 0;
                     std::uint32_t v = active & kIcsrVectactiveMsk;
                     // Shows the best enabled candidate even if masking or the current priority
                     // holds it back. A pending SysTick, number 15, gives 0xF000 here.
                     v |= (nvic_.highest_pending() & kIcsrVectactiveMsk) << kIcsrVectpendingPos;
                     // Set when no exception other than the current one is active, which includes
                     // the case of none at all.
                     if (nvic_.active_count() <= 1) v |= kIcsrRettobase;
                     // Disabled interrupts count here but not in VECTPENDING, so this bit can be
                     // set while that field is 0.
                     if (nvic_.any_irq_pending()) v |= kIcsrIsrpending;
                     if (nvic_.pending(exc::kSysTick)) v |= kIcsrPendstset;
                     if (nvic_.pending(exc::kPendSv)) v |= kIcsrPendsvset;
                     if (nvic_.pending(exc::kNmi)) v |= kIcsrNmipendset;
                     return v;
                   },
               .on_write =
                   [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                     // There is no matching clear bit: a pending NMI goes away by being taken.
                     if (w & kIcsrNmipendset) nvic_.set_pending(exc::kNmi);
                     // When a write carries both the set and the clear bit, set wins; the same
                     // holds for SysTick below.
                     if (w & kIcsrPendsvset)
                       nvic_.set_pending(exc::kPendSv);
                     else if (w & kIcsrPendsvclr)
                       nvic_.set_pending(exc::kPendSv, false);
                     if (w & kIcsrPendstset)
                       nvic_.set_pending(exc::kSysTick);
                     else if (w & kIcsrPendstclr)
                       nvic_.set_pending(exc::kSysTick, false);
                   }});
  // Bits 29:7 are kept, so the table base is a multiple of 128 bytes: writing 0x08004040 stores
  // 0x08004000.
  scb_.define({.name = "VTOR", .offset = kVtor, .fields = {{"TBLOFF", 7, 23}}});
  // PRIGROUP lives in the NVIC (on_read), the rest acts on a write that carries the key.
  scb_.define({.name = "AIRCR",
               .offset = kAircr,
               .fields = {{"VECTRESET", 0, 1, A::Trigger},
                          {"VECTCLRACTIVE", 1, 1, A::Trigger},
                          {"SYSRESETREQ", 2, 1, A::Trigger},
                          {"PRIGROUP", kAircrPrigroupPos, 3},
                          {"ENDIANNESS", 15, 1, A::ReadOnly},
                          {"VECTKEY", kAircrVectkeyPos, 16, A::Trigger}},
               .on_read =
                   [this](std::uint32_t, Picos) {
                     // With PRIGROUP 3 this reads 0xFA050300.
                     return (kAircrVectkeystat << kAircrVectkeyPos) | (nvic_.prigroup() << kAircrPrigroupPos);
                   },
               .on_write =
                   [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                     // Writes without the key are ignored (ARMv7-M B3.2.6). A byte or half-word write
                     // cannot carry the key in bits 31:16 together with PRIGROUP, so it is ignored too.
                     if ((w >> kAircrVectkeyPos) != kAircrVectkey) return;
                     // Each write with the key replaces PRIGROUP, even one meant only to request a
                     // reset: 0x05FA0304 keeps grouping 3, while 0x05FA0004 sets it to 0.
                     nvic_.set_prigroup((w >> kAircrPrigroupPos) & kAircrPrigroupMsk);
                     // The grouping is stored before the hook runs, so the hook finds the Nvic up
                     // to date.
                     if ((w & kAircrSysresetreq) && on_reset_request) on_reset_request();
                   }});
  scb_.define({.name = "SCR", .offset = kScr, .fields = {{"SLEEPONEXIT", 1}, {"SLEEPDEEP", 2}, {"SEVONPEND", 4}}});
  scb_.define({.name = "CCR",
               .offset = kCcr,
               .reset = kCcrStkalign,
               .fields = {{"NONBASETHRDENA", 0},
                          {"USERSETMPEND", 1},
                          {"UNALIGN_TRP", 3},
                          {"DIV_0_TRP", 4},
                          {"BFHFNMIGN", 8},
                          {"STKALIGN", 9}},
               .on_write = [this](std::uint32_t old_value, std::uint32_t new_value, std::uint32_t, Picos) {
                 // The XOR leaves only the bits that changed, so the hook runs when a trap enable
                 // flips and not when the same value is written again.
                 if (((old_value ^ new_value) & (kCcrUnalignTrp | kCcrDiv0Trp)) && on_trap_change) on_trap_change();
               }});
  // Defines one SHPR register whose byte b is the priority of exception first_exc + b. All four
  // bytes are passed on at each write, so the Nvic's changed callback runs four times, and bytes
  // without a handler arrive as zero through the write mask.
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
  // SVCall has the top byte, so the word starts three lower: bytes 0 to 3 stand for exceptions 8
  // to 11, of which only 11 exists.
  shpr(kShpr2, exc::kSvCall - 3, priority_bytes(false, false, false, true), "SHPR2");
  // Byte 1 is the reserved exception 13. Writing 0xF0000000 gives SysTick priority 240 and sets
  // DebugMonitor and PendSV to 0.
  shpr(kShpr3, exc::kDebugMonitor, priority_bytes(true, false, true, true), "SHPR3");
  // The active and pended bits are the NVIC's state, shown by on_read; the model keeps them
  // read-only (a debugger's context switch that writes them is not modelled).
  scb_.define({.name = "SHCSR",
               .offset = kShcsr,
               .fields = {{"MEMFAULTACT", 0, 1, A::ReadOnly},
                          {"BUSFAULTACT", 1, 1, A::ReadOnly},
                          {"USGFAULTACT", 3, 1, A::ReadOnly},
                          {"SVCALLACT", 7, 1, A::ReadOnly},
                          {"MONITORACT", 8, 1, A::ReadOnly},
                          {"PENDSVACT", 10, 1, A::ReadOnly},
                          {"SYSTICKACT", 11, 1, A::ReadOnly},
                          {"USGFAULTPENDED", 12, 1, A::ReadOnly},
                          {"MEMFAULTPENDED", 13, 1, A::ReadOnly},
                          {"BUSFAULTPENDED", 14, 1, A::ReadOnly},
                          {"SVCALLPENDED", 15, 1, A::ReadOnly},
                          {"MEMFAULTENA", 16},
                          {"BUSFAULTENA", 17},
                          {"USGFAULTENA", 18}},
               .on_read = [this](std::uint32_t stored, Picos) {
                 // The stored word supplies only the three enable bits, 16 to 18, as the other
                 // fields are read-only.
                 std::uint32_t v = stored;
                 // With MEMFAULTENA set and SVCall active, the result is 0x00010080.
                 for (const ShcsrBit& b : kShcsrBits) {
                   if (nvic_.active(b.exc)) v |= 1u << b.active_bit;
                   // The sign is tested first, since shifting by -1 would be undefined.
                   if (b.pended_bit >= 0 && nvic_.pending(b.exc)) v |= 1u << b.pended_bit;
                 }
                 return v;
               }});
  // The fault status registers: MMFSR, BFSR and UFSR in CFSR, each flag write-1-to-clear.
  scb_.define({.name = "CFSR",
               .offset = kCfsr,
               .fields = {{"IACCVIOL", 0, 1, A::ClearOn1},
                          {"DACCVIOL", 1, 1, A::ClearOn1},
                          {"MUNSTKERR", 3, 1, A::ClearOn1},
                          {"MSTKERR", 4, 1, A::ClearOn1},
                          {"MLSPERR", 5, 1, A::ClearOn1},
                          {"MMARVALID", 7, 1, A::ClearOn1},
                          {"IBUSERR", 8, 1, A::ClearOn1},
                          {"PRECISERR", 9, 1, A::ClearOn1},
                          {"IMPRECISERR", 10, 1, A::ClearOn1},
                          {"UNSTKERR", 11, 1, A::ClearOn1},
                          {"STKERR", 12, 1, A::ClearOn1},
                          {"LSPERR", 13, 1, A::ClearOn1},
                          {"BFARVALID", 15, 1, A::ClearOn1},
                          {"UNDEFINSTR", 16, 1, A::ClearOn1},
                          {"INVSTATE", 17, 1, A::ClearOn1},
                          {"INVPC", 18, 1, A::ClearOn1},
                          {"NOCP", 19, 1, A::ClearOn1},
                          {"UNALIGNED", 24, 1, A::ClearOn1},
                          {"DIVBYZERO", 25, 1, A::ClearOn1}}});
  // The flags are sticky: they add up over several faults until software writes 1 to them, so a
  // handler can clear exactly those it has dealt with.
  scb_.define(
      {.name = "HFSR",
       .offset = kHfsr,
       .fields = {{"VECTTBL", 1, 1, A::ClearOn1}, {"FORCED", 30, 1, A::ClearOn1}, {"DEBUGEVT", 31, 1, A::ClearOn1}}});
  scb_.define({.name = "DFSR",
               .offset = kDfsr,
               .fields = {{"HALTED", 0, 1, A::ClearOn1},
                          {"BKPT", 1, 1, A::ClearOn1},
                          {"DWTTRAP", 2, 1, A::ClearOn1},
                          {"VCATCH", 3, 1, A::ClearOn1},
                          {"EXTERNAL", 4, 1, A::ClearOn1}}});
  // Holds an address that means something only while MMARVALID is set in CFSR; BFAR below depends
  // on BFARVALID in the same way.
  scb_.define({.name = "MMFAR", .offset = kMmfar});
  scb_.define({.name = "BFAR", .offset = kBfar});
  scb_.define({.name = "AFSR", .offset = kAfsr});
  // Two bits of access rights for each half of the FPU. Software grants full access by setting all
  // four, 0x00F00000.
  scb_.define({.name = "CPACR", .offset = kCpacr, .fields = {{"CP10", 20, 2}, {"CP11", 22, 2}}});

  // Reads 2: 82 interrupts need (82 + 31) / 32 = 3 blocks of 32 lines, and the field holds one
  // less.
  ictr_.define({.name = "ICTR", .offset = kIctr, .reset = kIctrIntlinesnum, .writable = 0});
  ictr_.define({.name = "ACTLR", .offset = kActlr, .writable = kActlrWritable});
  // Write-only in effect: it reads as zero and keeps nothing, since the pending bit it sets lives
  // in the Nvic.
  stir_.define({.name = "STIR",
                .offset = kStir,
                .writable = 0,
                .on_read = [](std::uint32_t, Picos) { return 0u; },
                .on_write =
                    [this](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) {
                      unsigned irq = w & kStirIntidMsk;
                      // INTID 81 pends exception 97, the last one; 82 to 511 are ignored. The
                      // interrupt is pended even if disabled, as with a write to ISPR.
                      if (irq < kNumIrqs) nvic_.set_pending(exc::kIrq0 + irq);
                    }});
  // Only the two enable bits can be written, and both start as 1, so the register reads 0xC0000000
  // after reset.
  stir_.define(
      {.name = "FPCCR", .offset = kFpccr, .reset = kFpccrAspen | kFpccrLspen, .writable = kFpccrAspen | kFpccrLspen});
  // The low three bits stay zero, which keeps the address on an 8-byte boundary: 0x20000F6C is
  // stored as 0x20000F68.
  stir_.define({.name = "FPCAR", .offset = kFpcar, .writable = kFpcarAddress});
  stir_.define({.name = "FPDSCR", .offset = kFpdscr, .writable = kFpdscrWritable});
}

// Resets the register banks alone. Priorities, grouping and pending bits belong to the Nvic, so
// Nvic::reset() has to go with this call; otherwise the SHPR registers would show their reset
// values while the old priorities still decide.
void Scb::reset() {
  scb_.reset();
  ictr_.reset();
  stir_.reset();
}

}  // namespace gcsim
