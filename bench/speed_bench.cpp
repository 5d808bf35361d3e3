// Speed of the processor model: instructions per wall second while executing, device seconds
// per wall second while idle (fast-forward), and a mix of both. Prints one line per scenario.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/stm32f407/map.hpp"
#include "sim/bus/bus.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/devices/signal.hpp"

namespace {

using namespace gcsim;

// A timer that raises IRQ 0 every `period` and drops it when software writes its register.
struct BenchBoard {
  explicit BenchBoard(std::uint32_t mode, Picos period, bool fast_forward = true)
      : image(ElfImage::load(std::string(GCSIM_BENCH_PROGRAMS) + "/speed.elf", stm32f407::cpu_memory_map().loadable())),
        tick(sched, "bench timer",
             [this](Picos t) {
               cpu->irq_sink().set_irq_level(0, true, t);
               tick.arm(t + this->period);
             }),
        period(period) {
    reg.define({.name = "ACK",
                .writable = 0xFFFFFFFFu,
                .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos t) {
                  cpu->irq_sink().set_irq_level(0, false, t);
                }});
    bus.map(0x40000000u, 0x400, reg);
    cpu = std::make_unique<Cpu>(bus, sched, hclk, diag, stm32f407::cpu_memory_map(), CpuOptions{fast_forward, false});
    cpu->load(image);
    cpu->write_memory(*image.symbol("flag") + 4, &mode, 4);
    cpu->nvic().set_irq_enabled(0, true);
    if (period != kNever) tick.arm(period);
  }
  Scheduler sched;
  ClockSignal hclk{"HCLK", hz(168'000'000)};
  Diagnostics diag;
  Bus bus;
  RegisterBank reg{"BENCH"};
  ElfImage image;
  Event tick;
  Picos period;
  std::unique_ptr<Cpu> cpu;
};

struct Result {
  double wall, device;
  std::uint64_t instructions;  // executed, not those of passes advanced without executing them
  Picos skipped;
  std::uint64_t skipped_instructions;
};

Result run(BenchBoard& b, Picos device) {
  auto t0 = std::chrono::steady_clock::now();
  b.cpu->run_for(device);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const CpuStats& s = b.cpu->stats();
  return {wall, to_seconds(b.cpu->now()), s.instructions - s.skipped_instructions, s.fast_forwarded + s.closed_form,
          s.skipped_instructions};
}

// The busy loop is a counting loop: executed with fast-forward off, then in closed form.
void executing(double seconds) {
  BenchBoard b(0, kNever, false);
  Result r = run(b, from_seconds(seconds));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.1f M instructions/s\n", "executing (busy loop, 168 MHz)",
              r.device, r.wall, r.instructions / r.wall / 1e6);
  BenchBoard c(0, kNever);
  r = run(c, from_seconds(seconds * 100));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.0f device s per wall s, %.0f M executed, %.0f M advanced\n",
              "busy loop in closed form", r.device, r.wall, r.device / r.wall, r.instructions / 1e6,
              r.skipped_instructions / 1e6);
}

void branchy(double seconds) {
  BenchBoard b(3, kNever);
  Result r = run(b, from_seconds(seconds / 10));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.1f M instructions/s\n", "executing (calls, 2-4 insn blocks)",
              r.device, r.wall, r.instructions / r.wall / 1e6);
}

// The same code as the flash of a 168 MHz part runs it: 5 wait states, prefetch and both caches on.
void branchy_cached(double seconds) {
  BenchBoard b(3, kNever);
  b.cpu->set_flash_config(5, true, true, true);
  Result r = run(b, from_seconds(seconds / 10));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.1f M instructions/s\n", "executing (calls, 5 ws, caches on)",
              r.device, r.wall, r.instructions / r.wall / 1e6);
}

// Compute code in the manner of CoreMark's kernels (speed.S mode 4): cycles per iteration under
// each timing with the flash at 5 wait states and the accelerator on, against 0 wait states and
// against 5 wait states with the accelerator off, and the executing speed.
void compute(double seconds) {
  struct Config {
    const char* name;
    Timing timing;
    unsigned latency;
    bool accelerator;
  };
  const Config configs[] = {{"0 ws typical", Timing::Typical, 0, false},
                            {"5 ws, accelerator on, typical", Timing::Typical, 5, true},
                            {"5 ws, accelerator on, fastest", Timing::Fastest, 5, true},
                            {"5 ws, accelerator on, slowest", Timing::Slowest, 5, true},
                            {"5 ws, accelerator off, typical", Timing::Typical, 5, false}};
  for (const Config& c : configs) {
    BenchBoard b(4, kNever);
    b.cpu->set_timing(c.timing);
    b.cpu->set_flash_config(c.latency, c.accelerator, c.accelerator, c.accelerator);
    Result r = run(b, from_seconds(seconds / 10));
    const std::uint32_t rounds = b.cpu->read_word(*b.image.symbol("flag") + 8);
    std::printf("%-34s %s: %7.1f cycles per iteration, %8.1f M instructions/s\n", "compute (CoreMark-style kernels)",
                c.name, rounds ? static_cast<double>(b.cpu->stats().cycles) / rounds : 0.0,
                r.instructions / r.wall / 1e6);
  }
}

void idle(double seconds) {
  BenchBoard b(1, 100 * kPsPerMs);
  Result r = run(b, from_seconds(seconds * 100));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.0f device s per wall s (%.1f%% skipped)\n",
              "idle (RAM poll, event every 100 ms)", r.device, r.wall, r.device / r.wall,
              100.0 * to_seconds(r.skipped) / r.device);
}

void idle_without_jump(double seconds) {
  BenchBoard b(1, 100 * kPsPerMs, false);
  Result r = run(b, from_seconds(seconds / 4));
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.2f device s per wall s, %8.1f M instructions/s\n",
              "idle, fast-forward off", r.device, r.wall, r.device / r.wall, r.instructions / r.wall / 1e6);
}

void mixed(double seconds) {
  BenchBoard b(2, 50 * kPsPerMs);
  Result r = run(b, from_seconds(seconds * 10));
  double idle_device = to_seconds(r.skipped);
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.1f M executed instructions/s, %.0f M advanced, %.0f%% of "
              "device time skipped\n",
              "mixed (2M-instruction bursts, 20/s)", r.device, r.wall, r.instructions / r.wall / 1e6,
              r.skipped_instructions / 1e6, 100.0 * idle_device / r.device);
}

// A fast jittered input as TIM2's synchroniser counts it over one gate: every sample walked.
void jittered_gate() {
  const SignalGenerator g = parse_signal("square:45M,jitter=50ps,seed=1");
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t n = g.sampled_rising_edges(kPsPerSecond, 2 * kPsPerSecond, ClockDomain(hz(84'000'000)));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-34s %8.3f s device in %7.3f s wall: %8.1f M samples/s, %llu counts\n", "jittered 45 MHz input, one gate",
              1.0, wall, 84.0 / wall, static_cast<unsigned long long>(n));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "sim_speed_bench: bad duration '%s' (want device seconds > 0)\n", argv[1]);
    return 2;
  }
  // Scenarios: add firmware figures here (GCSIM_FIRMWARE_ELF names the built image). A second
  // argument runs one scenario alone (for timing it from outside): `busy` the busy loop, `calls`
  // the branch-heavy code, `compute` the compute kernels, `jitter` the jittered gate.
  if (argc > 2) {
    const std::string only = argv[2];
    if (only == "busy")
      executing(seconds);
    else if (only == "calls")
      branchy(seconds), branchy_cached(seconds);
    else if (only == "compute")
      compute(seconds);
    else if (only == "jitter")
      jittered_gate();
    else {
      std::fprintf(stderr, "sim_speed_bench: unknown scenario '%s' (busy, calls, compute, jitter)\n", argv[2]);
      return 2;
    }
    return 0;
  }
  executing(seconds);
  branchy(seconds);
  branchy_cached(seconds);
  compute(seconds);
  idle(seconds);
  idle_without_jump(seconds);
  mixed(seconds);
  jittered_gate();
  return 0;
}
