// Time base, event queue and register-table semantics shared by every model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/bus/peripheral.hpp"
#include "sim/core/bounded_log.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/text.hpp"
#include "sim/core/time.hpp"

using namespace gcsim;

// Events of one instant fire by their sources' priorities, whatever order they were built in; a
// source's own events in the order they were created; a source without a priority last.
TEST(Scheduler, SameInstantEventsFireBySourcePriorityThenCreation) {
  Scheduler s;
  std::string order;
  // The part of the name before the dot is the source that set_priority refers to. Each event adds
  // its tag to order when it fires, so the string shows the firing sequence.
  auto ev = [&](const char* name, char tag) {
    return std::make_unique<Event>(s, name, [&order, tag](Picos) { order += tag; });
  };
  auto late = ev("LATE.x", 'L');
  auto b1 = ev("B.first", 'b');
  auto a = ev("A.only", 'a');
  auto b2 = ev("B.second", 'c');
  // The priorities come after the first four events were built, so they must reach existing events
  // as well as the one built next.
  s.set_priority("A", 0);
  s.set_priority("B", 1);
  auto early = ev("A.after", 'e');  // built last, but its source ranks first
  for (Event* e : {late.get(), b1.get(), a.get(), b2.get(), early.get()}) e->arm(100);
  EXPECT_EQ(s.run_due(100), 5u);
  // A has priority 0: a, then e, in the order built. B has 1: b, then c. LATE has none and comes
  // last.
  EXPECT_EQ(order, "aebcL");
  // A priority set again moves the source's events already built.
  order.clear();
  // -1 ranks ahead of A's 0, so LATE goes from last to first.
  s.set_priority("LATE", -1);
  for (Event* e : {late.get(), b1.get(), a.get()}) e->arm(200);
  s.run_due(200);
  EXPECT_EQ(order, "Lab");
}

TEST(ClockDomain, GateOfTimerClocksIsExactAfterHours) {
  // One clock at 84 MHz lasts 11904.76... ps. Adding up ticks rounded to 11905 ps would make a
  // gate of 84 000 000 clocks 20 us too long, so times have to come from the whole count.
  ClockDomain tim(hz(84'000'000));
  for (std::uint64_t gate = 0; gate < 20'000; gate += 997) {  // up to ~5.5 hours of gates
    std::uint64_t start = gate * 92'400'000ULL;               // 1.1 s periods
    Picos t0 = tim.time_of(start);
    Picos t1 = tim.time_of(start + 84'000'000ULL);
    ASSERT_EQ(t1 - t0, kPsPerSecond) << "gate " << gate;
  }
}

TEST(ClockDomain, CyclesAtInvertsTimeOfForUnevenPeriods) {
  ClockDomain core(hz(168'000'000), 123'456, 1000);  // 5952.38... ps per cycle
  // The first count is one past the 1000 given to the constructor, so that t - 1 still belongs to
  // a count the domain knows.
  for (std::uint64_t n = 1001; n < 1000000; n += 7919) {
    Picos t = core.time_of(n);
    ASSERT_EQ(core.cycles_at(t), n);
    // The two checks together fix the rounding: time_of gives the first whole picosecond at which
    // the cycle has been reached. One cycle after the start is 5952.38 ps, so the answer is 5953;
    // at 5952 the count is still one lower.
    ASSERT_EQ(core.cycles_at(t - 1), n - 1);
  }
}

TEST(ClockDomain, FrequencyChangeReanchorsWithoutLosingCycles) {
  ClockDomain d(hz(16'000'000));
  Picos t = kPsPerMs;  // 16000 cycles at 16 MHz
  d.set_frequency(hz(168'000'000), t);
  EXPECT_EQ(d.cycles_at(t), 16'000u);
  // The count goes on from 16 000 and only the time after t runs at the new rate. Applying 168 MHz
  // from time 0 would already give 168 000 at t.
  EXPECT_EQ(d.cycles_at(t + kPsPerMs), 16'000u + 168'000u);
}

TEST(Scheduler, FiresDueEventsInTimeOrderIncludingRearmed) {
  Scheduler s;
  std::vector<std::pair<char, Picos>> log;
  // The callback of a has to arm b, which is built after it, so it goes through a pointer that is
  // filled in before anything runs.
  Event* pb = nullptr;
  Event a(s, "a", [&](Picos w) {
    log.push_back({'a', w});
    pb->arm(w + 5);
  });
  Event b(s, "b", [&](Picos w) { log.push_back({'b', w}); });
  pb = &b;
  a.arm(10);
  // Arming b again at 15 replaces this time of 30. That is why b fires once and nothing is pending
  // at the end.
  b.arm(30);
  EXPECT_EQ(s.next_time(), 10u);
  EXPECT_EQ(s.run_due(20), 2u);  // a at 10 re-arms b at 15, which is due too
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair('a', Picos{10}));
  // The callback gets the time the event was due, 15, and not the 20 that run_due was asked to
  // reach.
  EXPECT_EQ(log[1], std::make_pair('b', Picos{15}));
  EXPECT_EQ(s.next_time(), kNever);
}

namespace {
// A small bank shared by the register and bus tests: SR holds flags that a write can only clear,
// CR is an ordinary register with a reset value. The callback of CR holds this object's address,
// so a copy would log its writes into the original.
struct Flags : RegisterBank {
  std::vector<std::uint32_t> writes;
  Flags() : RegisterBank("T") {
    define({.name = "SR", .offset = 0x10, .reset = 0, .writable = 0x1E5F, .clear_on_0 = 0x1E5F});
    // The callback's second argument is the value the register holds after the write, with the
    // mask already applied.
    define({.name = "CR",
            .offset = 0x00,
            .reset = 0x12,
            .writable = 0x3FF,
            .on_write = [this](std::uint32_t, std::uint32_t nv, std::uint32_t, Picos) { writes.push_back(nv); }});
  }
};
}  // namespace

TEST(RegisterBank, StatusFlagsClearOnZeroAndIgnoreOne) {
  Flags f;
  // raw reaches the stored value past the write rules; a plain write could not set these flags.
  f.raw(0x10) = 0x1F;  // UIF and CC1..4IF set by hardware
  // ~0x10 is 0 in bit 4 alone, so 0x1F becomes 0x0F. This is how firmware clears one flag without
  // losing others that the hardware may have just set.
  f.write(0x10, ~0x10u, 4, 0);
  EXPECT_EQ(f.read(0x10, 4, 0), 0x0Fu);
  f.write(0x10, 0xFFFFFFFF, 4, 0);
  EXPECT_EQ(f.read(0x10, 4, 0), 0x0Fu);
  f.write(0x10, 0, 4, 0);
  EXPECT_EQ(f.read(0x10, 4, 0), 0u);
}

TEST(RegisterBank, WritableMaskResetAndByteLanes) {
  Flags f;
  EXPECT_EQ(f.read(0x00, 4, 0), 0x12u);
  // Only the ten bits of the mask 0x3FF take the ones; the rest read back as 0.
  f.write(0x00, 0xFFFFFFFF, 4, 0);
  EXPECT_EQ(f.read(0x00, 4, 0), 0x3FFu);
  f.write(0x01, 0x00, 1, 0);  // byte lane 1 only
  // Offset 1 is bits 8 to 15, so 0x3FF loses its two top bits and the low byte stays 0xFF.
  EXPECT_EQ(f.read(0x00, 4, 0), 0x0FFu);
  EXPECT_EQ(f.read(0x00, 1, 0), 0xFFu);
  // One entry for the word write and one for the byte write: a write of part of the register calls
  // on_write too, reads don't.
  EXPECT_EQ(f.writes.size(), 2u);
  // Reading where no register is gives 0 and no error; decodes is the way to tell it from a
  // register that holds 0.
  EXPECT_EQ(f.read(0x40, 4, 0), 0u);  // undecoded offset
  EXPECT_FALSE(f.decodes(0x40));
  f.reset();
  EXPECT_EQ(f.read(0x00, 4, 0), 0x12u);
}

// One register of each kind of field: what a write of all ones, then of all zeros, leaves, and
// what the debugger's view and the reserved-bit check derive from the same declaration.
TEST(RegisterFields, EachAccessKindDecidesWhatAWriteLeaves) {
  struct Case {
    Access access;
    std::uint32_t after_ones, after_zeros;  // from a stored value of 0b0110 in a 4-bit field at bit 4
    bool reserved;
  } cases[] = {
      {Access::ReadWrite, 0xF0, 0x00, false}, {Access::ReadOnly, 0x60, 0x60, false},
      {Access::ClearOn0, 0x60, 0x00, false},  {Access::ClearOn1, 0x00, 0x60, false},
      {Access::Trigger, 0x60, 0x60, false},   {Access::Reserved, 0x60, 0x60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access));
    // Each value is written to a new bank, so both start from 0x60 and the second is not affected
    // by what the first left.
    for (std::uint32_t last : {0xFFFFFFFFu, 0u}) {
      RegisterBank bank("BLK");
      std::vector<std::uint32_t> written;
      // A field gives its name, lowest bit, width and access. EN leaves out the last two and is
      // one bit wide.
      bank.define({.name = "REG",
                   .offset = 0,
                   .fields = {{"EN", 0}, {"F", 4, 4, c.access}},
                   .on_write = [&](std::uint32_t, std::uint32_t, std::uint32_t w, Picos) { written.push_back(w); }});
      // 0b0110 at bit 4 is 0x60. With two bits set and two clear, a field that is kept, set or
      // cleared leaves three different results.
      bank.raw(0) = 0x60;
      bank.write(0, last, 4, 0);
      // The mask 0xF0 leaves out EN, which the write of all ones sets as well.
      EXPECT_EQ(bank.raw(0) & 0xF0, last ? c.after_ones : c.after_zeros) << "after writing " << last;
      EXPECT_EQ(written, std::vector<std::uint32_t>{last}) << "on_write sees what was written, triggers too";
      // Bits outside both fields are reserved, and so is the field declared so; a register of
      // rc_w0 flags is written with ones in its reserved bits to clear one flag.
      const std::uint32_t reserved = c.access == Access::ClearOn0 ? 0 : c.reserved ? ~0x01u : ~0xF1u;
      // 0xF1 is EN in bit 0 and F in bits 4 to 7. When F itself is reserved only bit 0 is left as
      // defined.
      EXPECT_EQ(bank.reserved_changed(0, 0xFFFFFFFFu, 0xFFFFFFFFu), reserved);
    }
  }
  RegisterBank bank("BLK");
  bank.define({.name = "CR", .offset = 0, .reset = 0x20, .fields = {{"EN", 0}, {"MODE", 4, 2}}});
  bank.define({.name = "PINS", .offset = 4, .fields = {{"P0", 0, 2}, {"P1", 2, 2}, {"P2", 4, 2}}, .terse = true});
  // 0x21 is bit 0 for EN and the value 2 in the two bits from bit 4 for MODE.
  EXPECT_EQ(bank.field_text(0, 0x21), "EN=1 MODE=2");
  EXPECT_EQ(bank.field_text(4, 0x30), "P2=3") << "a terse register shows only the fields not at 0";
  EXPECT_EQ(bank.field_text(4, 0), "all 0");
  EXPECT_EQ(bank.field_text(8, 1), "") << "no register there";
  EXPECT_EQ(bank.reserved_changed(0, 0x21, 0xFFFFFFFFu), 0u);
  // Bit 8 lies in no field of CR. The last argument marks the bits the access wrote, here the
  // second byte.
  EXPECT_EQ(bank.reserved_changed(0, 0x0100, 0x0000FF00u), 0x100u);
  EXPECT_EQ(bank.reserved_changed(0, 0x0100, 0x000000FFu), 0u) << "only the lanes written count";
}

TEST(RegisterFields, OverlappingFieldsAreRefusedWhenTheRegisterIsDeclared) {
  RegisterBank bank("BLK");
  // A takes bits 0 to 3 and B bits 3 and 4, so they share bit 3.
  EXPECT_THROW(bank.define({.name = "R", .offset = 0, .fields = {{"A", 0, 4}, {"B", 3, 2}}}), std::logic_error);
  // Four bits from bit 30 would end at bit 33, past the top of a 32-bit register.
  EXPECT_THROW(bank.define({.name = "S", .offset = 4, .fields = {{"A", 30, 4}}}), std::logic_error);
}

// As emulators log a guest's errors: an offset with no register and a write of a reserved bit are
// each reported once per register, with the PC and the value; the access itself does as before.
TEST(Bus, GuestErrorsAreReportedOncePerRegisterWithThePc) {
  RegisterBank blk("BLK");
  // CEN and MODE together cover bits 0 to 9, which is 0x3FF; the other bits, 0xFFFFFC00, are the
  // reserved ones named in the report.
  blk.define({.name = "CR1", .offset = 0, .fields = {{"CEN", 0}, {"MODE", 1, 9}}});
  Diagnostics diag;
  Bus bus;
  bus.map(0x40000000u, 0x400, blk);
  bus.report_guest_errors(&diag);
  std::uint32_t v = 0;
  // The same two accesses three times over: the first round reports, the other two must add
  // nothing.
  for (int i = 0; i < 3; ++i) {
    // The address is inside the mapped block, so the access succeeds even though no register is
    // there.
    ASSERT_TRUE(bus.read(0x40000030u, 4, 1000, 0x08000100u, v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(bus.write(0x40000000u, 0xFFFFFFFFu, 4, 2000, 0x08000200u));
  }
  ASSERT_TRUE(bus.read(0x40000000u, 4, 3000, 0, v));
  EXPECT_EQ(v, 0x3FFu) << "the reserved bits stay 0";
  ASSERT_TRUE(bus.write(0x40000034u, 1, 4, 4000, 0x08000300u));     // a write there is its own report
  // 0x01 in byte 1 is bit 8 of the register, which belongs to MODE.
  ASSERT_TRUE(bus.write(0x40000001u, 0x01, 1, 5000, 0x08000400u));  // the defined bits of a byte lane
  ASSERT_EQ(diag.items().size(), 3u);
  const std::string expected[] = {
      "read of BLK+0x030, where no register is: reads 0 (PC 0x08000100)",
      "write of 0xFFFFFFFF to BLK.CR1 changes reserved bits 0xFFFFFC00, which keep their reset value (PC 0x08000200)",
      "write of 0x00000001 to BLK+0x034, where no register is: ignored (PC 0x08000300)"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(diag.items()[i].message, expected[i]);
    EXPECT_EQ(diag.items()[i].severity, Severity::Warning);
  }
}

TEST(Bus, GatedPeripheralReadsZeroAndIgnoresWrites) {
  Flags f;
  Bus bus;
  bool clock = false;
  // The condition is asked at each access, so changing clock later takes effect without mapping
  // again.
  bus.map(0x40000000, 0x400, f, [&] { return clock; });
  std::vector<BusAccess> seen;
  bus.add_observer([&](const BusAccess& a) { seen.push_back(a); });
  // 99 is a value the bus would not give, so a 0 afterwards comes from the read.
  std::uint32_t v = 99;
  ASSERT_TRUE(bus.write(0x40000000, 0x1, 4, 5, 0x08000100));
  ASSERT_TRUE(bus.read(0x40000000, 4, 6, 0x08000104, v));
  EXPECT_EQ(v, 0u);
  clock = true;
  ASSERT_TRUE(bus.read(0x40000000, 4, 7, 0x08000108, v));
  // The reset value, not 0x1: the write made while the clock was off left nothing behind. Both
  // accesses made then still returned true.
  EXPECT_EQ(v, 0x12u);
  // 0x800 is beyond the 0x400 bytes mapped, and here the access itself fails.
  EXPECT_FALSE(bus.read(0x40000800, 4, 8, 0, v));
  // Observers hear of all four accesses, the failed one too, which has no target.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].clock_off);
  EXPECT_EQ(seen[3].target, nullptr);
  EXPECT_EQ(bus.describe(0x40000010), "T.SR");
}

TEST(Bus, PeekReadsAsADebuggerWouldWithoutSyncOrObservers) {
  Flags f;
  Bus bus;
  bool clock = true;
  bus.map(0x40000000, 0x400, f, [&] { return clock; });
  int observed = 0, synced = 0;
  // Both hooks only count, so the zeros at the end show that no peek went through either of them.
  bus.add_observer([&](const BusAccess&) { ++observed; });
  bus.set_sync([&](Picos) { ++synced; });
  std::uint32_t v = 99;
  ASSERT_TRUE(bus.peek(0x40000000, 3, v));
  EXPECT_EQ(v, 0x12u);
  clock = false;
  ASSERT_TRUE(bus.peek(0x40000000, 4, v));
  EXPECT_EQ(v, 0u) << "a block without its clock reads 0";
  v = 99;
  // A failed peek gives false and leaves the caller's variable untouched, unlike a block without
  // its clock, which succeeds with 0.
  EXPECT_FALSE(bus.peek(0x40000800, 5, v));
  EXPECT_EQ(v, 99u) << "nothing mapped: the value is left alone";
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(synced, 0);
}

// A model declares the registers whose value moves with time alone; the bus reports each read of
// one, and nothing else.
TEST(Bus, OnlyReadsOfRegistersThatVaryWithTimeAreReported) {
  RegisterBank counter("C");
  counter.define({.name = "CTRL", .offset = 0x0});
  // on_read gives the time of the read, so the value moves without any write to the register.
  counter.define({.name = "CNT",
                  .offset = 0x4,
                  .on_read = [](std::uint32_t, Picos t) { return std::uint32_t(t); },
                  .varies_with_time = true});
  Bus bus;
  bool clock = true;
  bus.map(0x40000000, 0x400, counter, [&] { return clock; });
  int reported = 0;
  bus.set_time_dependent_read([&] { ++reported; });
  struct Step {
    const char* what;
    std::function<void()> access;
    int reported_after;
  };
  std::uint32_t v = 0;
  // The steps share one bus, and the expected counts add up from step to step, so their order
  // matters. The byte read at offset 5 still falls in CNT at offset 4.
  const Step steps[] = {
      {"read of CTRL", [&] { bus.read(0x40000000, 4, 1, 0, v); }, 0},
      {"read of CNT", [&] { bus.read(0x40000004, 4, 2, 0, v); }, 1},
      {"byte read of CNT", [&] { bus.read(0x40000005, 1, 3, 0, v); }, 2},
      {"write of CNT", [&] { bus.write(0x40000004, 5, 4, 4, 0); }, 2},
      {"peek of CNT", [&] { bus.peek(0x40000004, 5, v); }, 2},
      {"read of CNT without its clock",
       [&] {
         // Turned off in the last step, because the clock stays off from here on. Such a read
         // gives a constant 0, which does not depend on time.
         clock = false;
         bus.read(0x40000004, 4, 6, 0, v);
       },
       2},
  };
  for (const Step& s : steps) {
    s.access();
    EXPECT_EQ(reported, s.reported_after) << "after the " << s.what;
  }
}

// Diagnostics stay bounded: the first reports of each kind are kept and heard, the rest counted.
TEST(Diagnostics, KeepTheFirstReportsOfEachKindAndCountTheRest) {
  Diagnostics d;
  std::size_t heard = 0;
  std::vector<std::string> overflowed;
  d.subscribe([&](const Diagnostic&) { ++heard; });
  d.on_overflow([&](const Diagnostic& x, const DiagnosticKind& k) {
    overflowed.push_back(x.code + "@" + std::to_string(x.time) + " kept " + std::to_string(k.kept));
  });
  const std::size_t n = Diagnostics::kKeptPerKind;
  // Three times the limit, at times 10, 11 and so on. The first n are kept, so the overflow notice
  // belongs to the report at 10 + n.
  for (std::size_t i = 0; i < 3 * n; ++i) d.report(Picos(10 + i), Severity::Violation, "HD44780", "busy", "busy");
  for (int i = 0; i < 5; ++i) d.report(Picos(1000 + i), Severity::Warning, "HD44780", "e-pulse", "short");
  // A kind is source and code together: "busy" from FLASH has its own allowance and is kept
  // although the display's is used up.
  d.report(Picos(5000), Severity::Violation, "FLASH", "busy", "another source, another kind");

  EXPECT_EQ(d.items().size(), n + 5 + 1);
  EXPECT_EQ(heard, n + 5 + 1) << "listeners hear only what is kept";
  EXPECT_EQ(overflowed, std::vector<std::string>{"busy@" + std::to_string(10 + n) + " kept " + std::to_string(n)})
      << "one overflow notice, at the first report not kept";
  EXPECT_EQ(d.count(Severity::Violation), 3 * n + 1) << "counts include what was not kept";
  // Counting by code takes in both sources, hence the one more than the display's 3 * n.
  EXPECT_EQ(d.count("busy"), 3 * n + 1);
  EXPECT_EQ(d.count(Severity::Warning), 5u);
  ASSERT_EQ(d.kinds().size(), 3u);
  // Kinds are listed in the order they were first reported.
  const DiagnosticKind& busy = d.kinds()[0];
  EXPECT_EQ(busy.count, 3 * n);
  EXPECT_EQ(busy.kept, n);
  EXPECT_EQ(busy.dropped(), 2 * n);
  EXPECT_EQ(busy.first, 10u);
  // last follows the reports that were dropped too: the final one, i = 3 * n - 1, came at 10 + 3 *
  // n - 1.
  EXPECT_EQ(busy.last, Picos(10 + 3 * n - 1));
  EXPECT_EQ(d.kinds()[2].source, "FLASH");
}

TEST(BoundedLog, KeepsTheFirstEntriesAndTheLast) {
  BoundedLog<int> log(3);
  EXPECT_TRUE(log.empty());
  for (int i = 1; i <= 10; ++i) log.push_back(i);
  EXPECT_EQ(log.items(), (std::vector<int>{1, 2, 3}));
  // The newest entry is available from back() although items() holds only the first three; the
  // number dropped is 10 - 3 = 7.
  EXPECT_EQ(log.back(), 10);
  EXPECT_EQ(log.total(), 10u);
  EXPECT_EQ(log.dropped(), 7u);
}

TEST(TimeText, FrequenciesExactAndGroupedByThousands) {
  // Frequencies are in thousandths of a hertz: 12 500 500 is 12 500.5 Hz.
  const struct {
    MilliHz f;
    const char* text;
  } cases[] = {{0, "0 Hz"},
               {hz(999), "999 Hz"},
               {hz(21'000'001), "21 000 001 Hz"},
               {hz(84'000'000), "84 000 000 Hz"},
               {12'500'500, "12 500.5 Hz"},
               {1, "0.001 Hz"}};
  for (const auto& c : cases) EXPECT_EQ(hertz_text(c.f), c.text) << c.f << " mHz";
}

TEST(TimeText, DecimalsAreExactWithoutTrailingZeros) {
  // The fraction is frac parts of per, and its leading zeros count: 1 of 1000 is .001, while 120
  // of 1000 drops its last zero. Nothing left over gives no point either.
  const struct {
    std::uint64_t frac, per;
    const char* text;
  } cases[] = {{0, 1000, ""},
               {500, 1000, ".5"},
               {1, 1000, ".001"},
               {120, 1000, ".12"},
               {1, kPsPerSecond, ".000000000001"},
               {999'999, 1'000'000, ".999999"}};
  for (const auto& c : cases) EXPECT_EQ(decimals_text(c.frac, c.per), c.text) << c.frac << " of " << c.per;
}

TEST(TimeText, SecondsRoundHalfUpToTheirPlacesAndNeverOverflow) {
  // Half a microsecond rounds up at six places and one picosecond less rounds down. A picosecond
  // short of a second carries into the whole seconds. kNever - 1 is near the top of 64 bits, where
  // a careless addition for rounding would wrap.
  const struct {
    Picos t;
    unsigned places;
    const char* text;
  } cases[] = {{0, 6, "0.000000 s"},
               {3'260'047'400'000, 6, "3.260047 s"},
               {kPsPerUs / 2, 6, "0.000001 s"},
               {kPsPerUs / 2 - 1, 6, "0.000000 s"},
               {kPsPerSecond - 1, 6, "1.000000 s"},
               {1'100'000'000'001, 12, "1.100000000001 s"},
               {kNever - 1, 12, "18446744.073709551614 s"}};
  for (const auto& c : cases) EXPECT_EQ(seconds_text(c.t, c.places), c.text) << c.t << " ps";
  EXPECT_EQ(seconds_number(1'100'000'000'000), "1.100000000000");
}

TEST(TimeText, DurationsTakeTheirUnitAndDropTrailingZeros) {
  // The unit follows the size, and at most three decimals remain here: 1 234 567 ps is 1.234567
  // us, shown as 1.235 us.
  const struct {
    Picos d;
    const char* text;
  } cases[] = {{0, "0 ns"},
               {230'000, "230 ns"},
               {1'500, "1.5 ns"},
               {37 * kPsPerUs, "37 us"},
               {1'520 * kPsPerUs, "1.52 ms"},
               {1'234'567, "1.235 us"},
               {kPsPerSecond * 5 / 2, "2.5 s"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d << " ps";
}

TEST(HexText, DigitsArePaddedAndNeverCut) {
  // Without a width, eight digits are the least shown. A width is a minimum: 0xABC keeps three
  // digits when asked for two, and 0 keeps one when asked for none.
  EXPECT_EQ(hex(0x40000410), "0x40000410");
  EXPECT_EQ(hex(0x3F, 2), "0x3F");
  EXPECT_EQ(hex(0x3F, 2, HexCase::Lower), "0x3f");
  EXPECT_EQ(hex(0xABC, 2), "0xABC");
  EXPECT_EQ(hex(0, 0), "0x0");
  EXPECT_EQ(hex(0x1FFFFFFFFull, 8), "0x1FFFFFFFF");
}

TEST(TimeText, ClocksInMegahertzAreExact) {
  EXPECT_EQ(megahertz_text(hz(84'000'000)), "84 MHz");
  EXPECT_EQ(megahertz_text(hz(16'000'000) / 32), "0.5 MHz");
  // 8 000 187 200 mHz is 8 000 187.2 Hz; every digit down to the millihertz has to survive the
  // change of unit.
  EXPECT_EQ(megahertz_text(8'000'187'200), "8.0001872 MHz");
  EXPECT_EQ(megahertz_text(1), "0.000000001 MHz");
}
