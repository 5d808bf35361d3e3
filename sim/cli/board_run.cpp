// A plain run: parse -> check outputs -> build -> open outputs -> run -> report.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "sim/cli/output_check.hpp"
#include "sim/cli/run.hpp"
#include "sim/cli/run_recorder.hpp"
#include "sim/cli/runner.hpp"
#include "sim/core/edge_sampling.hpp"
#include "sim/trace/lcd_picture.hpp"

namespace gcsim {

namespace {

// A picture of the display to take at a device time (kNever: at the end of the run). It is drawn
// and written when its time comes, and waits under its temporary name, with no descriptor or
// buffer held, for the end of the run.
struct Screenshot {
  Picos at = kNever;
  std::string path;
  std::unique_ptr<OutputFile> file;  // once taken
};

// The files a run writes besides those the board writes itself (the waveform and the trace).
struct Outputs {
  std::unique_ptr<OutputFile> json, plot;
  std::vector<Screenshot> shots;  // in the order of their times, the one at the end last
  std::size_t next_shot = 0;
  std::unique_ptr<RunRecorder> recorder;
  std::vector<std::string> lost;
};

// Every output but the screenshots is opened before the run, so a path that cannot be written
// costs no run time. Throws OutputError.
void open_outputs(const SimOptions& opt, Board& board, Outputs& out) {
  if (opt.vcd) board.attach_vcd(*opt.vcd, opt.vcd_timescale, opt.vcd_bus);
  if (opt.trace) board.attach_trace(*opt.trace);
  if (opt.json && *opt.json != "-") out.json = std::make_unique<OutputFile>(*opt.json, "timeline");
  if (opt.plot) out.plot = std::make_unique<OutputFile>(*opt.plot, "plot");
  if (opt.screenshot) {
    for (Picos t : opt.screenshot_at) out.shots.push_back({t, screenshot_path(*opt.screenshot, t), nullptr});
    std::stable_sort(out.shots.begin(), out.shots.end(),
                     [](const Screenshot& a, const Screenshot& b) { return a.at < b.at; });
    out.shots.push_back({kNever, *opt.screenshot, nullptr});
  }
  if (opt.plot) out.recorder = std::make_unique<RunRecorder>(board);
}

// Draws the display as it stands now into the screenshot's file.
void take(Screenshot& s, const Board& b, LcdColour colour, std::vector<std::string>& lost) {
  try {
    s.file = std::make_unique<OutputFile>(s.path, "screenshot");
  } catch (const OutputError& e) {
    lost.push_back(e.what());
    return;
  }
  s.file->stream() << lcd_picture(picture_format(s.path), lcd_dots(capture_lcd(b.lcd, b.now())), colour);
  if (!s.file->finish()) lost.push_back(s.file->error());
}

// A screenshot at T shows the display at the first instruction boundary at or after T.
void take_due(const SimOptions& opt, const Board& b, Outputs& out) {
  for (; out.next_shot < out.shots.size() && out.shots[out.next_shot].at <= b.now(); ++out.next_shot)
    take(out.shots[out.next_shot], b, opt.lcd_colour, out.lost);
}

// "device time 12.3 s of 100 s, wall 4.1 s, about 29 s left": shown on a terminal once a run has
// taken a second, four times a second at most.
void show_progress(const SimOptions& opt, const Board& board, const Runner& runner, Console& console, double& shown) {
  const double wall = runner.wall_seconds();
  if (wall < 1.0 || wall - shown < 0.25 || board.now() == 0) return;
  shown = wall;
  const double left = wall * static_cast<double>(opt.seconds - std::min(opt.seconds, board.now())) /
                      static_cast<double>(board.now());
  char line[160];
  std::snprintf(line, sizeof line, "device time %s of %s, wall %.1f s, about %.0f s left",
                seconds_text(board.now()).c_str(), format_seconds(opt.seconds).c_str(), wall, left);
  console.progress(line);
}

// Runs to the end of the run, stopping at each screenshot's time on its way; the run ends early
// at a signal, or once the processor can make no more progress unless --keep-going.
double run(const SimOptions& opt, Board& board, Outputs& out, Console& console, volatile std::sig_atomic_t& signal,
           std::string& ended_early) {
  Runner runner(board, opt.realtime);
  // A signal is seen between slices, and one question inside a slice can take minutes (a fast
  // jittered input counted over a gate): such a question gives up on the signal and the core stops
  // at once, so the run ends where it was asked, before the processor has used the answer.
  const WalkStopWatch walks(signal, [&board] { board.cpu.stop(); });
  runner.set_interrupt([&] {
    if (signal != 0) return true;
    if (!opt.keep_going && ended_early.empty()) ended_early = processor_ended(board);
    return !ended_early.empty();
  });
  double shown = 0;
  if (!opt.quiet && ::isatty(2) == 1) {
    console.set_progress_terminal(2);
    runner.set_after_slice([&] { show_progress(opt, board, runner, console, shown); });
  }
  take_due(opt, board, out);  // those at 0 s
  for (const Screenshot& shot : out.shots) {
    if (shot.at == kNever || signal != 0 || !ended_early.empty()) break;
    runner.run_until(shot.at);
    take_due(opt, board, out);
  }
  if (signal == 0 && ended_early.empty()) runner.run_until(opt.seconds);
  take_due(opt, board, out);
  console.clear_progress();
  return runner.wall_seconds();
}

// Completes every file but the timeline, which the report writes, and puts each in its place.
// A screenshot whose time the run did not reach is lost, unless the board ended the run early
// (the status then says why), when it is only named.
void close_outputs(const SimOptions& opt, Board& board, Outputs& out, bool ended_early) {
  for (const std::string& e : board.close_outputs()) out.lost.push_back(e);
  for (Screenshot& shot : out.shots) {
    if (shot.at == kNever) take(shot, board, opt.lcd_colour, out.lost);
    if (shot.file == nullptr) {
      const std::string why = "screenshot '" + shot.path + "' not taken: the run ended at " + seconds_text(board.now());
      if (shot.at != kNever && ended_early)
        std::cerr << "gatecount-sim: " << why << "\n";
      else if (shot.at != kNever)
        out.lost.push_back(why);
    } else if (!shot.file->close()) {
      out.lost.push_back(shot.file->error());
    }
  }
  if (out.plot) {
    out.plot->stream() << run_plot_svg(out.recorder->record());
    if (!out.plot->close()) out.lost.push_back(out.plot->error());
  }
}

int refuse(int status, const std::string& message) {
  std::cerr << "gatecount-sim: " << message << "\n";
  return status;
}

}  // namespace

int run_board(const SimOptions& opt, volatile std::sig_atomic_t& signal) {
  if (auto refusal = check_outputs(opt)) return refuse(refusal->status, refusal->message);
  auto board = std::make_unique<Board>(opt.board);
  try {
    board->load(opt.firmware);
  } catch (const std::exception& e) {
    return refuse(kExitUsage, e.what());
  }
  Outputs out;
  try {
    open_outputs(opt, *board, out);
  } catch (const std::exception& e) {
    return refuse(kExitOutput, e.what());
  }
  // With the timeline on standard output, what people read goes to standard error.
  Console console(opt.json && *opt.json == "-" ? 2 : 1);
  if (!opt.quiet) {
    console << "gatecount-sim: " + opt.firmware + " on the virtual board, input " + board->signal().describe() + ", " +
                   format_seconds(opt.seconds) + " of device time" + (opt.board.crystal ? "" : ", no crystal") + "\n";
    attach_console(*board, console);
  }
  RunEnd end;
  end.wall_seconds = run(opt, *board, out, console, signal, end.ended_early);
  end.signal = signal;
  close_outputs(opt, *board, out, !end.ended_early.empty());
  end.lost = std::move(out.lost);
  return report(*board, opt, std::move(end), console, out.json.get());
}

}  // namespace gcsim
