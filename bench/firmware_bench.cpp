// Figures of the real image on the virtual board:
//   * the gate-end handler: instructions from its first instruction to its return, and cycles
//     under the board's cycle model (with and without exception entry and return);
//   * one update of the value field on the display bus;
//   * the delay pass, one nibble on the bus, one display update and the gate-end handler, in cycles
//     and time under each timing (typical, fastest, slowest);
//   * simulated device seconds per wall second over a 60 s run;
//   * the same for an interrupt storm: the image with the gate-end handler's TIM3_SR write
//     replaced by a NOP, so that TIM3's interrupt is taken again at every return.
#include <capstone/capstone.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board/board.hpp"

using namespace gcsim;

namespace {

constexpr unsigned kTim3Exception = 16 + 29;

std::unique_ptr<Board> boot(const std::string& elf, BoardConfig cfg = {}) {
  auto b = std::make_unique<Board>(cfg);
  b->load(elf);
  return b;
}

void handler_figures(const std::string& elf) {
  auto b = boot(elf);
  const ElfSymbol* h = b->image().symbol_at(b->symbol("TIM3_IRQHandler"));
  if (h == nullptr) {
    std::puts("  gate-end handler: no symbol TIM3_IRQHandler");
    return;
  }
  // Count every instruction executed inside the handler's code during one run of it.
  bool inside = false;
  std::uint64_t executed = 0, entry_cycles = 0, first_cycles = 0, return_cycles = 0;
  int runs = 0;
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (e.exception != kTim3Exception || runs > 0) return;
    if (e.entry) {
      inside = true;
      entry_cycles = b->cpu.cycles();
    } else {
      inside = false;
      return_cycles = b->cpu.cycles();
      ++runs;
    }
  });
  bool first_seen = false;
  std::vector<std::uint8_t> code(h->size);
  b->cpu.read_memory(h->address, code.data(), code.size());
  std::vector<std::uint32_t> addrs;
  csh cs;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) == CS_ERR_OK) {
    cs_insn* insn = nullptr;
    std::size_t n = cs_disasm(cs, code.data(), code.size(), h->address, 0, &insn);
    for (std::size_t i = 0; i < n; ++i) addrs.push_back(static_cast<std::uint32_t>(insn[i].address));
    cs_free(insn, n);
    cs_close(&cs);
  }
  for (std::uint32_t a : addrs) {
    b->cpu.on_pc(a, [&, a] {
      if (!inside) return;
      if (!first_seen && a == h->address) {
        first_seen = true;
        first_cycles = b->cpu.cycles();
      }
      ++executed;
    });
  }
  b->run_until(3 * kPsPerSecond);
  if (runs == 0) {
    std::puts("  gate-end handler: never ran");
    return;
  }
  std::printf("  gate-end handler        %llu instructions from its first instruction to its return (goal <= 24)\n",
              static_cast<unsigned long long>(executed));
  // The exception events come at the start of the entry and of the return, each 12 cycles.
  std::printf(
      "                          %llu cycles from its first instruction to its return (5 flash wait states),\n"
      "                          %llu cycles from the interrupt to the interrupted code (entry 12, return 10)\n",
      static_cast<unsigned long long>(return_cycles - first_cycles),
      static_cast<unsigned long long>(return_cycles - entry_cycles + 12));
}

void display_update_figures(const std::string& elf) {
  auto b = boot(elf);
  b->run_until(200 * kPsPerMs);
  b->record_accesses();
  b->run_until(2'500 * kPsPerMs);  // past the first gate end
  // The update is the burst of port D output writes after the gate end.
  Picos first = kNever, last = 0;
  for (const BusAccess& a : b->accesses()) {
    if (!a.write || a.address != stm32f407::kGpioD.address(GpioPort::ODR)) continue;
    if (first == kNever) first = a.time;
    last = a.time;
  }
  std::size_t n = b->lcd.transfers().size();
  if (first == kNever || n < 8) {
    std::puts("  display update: none seen");
    return;
  }
  const LcdTransfer& addr = b->lcd.transfers()[n - 8];
  const LcdTransfer& end = b->lcd.transfers()[n - 1];
  std::printf(
      "  display update          %.3f ms on the bus (first to last port D write), %.3f ms from the\n"
      "                          address instruction 0x%02X to the last character (8 transfers)\n",
      to_seconds(last - first) * 1e3, to_seconds(end.time - addr.time) * 1e3, addr.value);
}

struct TimingFigures {
  std::uint64_t pass = 0, handler = 0, interrupt = 0;  // cycles
  Picos nibble = 0, update = 0;
};

// One board per timing: a delay pass (from the second pass on), the first nibble on the bus (data
// set up to E falling), the display update after the first gate end (first to last port D write)
// and the gate-end handler (first instruction to its return; interrupt to interrupted code).
TimingFigures timing_figures(const std::string& elf, Timing timing) {
  BoardConfig cfg;
  cfg.cpu.timing = timing;
  auto b = boot(elf, cfg);
  TimingFigures f;
  const std::uint32_t pass = b->symbol("delay") + 4, handler = b->symbol("TIM3_IRQHandler");
  std::vector<std::uint64_t> passes;
  b->cpu.on_pc(pass, [&] {
    if (passes.size() < 3) passes.push_back(b->cpu.cycles());
  });
  std::uint64_t entry = 0, first = 0, ret = 0;
  bool done = false;
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (e.exception != kTim3Exception || done) return;
    if (e.entry)
      entry = b->cpu.cycles();
    else
      ret = b->cpu.cycles(), done = true;
  });
  b->cpu.on_pc(handler, [&] {
    if (!done && first == 0) first = b->cpu.cycles();
  });
  b->record_accesses();
  b->run_until(2'500 * kPsPerMs);
  if (passes.size() == 3) f.pass = passes[2] - passes[1];
  // The return event comes where the return starts: add its cost.
  if (done) f.handler = ret - first, f.interrupt = ret - entry + (timing == Timing::Slowest ? 12 : 10);
  // The nibble: from the write that sets its data lines (the one before E rises) to E falling.
  const std::uint32_t odr = 0x40020C14;
  Picos data = kNever, last_write = 0;
  bool e_high = false;
  for (const BusAccess& a : b->accesses()) {
    if (!a.write || a.address != odr) continue;
    bool e = (a.value & (1u << 6)) != 0;
    if (e && !e_high && f.nibble == 0)
      e_high = true;
    else if (!e && e_high && f.nibble == 0)
      f.nibble = a.time - data;
    if (!e_high) data = a.time;
    last_write = a.time;
  }
  // The update: port D writes after the first gate end, which is the last burst of the run.
  Picos burst_first = kNever, prev = 0;
  for (const BusAccess& a : b->accesses()) {
    if (!a.write || a.address != odr || a.time < 2'000 * kPsPerMs) continue;
    if (burst_first == kNever || a.time - prev > 50 * kPsPerMs) burst_first = a.time;
    prev = a.time;
  }
  if (burst_first != kNever) f.update = last_write - burst_first;
  return f;
}

void timing_table(const std::string& elf) {
  const Timing timings[] = {Timing::Typical, Timing::Fastest, Timing::Slowest};
  TimingFigures f[3];
  for (int i = 0; i < 3; ++i) f[i] = timing_figures(elf, timings[i]);
  const double ns_per_cycle = 1e9 / 168e6;
  std::printf("  at 168 MHz, 5 wait states     %-22s %-22s %-22s\n", "typical", "fastest", "slowest");
  std::printf("  delay pass                   ");
  for (const TimingFigures& x : f)
    std::printf(" %4llu cycles %6.1f ns   ", static_cast<unsigned long long>(x.pass), x.pass * ns_per_cycle);
  std::printf("\n  one nibble (data to E low)   ");
  for (const TimingFigures& x : f)
    std::printf(" %4.0f cycles %6.2f us   ", to_seconds(x.nibble) * 168e6, to_seconds(x.nibble) * 1e6);
  std::printf("\n  display update (port D)      ");
  for (const TimingFigures& x : f) std::printf("             %6.3f ms   ", to_seconds(x.update) * 1e3);
  std::printf("\n  gate-end handler             ");
  for (const TimingFigures& x : f)
    std::printf(" %4llu cycles %6.3f us   ", static_cast<unsigned long long>(x.handler),
                x.handler * ns_per_cycle / 1e3);
  std::printf("\n  interrupt to interrupted code");
  for (const TimingFigures& x : f)
    std::printf(" %4llu cycles %6.3f us   ", static_cast<unsigned long long>(x.interrupt),
                x.interrupt * ns_per_cycle / 1e3);
  std::printf("\n");
}

void run_figures(const std::string& elf, double seconds, bool fast_forward) {
  BoardConfig cfg;
  cfg.cpu.fast_forward = fast_forward;
  auto b = boot(elf, cfg);
  auto t0 = std::chrono::steady_clock::now();
  b->run_until(from_seconds(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  %.0f s run%s %8.3f s of wall time, %.0f device s per wall s (goal for 60 s: < 1 s wall)\n", seconds,
              fast_forward ? ",          " : ", no ff,   ", wall, seconds / wall);
}

// Long runs, with the loops whose passes are known advanced without executing them and without:
// device seconds per wall second, the paired ratio, and the instructions executed and advanced.
void closed_form_figures(const std::string& elf) {
  struct Run {
    double wall;
    CpuStats stats;
  };
  auto run = [&](MilliHz f, double seconds, bool fast_forward) {
    BoardConfig cfg;
    cfg.cpu.fast_forward = fast_forward;
    cfg.signal = SignalGenerator{Waveform::square(f)};
    auto b = boot(elf, cfg);
    auto t0 = std::chrono::steady_clock::now();
    b->run_until(from_seconds(seconds));
    return Run{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), b->cpu.stats()};
  };
  for (MilliHz f : {hz(1000), hz(12'000'000)}) {
    // Without fast-forward the board runs about as fast as the device: 6 s of it, per device second.
    const Run on = run(f, 600.0, true), off = run(f, 6.0, false);
    std::printf("  600 s at %-8s %7.3f s of wall time, %6.0fx real time (goal >= 10000x), %.4f of the wall time per\n"
                "                          device second with --no-fast-forward; %.1f M instructions executed, %.0f M advanced, %.3f s in "
                "closed form\n",
                f == hz(1000) ? "1 kHz:" : "12 MHz:", on.wall, 600.0 / on.wall, (on.wall / 600.0) / (off.wall / 6.0),
                (on.stats.instructions - on.stats.skipped_instructions) / 1e6, on.stats.skipped_instructions / 1e6,
                to_seconds(on.stats.closed_form));
  }
  const Run make_run = run(hz(1000), 6.0, true), day = run(hz(1000), 86400.0, true);
  std::printf("  6 s run (make run):      %7.3f s of wall time (goal < 0.05 s)\n", make_run.wall);
  std::printf("  24 h run:                %7.3f s of wall time (goal < 10 s)\n", day.wall);
}

// The image with the gate-end handler's write of TIM3_SR (the flag clear) turned into a NOP: the
// handler then runs back to back, tail-chained, and thread mode never runs again.
void storm_figures(const std::string& elf, double seconds) {
  auto b = boot(elf);
  const ElfSymbol* h = b->image().symbol_at(b->symbol("TIM3_IRQHandler"));
  std::vector<std::uint8_t> code(h ? h->size : 0);
  if (h == nullptr || !b->cpu.read_memory(h->address, code.data(), code.size())) {
    std::puts("  interrupt storm: no symbol TIM3_IRQHandler");
    return;
  }
  // The handler loads TIM3's base from its literal pool; the clear is the store at SR (+0x10)
  // through the register that holds it.
  const std::uint32_t tim3 = stm32f407::kTim3.base, sr = 0x10;
  std::uint32_t clear = 0, size = 0;
  csh cs;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) == CS_ERR_OK) {
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = nullptr;
    std::size_t n = cs_disasm(cs, code.data(), code.size(), h->address, 0, &insn);
    unsigned base_reg = ARM_REG_INVALID;
    for (std::size_t i = 0; i < n && clear == 0; ++i) {
      const cs_arm& a = insn[i].detail->arm;
      if (insn[i].id == ARM_INS_LDR && a.op_count == 2 && a.operands[1].type == ARM_OP_MEM &&
          a.operands[1].mem.base == ARM_REG_PC) {
        std::uint32_t lit = ((static_cast<std::uint32_t>(insn[i].address) + 4) & ~3u) + a.operands[1].mem.disp;
        if (b->cpu.read_word(lit) == tim3) base_reg = a.operands[0].reg;
      } else if (insn[i].id == ARM_INS_STR && a.op_count == 2 && a.operands[1].type == ARM_OP_MEM &&
                 a.operands[1].mem.base == base_reg && a.operands[1].mem.disp == static_cast<int>(sr)) {
        clear = static_cast<std::uint32_t>(insn[i].address);
        size = insn[i].size;
      }
    }
    cs_free(insn, n);
    cs_close(&cs);
  }
  const std::uint8_t nops[4] = {0x00, 0xBF, 0x00, 0xBF};  // Thumb NOP, twice for a 32-bit store
  if (clear == 0 || !b->cpu.write_memory(clear, nops, size)) {
    std::puts("  interrupt storm: the handler's TIM3_SR write was not found");
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  b->run_until(from_seconds(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto& st = b->cpu.storm();
  std::printf(
      "  %.0f s storm run,         %8.3f s of wall time, %.2f device s per wall s (goal >= 0.25),\n"
      "                          %llu handler entries, %.0f ns of wall time each\n",
      seconds, wall, seconds / wall, static_cast<unsigned long long>(st ? st->entries : 0),
      st && st->entries ? wall * 1e9 / static_cast<double>(st->entries) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // "storm [seconds]" after the image: the interrupt storm figure only (for profiling it).
  const bool storm_only = argc >= 3 && std::string(argv[2]) == "storm";
  if (argc < 2 || (argc > 2 && !storm_only) || argc > 4) {
    std::fprintf(stderr, "usage: %s gatecount.elf [storm [seconds]]\n", argv[0]);
    return 2;
  }
  try {
    if (storm_only) {
      storm_figures(argv[1], argc == 4 ? std::atof(argv[3]) : 7.0);
      return 0;
    }
    std::printf("gatecount image on the virtual board (%s)\n", argv[1]);
    handler_figures(argv[1]);
    display_update_figures(argv[1]);
    timing_table(argv[1]);
    run_figures(argv[1], 60.0, true);
    run_figures(argv[1], 3.0, false);
    closed_form_figures(argv[1]);
    storm_figures(argv[1], 7.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "firmware_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
