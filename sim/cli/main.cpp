// gatecount-sim: runs a firmware image on the virtual gatecount board and shows its LCD.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/board/options.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/timeline.hpp"

using namespace gcsim;

namespace {

int fail(const std::string& message) {
  std::cerr << "gatecount-sim: " << message << "\n";
  return 2;
}

SignalGenerator input_from(const SimOptions& o) {
  if (o.signal) return parse_signal(*o.signal);
  if (o.freq) return SignalGenerator(Waveform::square(parse_frequency(*o.freq)));
  return SignalGenerator(Waveform::square(hz(1000)));
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions opt;
  BoardConfig cfg;
  try {
    opt = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (opt.help) {
      std::cout << usage_text();
      return 0;
    }
    cfg.signal = input_from(opt);
  } catch (const UsageError& e) {
    return fail(e.what());
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  }
  cfg.crystal = !opt.no_crystal;
  cfg.ppm = opt.ppm;
  cfg.cpu.fast_forward = opt.fast_forward;
  cfg.cpu.lenient = opt.lenient;

  auto board = std::make_unique<Board>(cfg);
  try {
    board->load(opt.firmware);
    if (opt.vcd) board->attach_vcd(*opt.vcd);
    if (opt.trace) board->attach_trace(*opt.trace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  if (!opt.quiet) {
    std::cout << "gatecount-sim: " << opt.firmware << " on the virtual board, input " << board->signal().describe()
              << ", " << opt.seconds << " s of device time" << (cfg.crystal ? "" : ", no crystal") << "\n";
    board->on_screen([](const LcdFrame& f) { std::cout << render_lcd_box(f.row1, f.row2, f.time) << std::flush; });
    board->diag.subscribe([](const Diagnostic& d) {
      if (d.severity == Severity::Info) return;
      std::printf("[%.6f s] %s %s: %s\n", to_seconds(d.time), to_string(d.severity), d.source.c_str(),
                  d.message.c_str());
    });
  }

  const Picos end = from_seconds(opt.seconds);
  const auto wall0 = std::chrono::steady_clock::now();
  auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); };
  if (opt.realtime) {
    // Paced in 10 ms slices of device time against the wall clock.
    const Picos slice = 10 * kPsPerMs;
    while (board->now() < end && !board->cpu.halted_in()) {
      Picos target = std::min(end, board->now() + slice);
      board->run_until(target);
      double ahead = to_seconds(board->now()) - wall();
      if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
      if (board->now() < target) break;
    }
  } else {
    board->run_until(end);
  }
  double wall_s = wall();
  board->close_outputs();

  std::cout << board->summary(wall_s);
  if (opt.json) {
    std::ofstream j(*opt.json);
    if (!j) return fail("cannot write the timeline '" + *opt.json + "'");
    write_timeline_json(j, board->timeline(wall_s));
  }
  return 0;
}
