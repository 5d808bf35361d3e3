#pragma once
// A minimal board for processor tests: the core, a scheduler, HCLK at 16 MHz (HSI) and a test
// register window "TEST" at kTestWindow (CTRL 0x0, STATUS 0x4, DATA 0x8) whose accesses are logged.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/stm32f407/map.hpp"
#include "sim/bus/bus.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/cpu/cpu.hpp"

namespace gcsim::test {

// Where the test programs (programs/*.S) find the TEST window: an APB address with no model of
// the board behind it in these tests.
constexpr std::uint32_t kTestWindow = 0x40000000u;

// The memories and system windows of the chip these tests build the core with.
inline constexpr CpuMemoryMap kChipMemory = stm32f407::cpu_memory_map();
inline constexpr auto kLoadable = kChipMemory.loadable();

inline std::string program(const std::string& name) { return std::string(GCSIM_TEST_PROGRAMS) + "/" + name + ".elf"; }

struct TestBoard {
  explicit TestBoard(const std::string& prog, CpuOptions opt = {}, std::uint32_t window = 0x400)
      : image(ElfImage::load(program(prog), kLoadable)) {
    test.define({.name = "CTRL", .offset = 0x0});
    test.define({.name = "STATUS", .offset = 0x4});
    test.define({.name = "DATA", .offset = 0x8});
    bus.map(kTestWindow, window, test);
    bus.add_observer([this](const BusAccess& a) { accesses.push_back(a); });
    cpu = std::make_unique<Cpu>(bus, sched, hclk, diag, kChipMemory, opt);
    cpu->load(image);
  }
  std::uint32_t sym(const std::string& name) const {
    auto a = image.symbol(name);
    EXPECT_TRUE(a.has_value()) << "no symbol " << name;
    return a.value_or(0);
  }
  std::uint32_t word(const std::string& name, std::uint32_t off = 0) const { return cpu->read_word(sym(name) + off); }
  void set_word(const std::string& name, std::uint32_t value, std::uint32_t off = 0) {
    cpu->write_memory(sym(name) + off, &value, 4);
  }
  std::string diagnostics() const {
    std::ostringstream o;
    for (const Diagnostic& d : diag.items())
      o << "  [" << to_string(d.severity) << " " << d.code << " @" << d.time << "ps] " << d.message << "\n";
    return o.str();
  }
  std::string trace() const {
    std::ostringstream o;
    for (const BusAccess& a : accesses)
      o << "  " << a.time << "ps pc=0x" << std::hex << a.pc << (a.write ? " W " : " R ") << bus.describe(a.address)
        << " = 0x" << a.value << std::dec << "\n";
    return o.str();
  }

  Scheduler sched;
  ClockSignal hclk{"HCLK", hz(16'000'000)};
  Diagnostics diag;
  Bus bus;
  RegisterBank test{"TEST"};
  std::vector<BusAccess> accesses;
  ElfImage image;
  std::unique_ptr<Cpu> cpu;
};

// A test peripheral that raises IRQ 7 every `period` and lowers it when software writes CTRL.
struct Ticker {
  Ticker(TestBoard& b, Picos period) : board(b), period(period), ev(b.sched, "tick", [this](Picos t) { fire(t); }) {
    ev.arm(period);
    b.test.raw(0x0) = 0;
    b.bus.add_observer([this](const BusAccess& a) {
      if (a.write && a.address == kTestWindow) board.cpu->irq_sink().set_irq_level(7, false, a.time);
    });
  }
  void fire(Picos t) {
    board.cpu->irq_sink().set_irq_level(7, true, t);
    ev.arm(t + period);
  }
  TestBoard& board;
  Picos period;
  Event ev;
};

}  // namespace gcsim::test
