// Checkpoints of the whole board with the real image: a board that goes back to a checkpoint and
// runs on gives exactly what a twin that never left gives: the same bus accesses at the same
// times and PCs, screens, pins, reports, registers and memory.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_board.hpp"
#include "sim/core/sha256.hpp"

namespace gcsim::test {
namespace {

// Everything a run leaves that a restore could get wrong, as one text: the first difference is
// what a failure shows.
std::vector<std::string> facts(Board& b) {
  std::vector<std::string> f;
  auto add = [&f](const std::string& what, auto value) {
    std::ostringstream o;
    o << what << " " << value;
    f.push_back(o.str());
  };
  add("instructions", b.cpu.instructions());
  add("cycles", b.cpu.cycles());
  add("now", b.now());
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) add("r" + std::to_string(r - UC_ARM_REG_R0), b.cpu.reg(r));
  for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL})
    add("reg" + std::to_string(r), b.cpu.reg(r));
  std::vector<std::uint8_t> ram(128 * 1024);
  b.cpu.read_memory(stm32f407::kSram.base, ram.data(), ram.size());
  add("sram", sha256_hex(ram.data(), ram.size()));
  for (const BusAccess& a : b.accesses()) {
    std::ostringstream o;
    o << "access " << a.time << " pc=" << std::hex << a.pc << " " << (a.write ? "W " : "R ") << a.address << "="
      << a.value << "/" << a.size;
    f.push_back(o.str());
  }
  for (const LcdFrame& s : b.screens()) add("screen " + std::to_string(s.time), s.row1 + "|" + s.row2);
  for (const PinChange& p : b.pb1()) add("pb1 " + std::to_string(p.time), p.level);
  for (const Diagnostic& d : b.diag.items()) add("diag " + std::to_string(d.time) + " " + d.code, d.message);
  add("diag kinds", b.diag.kinds().size());
  add("lcd", b.lcd.row1() + "|" + b.lcd.row2());
  return f;
}

// The first line where two runs part, for a failure message of a few lines.
std::string first_difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (std::size_t i = 0; i < want.size() || i < got.size(); ++i) {
    const std::string w = i < want.size() ? want[i] : "(nothing)", g = i < got.size() ? got[i] : "(nothing)";
    if (w != g) return "line " + std::to_string(i) + ": straight run has\n  " + w + "\nrestored run has\n  " + g;
  }
  return "";
}

struct Case {
  const char* name;
  const char* signal;
  Timing timing;
  Picos save_at, detour_to, end;
  const char* detour_signal;  // the input changed during the detour, or null
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CheckpointTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckpointTest, GoingBackAndRunningOnGivesWhatTheRunGave) {
  const Case& c = GetParam();
  BoardConfig cfg;
  cfg.signal = parse_signal(c.signal);
  cfg.cpu.timing = c.timing;
  Board straight(cfg), back(cfg);
  for (Board* b : {&straight, &back}) {
    b->record_accesses();
    b->load(GATECOUNT_ELF);
  }
  straight.run_until(c.end);

  back.run_until(c.save_at);
  auto saved = back.save();
  if (c.detour_signal) back.change_signal(back.now(), parse_signal(c.detour_signal));
  back.run_until(c.detour_to);
  back.restore(*saved);
  back.run_until(c.end);
  EXPECT_EQ(first_difference(facts(straight), facts(back)), "");
}

INSTANTIATE_TEST_SUITE_P(
    RealImage, CheckpointTest,
    ::testing::Values(
        // During the clock bring-up and the display's initialisation.
        Case{"Bringup", "square:1000", Timing::Typical, 5 * kMs, 900 * kMs, 2500 * kMs, nullptr},
        Case{"DisplayInit", "square:1000", Timing::Slowest, 60 * kMs, 1500 * kMs, 2500 * kMs, nullptr},
        // Inside a gate, back from after the first count is shown, with another input on the detour.
        Case{"MidGate", "square:12345", Timing::Typical, 700 * kMs, 3000 * kMs, 3500 * kMs, "square:21M"},
        Case{"FastInput", "square:21M", Timing::Fastest, 1500 * kMs, 2400 * kMs, 3500 * kMs, "const:0"},
        // Right at the first display update.
        Case{"DisplayUpdate", "square:1000", Timing::Typical, 2232 * kMs, 4000 * kMs, 4500 * kMs, nullptr}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Checkpoint, OneCheckpointServesAnyNumberOfReturnsInAnyOrder) {
  BoardConfig cfg;
  Board straight(cfg), back(cfg);
  for (Board* b : {&straight, &back}) {
    b->record_accesses();
    b->load(GATECOUNT_ELF);
  }
  straight.run_until(3200 * kMs);

  back.run_until(1000 * kMs);
  auto early = back.save();
  back.run_until(2300 * kMs);
  auto late = back.save();
  back.run_until(3000 * kMs);
  back.restore(*early);
  back.run_until(1500 * kMs);
  back.restore(*late);
  back.run_until(2500 * kMs);
  back.restore(*early);
  back.run_until(3200 * kMs);
  EXPECT_EQ(first_difference(facts(straight), facts(back)), "");
}

TEST(Checkpoint, ListenersHearNothingWhileMuted) {
  Board b;
  b.load(GATECOUNT_ELF);
  int screens = 0;
  b.on_screen([&](const LcdFrame&) { ++screens; });
  b.mute(true);
  b.run_until(2500 * kMs);
  EXPECT_EQ(screens, 0);
  EXPECT_FALSE(b.screens().empty());
  b.mute(false);
  b.change_signal(b.now(), parse_signal("square:2000"));  // the next count differs: a new screen
  b.run_until(3700 * kMs);
  EXPECT_GT(screens, 0);
}

TEST(Checkpoint, ABoardWritingAnOutputFileRefusesToSave) {
  Board b;
  b.load(GATECOUNT_ELF);
  b.attach_trace(::testing::TempDir() + "checkpoint-trace.txt");
  EXPECT_THROW(b.save(), std::logic_error);
}

}  // namespace
}  // namespace gcsim::test
