// gatecount-sim: runs a firmware image on the virtual gatecount board and shows its LCD.
//
// The exit status tells a script how the run went (ExitStatus in options.hpp, --help lists it).
// SIGINT and SIGTERM end the run at the next slice boundary as if its time were up: the summary
// is printed and every output file is completed, then the status is 128 + the signal. A second
// signal ends the process at once (the handler is reset after the first).
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/board/options.hpp"
#include "sim/board/run_recorder.hpp"
#include "sim/board/runner.hpp"
#include "sim/cli/gdb_mode.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/lcd_picture.hpp"
#include "sim/trace/output_file.hpp"
#include "sim/trace/timeline.hpp"

using namespace gcsim;

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int s) { g_signal = s; }

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Past RLIMIT_FSIZE a write must fail with EFBIG (and be reported), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

int fail(const std::string& message, int status = kExitUsage) {
  std::cerr << "gatecount-sim: " << message << "\n";
  return status;
}

SignalGenerator input_from(const SimOptions& o) {
  if (o.signal) return parse_signal(*o.signal);
  if (o.freq) {
    // 0 Hz is a generator with its output off: the line stays low.
    const MilliHz f = parse_frequency(*o.freq);
    return SignalGenerator(f == 0 ? Waveform::constant(false) : Waveform::square(f));
  }
  return SignalGenerator(Waveform::square(hz(1000)));
}

// A picture of the display to take at a device time (kNever: at the end of the run).
struct Screenshot {
  Picos at = kNever;
  PictureFormat format = PictureFormat::Png;
  std::unique_ptr<OutputFile> file;
  bool taken = false;
};

// Writes the display as it stands now; false (and the reason in `lost`) when the file lost data.
void take(Screenshot& s, const Board& b, LcdColour colour, std::vector<std::string>& lost) {
  s.file->stream() << lcd_picture(s.format, lcd_dots(capture_lcd(b.lcd, b.now())), colour);
  s.taken = true;
  if (!s.file->close()) lost.push_back(s.file->error());
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions opt;
  BoardConfig cfg;
  try {
    opt = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (opt.help) {
      std::cout << usage_text();
      return kExitHealthy;
    }
    cfg.signal = input_from(opt);
  } catch (const UsageError& e) {
    return fail(e.what());
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  }
  cfg.crystal = !opt.no_crystal;
  cfg.ppm = opt.ppm;
  cfg.lcd_warm = opt.lcd_warm;
  cfg.lcd_5v = opt.lcd_5v;
  cfg.cpu.fast_forward = opt.fast_forward;
  cfg.cpu.lenient = opt.lenient;
  cfg.cpu.timing = parse_timing(opt.timing).value_or(Timing::Typical);
  cfg.lcd_clock = opt.lcd_clock == "slowest"   ? Hd44780Timing::Clock::Slowest
                  : opt.lcd_clock == "fastest" ? Hd44780Timing::Clock::Fastest
                                               : Hd44780Timing::Clock::Typical;
  install_signal_handlers();
  if (opt.gdb) return run_with_gdb(opt, cfg, g_signal);

  auto board = std::make_unique<Board>(cfg);
  std::unique_ptr<OutputFile> json, plot;
  std::vector<Screenshot> shots;
  const LcdColour colour = parse_lcd_colour(opt.lcd_colour);
  std::unique_ptr<RunRecorder> recorder;
  try {
    board->load(opt.firmware);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Every output is opened before the run, so a path that cannot be written costs no run time.
  try {
    if (opt.vcd) board->attach_vcd(*opt.vcd, opt.vcd_timescale_ps);
    if (opt.trace) board->attach_trace(*opt.trace);
    if (opt.json) json = std::make_unique<OutputFile>(*opt.json, "timeline");
    if (opt.plot) plot = std::make_unique<OutputFile>(*opt.plot, "plot");
    if (opt.screenshot) {
      for (double t : opt.screenshot_at) {
        std::string path = screenshot_path(*opt.screenshot, t);
        shots.push_back({from_seconds(t), picture_format(path), std::make_unique<OutputFile>(path, "screenshot")});
      }
      std::stable_sort(shots.begin(), shots.end(),
                       [](const Screenshot& a, const Screenshot& b) { return a.at < b.at; });
      shots.push_back(
          {kNever, picture_format(*opt.screenshot), std::make_unique<OutputFile>(*opt.screenshot, "screenshot")});
    }
  } catch (const std::exception& e) {
    return fail(e.what(), kExitOutput);
  }
  if (opt.plot) recorder = std::make_unique<RunRecorder>(*board);
  std::vector<std::string> lost;
  std::size_t next_shot = 0;
  // A screenshot at T shows the display at the first instruction boundary at or after T.
  auto take_due = [&] {
    for (; next_shot < shots.size() && shots[next_shot].at <= board->now(); ++next_shot)
      take(shots[next_shot], *board, colour, lost);
  };
  take_due();  // those at 0 s

  if (!opt.quiet) {
    std::cout << "gatecount-sim: " << opt.firmware << " on the virtual board, input " << board->signal().describe()
              << ", " << opt.seconds << " s of device time" << (cfg.crystal ? "" : ", no crystal") << "\n";
    board->on_screen([](const LcdFrame& f) { std::cout << render_lcd_box(f.row1, f.row2, f.time) << std::flush; });
    board->diag.subscribe([](const Diagnostic& d) {
      if (d.severity == Severity::Info) return;
      std::printf("[%s] %s %s: %s\n", seconds_text(d.time).c_str(), to_string(d.severity), d.source.c_str(),
                  d.message.c_str());
    });
    // Printing follows the rule memory does: the first reports of a kind, then only a count.
    board->diag.on_overflow([](const Diagnostic& d, const DiagnosticKind& k) {
      std::printf("[%.6f s] %s %s: more reports like the %llu above (%s) are counted, not shown; see the summary\n",
                  to_seconds(d.time), to_string(d.severity), d.source.c_str(), static_cast<unsigned long long>(k.kept),
                  d.code.c_str());
    });
  }

  Runner runner(*board, opt.realtime);
  runner.set_interrupt([] { return g_signal != 0; });
  // The run stops at each screenshot's time on its way to the end.
  for (const Screenshot& shot : shots) {
    if (shot.at == kNever || g_signal != 0) break;
    runner.run_until(shot.at);
    take_due();
  }
  if (g_signal == 0) runner.run_until(from_seconds(opt.seconds));
  take_due();
  const int signal = g_signal;
  double wall_s = runner.wall_seconds();
  for (const std::string& e : board->close_outputs()) lost.push_back(e);
  for (Screenshot& shot : shots) {
    if (shot.at == kNever) take(shot, *board, colour, lost);
    if (!shot.taken)
      lost.push_back("screenshot '" + shot.file->path() + "' not taken: the run ended at " +
                     format_seconds(board->now()));
  }
  if (plot) {
    plot->stream() << run_plot_svg(recorder->record());
    if (!plot->close()) lost.push_back(plot->error());
  }

  const bool processor_failed =
      board->diag.count(Severity::Fault) > 0 || board->cpu.locked_up() || board->stuck_reason().has_value();
  const bool violations = opt.strict && board->diag.count(Severity::Violation) > 0;
  auto status_now = [&] {
    if (signal == SIGINT) return int{kExitSigint};
    if (signal == SIGTERM) return int{kExitSigterm};
    if (!lost.empty()) return int{kExitOutput};
    if (processor_failed) return int{kExitProcessor};
    if (violations) return int{kExitViolations};
    return int{kExitHealthy};
  };

  std::cout << board->summary(wall_s);
  if (signal != 0) {
    std::printf("  interrupted       by %s at %s of %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM",
                seconds_text(board->now()).c_str(), seconds_text(from_seconds(opt.seconds)).c_str());
  }
  std::cout << std::flush;
  if (json) {
    Timeline t = board->timeline(wall_s);
    if (signal != 0) t.set("interrupted", std::string(signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // A lost waveform or trace is known now; a lost timeline cannot report itself.
    t.set("exit_status", static_cast<std::int64_t>(status_now()));
    write_timeline_json(json->stream(), t);
    if (!json->close()) lost.push_back(json->error());
  }
  for (const std::string& e : lost) std::cerr << "gatecount-sim: " << e << "\n";
  return status_now();
}
