// The processor's clock against the display's rules: the firmware's delay pass and the E pulse of
// one nibble, counted by hand from the instruction timing and the flash interface (5 wait states,
// prefetch and caches off, as the firmware leaves FLASH_ACR), under each timing; images with a
// wait shortened below what the HD44780 needs are reported, and the real image is clean under every
// timing and in the worst case (fastest processor, slowest display clock).
#include <set>
#include <string>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

constexpr Picos kCycle168 = 5'952;   // ps per cycle at 168 MHz, rounded down
constexpr std::uint32_t kLine = 16;  // bytes in a flash line

std::string violations(const Board& b) {
  std::string s;
  for (const Diagnostic& d : b.diag.items())
    if (d.severity == Severity::Violation)
      s += "  " + design::seconds_text(d.time) + " " + d.code + ": " + d.message + "\n";
  return s.empty() ? "  none\n" : s;
}

std::unique_ptr<TestBoard> board_for(const std::string& elf, Timing timing,
                                     Hd44780Timing::Clock lcd = Hd44780Timing::Clock::Typical) {
  BoardConfig cfg;
  cfg.cpu.timing = timing;
  cfg.lcd_clock = lcd;
  cfg.signal = square(1000);
  auto b = std::make_unique<TestBoard>(cfg);
  b->record_accesses();
  b->load(elf);
  return b;
}

// delay() as the compiler lays it out: sub sp; str r0, [sp, #4]; then the pass: ldr r3, [sp, #4];
// subs r2, r3, #1; cmp r3, #0; str r2, [sp, #4]; bgt back to the ldr.
constexpr std::uint16_t kDelayCode[] = {0xB082, 0x9001, 0x9B01, 0x1E5A, 0x2B00, 0x9201, 0xDCFA, 0xB002, 0x4770};

struct PassCase {
  Timing timing;
  std::uint64_t split, whole;  // cycles of a pass when it straddles two flash lines, and when not
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << timing_name(c.timing); }

class DelayPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(DelayPass, TakesTheHandCountedCycles) {
  auto b = board_for(GATECOUNT_ELF, GetParam().timing);
  const std::uint32_t delay = b->symbol("delay");
  for (std::uint32_t i = 0; i < std::size(kDelayCode); ++i) {
    std::uint16_t hw = 0;
    b->cpu.read_memory(delay + 2 * i, &hw, 2);
    ASSERT_EQ(hw, kDelayCode[i]) << "delay() is not laid out as counted, at +" << 2 * i;
  }
  const std::uint32_t pass = delay + 4, branch = delay + 12;
  const bool split = pass / kLine != branch / kLine;
  std::vector<std::uint64_t> at;
  b->cpu.on_pc(pass, [&] {
    at.push_back(b->cpu.cycles());
    if (at.size() == 50) b->cpu.stop();
  });
  b->run_until(kBootDone);
  ASSERT_EQ(at.size(), 50u);
  const std::uint64_t want = split ? GetParam().split : GetParam().whole;
  // From the second pass on (the first follows the str before the loop and pipelines its ldr).
  for (std::size_t i = 2; i < at.size(); ++i)
    ASSERT_EQ(at[i] - at[i - 1], want) << "pass " << i << ", loop " << (split ? "across two lines" : "in one line");
}

// A pass is ldr 2 + subs 1 + cmp 1 + str 1 + bgt 1 + P, and its flash lines: the taken branch goes
// back to the ldr's line and the fetch enters the bgt's line again when they differ.
INSTANTIATE_TEST_SUITE_P(
    Timings, DelayPass,
    ::testing::Values(PassCase{Timing::Typical, 7 + 5 + 5, 7},       // P 1; both lines entered at 5 wait states
                      PassCase{Timing::Fastest, 7, 7},               // P 1, no stall: the design's 7 cycles
                      PassCase{Timing::Slowest, 9 + 5 + 5, 9 + 5}),  // P 3; every line entry a fresh read
    [](const auto& i) { return std::string(timing_name(i.param.timing)); });

// The E pulse of the first nibble: from the write that raises E to the one that lowers it.
Picos first_e_pulse(const Board& b) {
  const std::uint32_t odr = kGpioD.address(GpioPort::ODR);
  Picos high = kNever;
  for (const BusAccess& a : b.accesses()) {
    if (!a.write || a.address != odr) continue;
    bool e = (a.value & (1u << 6)) != 0;
    if (e && high == kNever) high = a.time;
    if (!e && high != kNever) return a.time - high;
  }
  return kNever;
}

struct PulseCase {
  Timing timing;
  std::uint64_t cycles;
};

void PrintTo(const PulseCase& c, std::ostream* os) { *os << timing_name(c.timing); }

class NibblePulse : public ::testing::TestWithParam<PulseCase> {};

TEST_P(NibblePulse, LastsTheHandCountedCycles) {
  auto b = board_for(GATECOUNT_ELF, GetParam().timing);
  // The count below is for this layout: delay's pass across lines 0x330 and 0x340, LCD_nib's E-up
  // write in line 0x360, its E-down write in line 0x370.
  ASSERT_EQ(b->symbol("delay"), 0x08000336u) << "the firmware moved: count the pulse again";
  ASSERT_EQ(b->symbol("LCD_nib"), 0x08000348u) << "the firmware moved: count the pulse again";
  b->run_until(kBootDone);
  const Picos pulse = first_e_pulse(*b);
  ASSERT_NE(pulse, kNever);
  EXPECT_GE(pulse, static_cast<Picos>(GetParam().cycles) * kCycle168);
  EXPECT_LT(pulse, static_cast<Picos>(GetParam().cycles + 1) * kCycle168)
      << Seconds{pulse} << " for " << GetParam().cycles << " cycles at 168 MHz";
}

// E high: str 1 (E up), movs 1, bl 1+P; delay(30): 31 passes; add sp 1, bx lr 1+P; back in LCD_nib
// ldr 2 and bic 1 (the bic in the next line, 0x370) before the str that lowers E.
//   typical  4 + (5 entry + 14 block + 1 taken) + 30 x 16 + 29 taken + (0 + 4) + (5 + 2 + 5 + 1) = 550
//            (the delay block: sub 1, str 2 (its address is the sp just written), ldr 2 (nothing
//            pipelines after a store), subs 1, cmp 1, 5 for the next line, str 1, bgt 1)
//   fastest  4 + (8 + 1) + 30 x 6 + 29 + 3 + 3 = 228
//   slowest  6 + (5 + 14 + 3) + 30 x 16 + 29 x 3 + (5 + 5) + (5 + 2 + 1 + 5 + 1) = 619 (the ldr of
//            GPIOD_ODR one more: the bus matrix's arbitration, AHB1 under slowest)
INSTANTIATE_TEST_SUITE_P(Timings, NibblePulse,
                         ::testing::Values(PulseCase{Timing::Typical, 550}, PulseCase{Timing::Fastest, 228},
                                           PulseCase{Timing::Slowest, 619}),
                         [](const auto& i) { return std::string(timing_name(i.param.timing)); });

struct ShortWait {
  const char* name;
  const char* elf;
  const char* code;  // the HD44780 diagnostic it must raise
};

void PrintTo(const ShortWait& c, std::ostream* os) { *os << c.name; }

class ShortenedWait : public ::testing::TestWithParam<std::tuple<ShortWait, Timing>> {};

TEST_P(ShortenedWait, IsReported) {
  const auto& [wait, timing] = GetParam();
  auto b = board_for(wait.elf, timing);
  b->run_until(kBootDone);
  std::set<std::string> codes;
  for (const Diagnostic& d : b->diag.items())
    if (d.severity == Severity::Violation) codes.insert(d.code);
  EXPECT_EQ(codes.count(wait.code), 1u) << wait.name << " under " << timing_name(timing) << ":\n" << violations(*b);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ShortenedWait,
    ::testing::Combine(
        ::testing::Values(
            ShortWait{"nibble_wait_256", GATECOUNT_BUILD_DIR "/firmware-short-nibble-256/gatecount.elf", "busy"},
            ShortWait{"e_high_0", GATECOUNT_BUILD_DIR "/firmware-short-e-0/gatecount.elf", "e-pulse"},
            ShortWait{"clear_wait_8192", GATECOUNT_BUILD_DIR "/firmware-short-clear-8192/gatecount.elf", "busy"}),
        ::testing::Values(Timing::Typical, Timing::Fastest)),
    [](const auto& i) { return std::string(std::get<0>(i.param).name) + "_" + timing_name(std::get<1>(i.param)); });

struct Corner {
  const char* name;
  Timing timing;
  Hd44780Timing::Clock lcd;
  const char* summary;  // the summary's line naming them
};

void PrintTo(const Corner& c, std::ostream* os) { *os << c.name; }

class RealImage : public ::testing::TestWithParam<Corner> {};

TEST_P(RealImage, IsCleanAndTheSummaryNamesTheTimings) {
  auto b = board_for(GATECOUNT_ELF, GetParam().timing, GetParam().lcd);
  b->run_until(kBootDone);
  const Picos start = timers_start(*b);
  ASSERT_NE(start, kNever);
  b->run_until(start + kFirstGateEnd + kShown);
  EXPECT_EQ(b->diag.count(Severity::Violation), 0u) << violations(*b);
  EXPECT_EQ(b->shown_value(), 1000) << screen(*b);
  const std::string summary = b->summary(0);
  EXPECT_NE(summary.find(GetParam().summary), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(Corners, RealImage,
                         ::testing::Values(Corner{"typical", Timing::Typical, Hd44780Timing::Clock::Typical,
                                                  "timing            processor typical, display clock typical"},
                                           Corner{"fastest", Timing::Fastest, Hd44780Timing::Clock::Typical,
                                                  "processor fastest, display clock typical"},
                                           Corner{"slowest", Timing::Slowest, Hd44780Timing::Clock::Typical,
                                                  "processor slowest, display clock typical"},
                                           Corner{"worst_case", Timing::Fastest, Hd44780Timing::Clock::Slowest,
                                                  "processor fastest, display clock slowest"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gcsim::test
