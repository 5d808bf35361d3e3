// The hand-off between the gate-end interrupt and the display loop: a gate end that falls between
// the loop's clearing of the flag and its read of the count must still get the newest count shown.
#include <capstone/capstone.h>

#include <vector>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

// Addresses of every instruction of a function of the image.
std::vector<std::uint32_t> instructions_of(Board& b, const std::string& name) {
  const ElfSymbol* sym = b.image().symbol_at(b.symbol(name));
  EXPECT_NE(sym, nullptr);
  if (sym == nullptr || sym->size == 0) return {};
  std::vector<std::uint8_t> code(sym->size);
  b.cpu.read_memory(sym->address, code.data(), code.size());
  csh cs;
  std::vector<std::uint32_t> out;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) != CS_ERR_OK) return out;
  cs_insn* insn = nullptr;
  std::size_t n = cs_disasm(cs, code.data(), code.size(), sym->address, 0, &insn);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(insn[i].address));
  cs_free(insn, n);
  cs_close(&cs);
  return out;
}

TEST(HandOff, GateEndBetweenClearingTheFlagAndReadingTheCountShowsTheNewestCountTwice) {
  auto b = firmware_board(square(10'000));
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  b->run_until(start + kFirstGateEnd + kShown);
  ASSERT_EQ(count_row(*b), value_row(10'000)) << screen(*b);

  // Halfway through the second window TIM2 holds half a window of edges. Hand the loop a count by
  // hand, and let the gate-end interrupt fall at the instruction right after the loop clears the flag.
  b->run_until(start + gate_open(1) + kWindow / 2);
  const std::uint32_t flag = b->symbol("Tim2Flag"), safe = b->symbol("Tim2Safe");
  bool seen_set = false, injected = false;
  std::uint32_t injected_at = 0;
  for (std::uint32_t addr : instructions_of(*b, "main")) {
    b->cpu.on_pc(addr, [&, addr] {
      if (injected) return;
      std::uint32_t f = b->cpu.read_word(flag);
      if (f != 0)
        seen_set = true;
      else if (seen_set) {
        b->cpu.pend_irq(29);
        injected = true;
        injected_at = addr;
      }
    });
  }
  std::vector<std::int32_t> stored;
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (!e.entry && e.exception == kTim3Exception) stored.push_back(static_cast<std::int32_t>(b->cpu.read_word(safe)));
  });
  std::int32_t one = 1;
  b->cpu.write_memory(flag, &one, 4);
  std::size_t before = b->lcd.transfers().size();
  b->run_until(b->now() + 30 * kMs);

  ASSERT_TRUE(injected) << "the loop never cleared the flag";
  ASSERT_EQ(stored.size(), 1u);
  const std::int32_t half_window = static_cast<std::int32_t>(10'000 * (kWindow / 2) / kSecond);
  EXPECT_NEAR(stored[0], half_window, 20) << "the interrupt took TIM2's count of half a window, " << Hertz{half_window};
  // Both updates after the interrupt write the newer count: the loop read it after clearing the
  // flag, and found the flag set again on its next pass.
  const auto& tr = b->lcd.transfers();
  ASSERT_EQ(tr.size() - before, 16u) << "two field updates of 8 transfers, interrupt at "
                                     << b->cpu.describe(injected_at);
  std::string field = field_for(stored[0]);
  for (int u = 0; u < 2; ++u) {
    std::string text;
    for (std::size_t i = before + 8 * u + 1; i < before + 8 * u + 8; ++i)
      text.push_back(static_cast<char>(tr[i].value));
    EXPECT_EQ(text, field) << "update " << u;
  }
  EXPECT_EQ(b->shown_value(), stored[0]) << screen(*b);
}

}  // namespace
}  // namespace gcsim::test

namespace gcsim::test {
namespace {

TEST(HandOff, DisplayLoopSlowerThanAGatePeriodShowsTheNewestCount) {
  Picos start = reference_start();
  // A different frequency in every gate window: k kHz in window k.
  std::vector<SignalSegment> segs{{0, Waveform::constant(false)}};
  for (int k = 1; k <= 8; ++k) segs.push_back({start + kPeriod * k, Waveform::square(hz(1000ULL * k))});
  auto b = firmware_board(SignalGenerator(segs));
  b->run_until(start + gate_end(0) - 100 * kMs);
  // From here on every instruction fetched from flash costs 3000 cycles more: one update of the
  // field now takes about two gate periods, while the handler still ends well inside 0.1 s.
  b->cpu.set_extra_fetch_cycles(3000);
  const std::uint32_t safe = b->symbol("Tim2Safe");
  std::vector<std::pair<Picos, std::int32_t>> counts;  // handler returns: time, count handed over
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (!e.entry && e.exception == kTim3Exception)
      counts.push_back({e.time, static_cast<std::int32_t>(b->cpu.read_word(safe))});
  });
  std::size_t before = b->lcd.transfers().size();
  b->run_until(start + 9 * kPeriod);

  // Every update (the field's address and seven characters) shows the newest count handed over before
  // the loop took it, which is just before the update's first transfer.
  const auto& tr = b->lcd.transfers();
  std::size_t updates = 0;
  for (std::size_t i = before; i + 8 <= tr.size(); ++i) {
    if (tr[i].rs || tr[i].value != kSetValueFieldAddress) continue;
    std::int32_t newest = -1;
    for (const auto& [t, c] : counts)
      if (t < tr[i].time) newest = c;
    ASSERT_GE(newest, 0) << "an update before any gate end";
    std::string text;
    for (std::size_t j = i + 1; j < i + 8; ++j) text.push_back(static_cast<char>(tr[j].value));
    EXPECT_EQ(text, field_for(newest)) << "update at " << Seconds{tr[i].time - start} << " after the timers start";
    ++updates;
  }
  EXPECT_GE(counts.size(), 6u);
  EXPECT_GE(updates, 2u);
  EXPECT_LT(updates + 2, counts.size()) << "the slow loop skips counts";
}

}  // namespace
}  // namespace gcsim::test
