// A plain run: parse -> build -> open outputs -> run -> report.
#include <algorithm>
#include <iostream>
#include <memory>

#include "sim/cli/run.hpp"
#include "sim/cli/run_recorder.hpp"
#include "sim/cli/runner.hpp"
#include "sim/trace/lcd_picture.hpp"

namespace gcsim {

namespace {

// A picture of the display to take at a device time (kNever: at the end of the run).
struct Screenshot {
  Picos at = kNever;
  PictureFormat format = PictureFormat::Png;
  std::unique_ptr<OutputFile> file;
  bool taken = false;
};

// The files a run writes besides those the board writes itself (the waveform and the trace).
struct Outputs {
  std::unique_ptr<OutputFile> json, plot;
  std::vector<Screenshot> shots;  // in the order of their times, the one at the end last
  std::size_t next_shot = 0;
  std::unique_ptr<RunRecorder> recorder;
  std::vector<std::string> lost;
};

// Every output is opened before the run, so a path that cannot be written costs no run time.
// Throws OutputError.
void open_outputs(const SimOptions& opt, Board& board, Outputs& out) {
  if (opt.vcd) board.attach_vcd(*opt.vcd, opt.vcd_timescale);
  if (opt.trace) board.attach_trace(*opt.trace);
  if (opt.json) out.json = std::make_unique<OutputFile>(*opt.json, "timeline");
  if (opt.plot) out.plot = std::make_unique<OutputFile>(*opt.plot, "plot");
  if (opt.screenshot) {
    for (Picos t : opt.screenshot_at) {
      std::string path = screenshot_path(*opt.screenshot, t);
      out.shots.push_back({t, picture_format(path), std::make_unique<OutputFile>(path, "screenshot")});
    }
    std::stable_sort(out.shots.begin(), out.shots.end(),
                     [](const Screenshot& a, const Screenshot& b) { return a.at < b.at; });
    out.shots.push_back(
        {kNever, picture_format(*opt.screenshot), std::make_unique<OutputFile>(*opt.screenshot, "screenshot")});
  }
  if (opt.plot) out.recorder = std::make_unique<RunRecorder>(board);
}

// Writes the display as it stands now.
void take(Screenshot& s, const Board& b, LcdColour colour, std::vector<std::string>& lost) {
  s.file->stream() << lcd_picture(s.format, lcd_dots(capture_lcd(b.lcd, b.now())), colour);
  s.taken = true;
  if (!s.file->close()) lost.push_back(s.file->error());
}

// A screenshot at T shows the display at the first instruction boundary at or after T.
void take_due(const SimOptions& opt, const Board& b, Outputs& out) {
  for (; out.next_shot < out.shots.size() && out.shots[out.next_shot].at <= b.now(); ++out.next_shot)
    take(out.shots[out.next_shot], b, opt.lcd_colour, out.lost);
}

// Runs to the end of the run, stopping at each screenshot's time on its way.
double run(const SimOptions& opt, Board& board, Outputs& out, volatile std::sig_atomic_t& signal) {
  Runner runner(board, opt.realtime);
  runner.set_interrupt([&signal] { return signal != 0; });
  take_due(opt, board, out);  // those at 0 s
  for (const Screenshot& shot : out.shots) {
    if (shot.at == kNever || signal != 0) break;
    runner.run_until(shot.at);
    take_due(opt, board, out);
  }
  if (signal == 0) runner.run_until(opt.seconds);
  take_due(opt, board, out);
  return runner.wall_seconds();
}

// Completes every file but the timeline, which the report writes.
void close_outputs(const SimOptions& opt, Board& board, Outputs& out) {
  for (const std::string& e : board.close_outputs()) out.lost.push_back(e);
  for (Screenshot& shot : out.shots) {
    if (shot.at == kNever) take(shot, board, opt.lcd_colour, out.lost);
    if (!shot.taken)
      out.lost.push_back("screenshot '" + shot.file->path() + "' not taken: the run ended at " +
                         format_seconds(board.now()));
  }
  if (out.plot) {
    out.plot->stream() << run_plot_svg(out.recorder->record());
    if (!out.plot->close()) out.lost.push_back(out.plot->error());
  }
}

}  // namespace

int run_board(const SimOptions& opt, volatile std::sig_atomic_t& signal) {
  auto board = std::make_unique<Board>(opt.board);
  try {
    board->load(opt.firmware);
  } catch (const std::exception& e) {
    std::cerr << "gatecount-sim: " << e.what() << "\n";
    return kExitUsage;
  }
  Outputs out;
  try {
    open_outputs(opt, *board, out);
  } catch (const std::exception& e) {
    std::cerr << "gatecount-sim: " << e.what() << "\n";
    return kExitOutput;
  }
  if (!opt.quiet) {
    std::cout << "gatecount-sim: " << opt.firmware << " on the virtual board, input " << board->signal().describe()
              << ", " << format_seconds(opt.seconds) << " of device time" << (opt.board.crystal ? "" : ", no crystal")
              << "\n";
    attach_console(*board);
  }
  RunEnd end;
  end.wall_seconds = run(opt, *board, out, signal);
  end.signal = signal;
  close_outputs(opt, *board, out);
  end.lost = std::move(out.lost);
  return report(*board, opt, std::move(end), out.json.get());
}

}  // namespace gcsim
