/*
 * Runs one scenario on a simulated board and records a verdict for each step. The constructor
 * loads the image and prepares one result and one Live record per step, sharing the step's index.
 * run() then opens the output files, attaches listeners, queues the input changes and drives the
 * board from one timetable point to the next. Verdicts come from those points or, between them,
 * from pin changes and the input signal; they all meet in done(), where the first one stands.
 * Steps still open when the run stops short are mostly marked as not reached, and files and
 * failure pictures are written last.
 */
#include "sim/scenario/run.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "sim/board/board.hpp"
#include "sim/cli/run.hpp"
#include "sim/cli/run_recorder.hpp"
#include "sim/cli/runner.hpp"
#include "sim/devices/lcd_charset.hpp"
#include "sim/trace/output_file.hpp"
#include "sim/trace/run_plot.hpp"

namespace gcsim::scenario {

// Fills in what is known before anything runs. run() starts from this and replaces the input text
// with the board's own description.
ScenarioResult heading(const Scenario& sc) {
  ScenarioResult r;
  r.file = sc.file;
  r.name = sc.name;
  r.image = sc.image_path;
  r.input = sc.signal.describe();
  r.end = sc.end;
  return r;
}

// Counts every step without a pass, reached or not. The reports subtract the unreached ones to get
// the real failures.
std::size_t ScenarioResult::failures() const {
  return static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [](const StepResult& s) { return !s.ok; }));
}

namespace {

// The argument holds the display controller's character codes, which are not UTF-8, so they are
// converted before they go into a message.
std::string quoted_row(const std::string& codes) { return "\"" + lcd_to_utf8(codes) + "\""; }

BoardConfig board_config(const Scenario& sc) {
  BoardConfig cfg;
  cfg.crystal = sc.crystal;
  cfg.ppm = sc.ppm;
  cfg.lcd_5v = sc.lcd_5v;
  cfg.lcd_warm = sc.lcd_warm;
  cfg.lcd_clock = sc.lcd_clock;
  cfg.cpu.timing = sc.timing;
  cfg.signal = sc.signal;
  return cfg;
}

// Where the run's file pictures go, opened before the run so that a path that cannot be written
// costs no run time.
struct Output {
  // Index into the scenario's steps, not the step's printed number.
  std::size_t step;
  std::unique_ptr<OutputFile> file;
};

// Used for one run only: run() moves the results out at its end. The callbacks capture this, so
// the object must stay where it is while the board can still call them, and the scenario and
// options are held by reference and must outlive it.
class ScenarioRun {
 public:
  ScenarioRun(const Scenario& sc, const RunOptions& opts) : sc_(sc), opts_(opts), board_(board_config(sc)) {
    board_.load(*sc.image);
    results_.resize(sc.steps.size());
    // results_ and live_ are sized once and share the index of sc.steps. Only unasked_failure()
    // later breaks the match, by appending a result that has no Live record.
    live_.resize(sc.steps.size());
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      StepResult& r = results_[i];
      r.number = s.number;
      r.kind = s.kind;
      r.place = s.place;
      r.title = describe(s);
      if (s.kind == Step::Kind::ExpectPin) track(s.pin.pin);
      // Gate checks always watch PB1, and listen() reports only tracked pins, so without this line
      // no gate edge would arrive.
      if (s.kind == Step::Kind::ExpectGate) track(Pin{'B', 1});
    }
  }

  ScenarioResult run() {
    ScenarioResult r = heading(sc_);
    r.input = board_.signal().describe();
    // Nothing has run at this point. If a file cannot be opened, each step is reported as not
    // reached and the reason stands in r.lost.
    if (!open_outputs(r)) {
      r.steps = results_;
      for (StepResult& s : r.steps) {
        s.reached = false;
        s.detail = "not run: an output file cannot be written";
      }
      return r;
    }
    // The port masks are fixed here, so all pins must be tracked before this call, and it comes
    // before the first run so that no edge is missed.
    listen();
    Runner runner(board_);
    const bool ends_expected = expects_end();
    // Returning true asks the runner to stop. A stop signal always does so; a stuck or faulted
    // processor does so only if no step expects that end. The first line from processor_ended() is
    // kept and later decides how the remaining steps are reported.
    runner.set_interrupt([this, ends_expected] {
      if (opts_.interrupted() != 0) return true;
      if (!ends_expected && ended_early_.empty()) ended_early_ = processor_ended(board_);
      return !ended_early_.empty();
    });
    // Starts the clock that done() charges to the first decided step. wall_ refers to the local
    // runner, so it may be called only while run() is active.
    last_wall_ = runner.wall_seconds();
    wall_ = [&runner] { return runner.wall_seconds(); };

    // A display check is decided once the screens up to its time have settled: the points past
    // the end wait for the last screen, which the end of the run settles.
    std::vector<TimePoint> after_end;
    arm_inputs();
    for (const TimePoint& p : timetable()) {
      // With an end at 5 s, a display check at 5 s has its point at 5 s plus Board::kSettle. It is
      // set aside here so that the board does not run past the scenario's end.
      if (p.time > sc_.end) {
        after_end.push_back(p);
        continue;
      }
      // Several points can share a time, and the board may already stand at or past this one; then
      // there is nothing to run. After a real stretch the input checks are brought up to date
      // before the point itself is handled, since finish() would treat an undecided check as
      // final.
      if (board_.now() < p.time) {
        const Picos before = board_.now();
        runner.run_until(p.time);
        advance_input(before, board_.now());
      }
      // The stretch may have been cut short, so this point must not be judged: the board may not
      // have got to its time.
      if (opts_.interrupted() != 0 || !ended_early_.empty()) break;
      if (p.phase == Phase::Start)
        start(p.step, p.time);
      else
        finish(p.step);
    }
    if (opts_.interrupted() == 0 && ended_early_.empty() && board_.now() < sc_.end) runner.run_until(sc_.end);
    // Closing the board's outputs settles the last screen, so it must come before the display
    // checks that were set aside.
    for (const std::string& e : board_.close_outputs()) r.lost.push_back(e);
    if (opts_.interrupted() == 0 && ended_early_.empty())
      for (const TimePoint& p : after_end) finish(p.step);
    // After an interruption, steps that already have a verdict keep it, and only the open ones
    // become unreached. The processor's health is not judged in this case.
    if (const int sig = opts_.interrupted(); sig != 0) {
      r.interrupted_by = sig;
      for (std::size_t i = 0; i < live_.size(); ++i)
        if (!live_[i].done) {
          results_[i].reached = false;
          results_[i].detail = "not reached: the run was interrupted at " + seconds_text(board_.now());
        }
    } else {
      // end_early() goes first because it walks live_ and results_ side by side, while
      // unasked_failure() may append one more result.
      if (!ended_early_.empty()) end_early(r);
      unasked_failure();
    }
    for (Output& o : outputs_)
      if (!o.file->close()) r.lost.push_back(o.file->error());
    // Must come before results_ is moved away: it reads each result and clears the picture path if
    // the file cannot be written.
    write_pictures(r);
    r.steps = std::move(results_);
    r.device_time = board_.now();
    r.wall_seconds = runner.wall_seconds();
    r.stats = board_.cpu.stats();
    return r;
  }

 private:
  // The order of the two names is used: timetable() sorts Start before Finish at equal times.
  enum class Phase { Start, Finish };
  struct TimePoint {
    Picos time;
    Phase phase;
    std::size_t step;
  };

  // What a check keeps while its window is open.
  struct Live {
    // active runs from start() to the verdict and is what the listeners look at. done is set once
    // and makes every later verdict for the step a no-op.
    bool active = false, done = false;
    std::uint64_t edges = 0;
    bool gate_level = true;  // PB1 at the window's start
    std::vector<PinChange> gate;
    bool gate_overflow = false;
    // The totals when the window opened, one for each selector in the step's order. Counts run
    // from power-on, so the window's share is the later total minus this one.
    std::vector<std::uint64_t> diag_before;
    std::optional<Diagnostic> first;             // the first report of a kind looked for
    std::vector<std::optional<Picos>> first_of;  // per kind
    std::optional<LcdState> picture;             // the display at the failure
  };

  // A pin the scenario names: its level and last edge, kept from power-on.
  struct Track {
    bool level = false;
    // kNever marks a pin with no edge so far, which pin_state() puts into words instead of a time.
    Picos last = kNever;
  };

  // Bounds the memory one gate check can take. Past it the check fails, since its list of edges is
  // no longer complete.
  static constexpr std::size_t kGateEdgeLimit = 10'000;

  template <class B>
  static auto& port_of(B& b, char p) {
    // A template so that the constant and the changeable board share one switch. Every letter
    // other than A to E selects port H.
    switch (p) {
      case 'A': return b.chip.gpioa;
      case 'B': return b.chip.gpiob;
      case 'C': return b.chip.gpioc;
      case 'D': return b.chip.gpiod;
      case 'E': return b.chip.gpioe;
      default: return b.chip.gpioh;
    }
  }
  GpioPort& port(char p) { return port_of(board_, p); }
  const GpioPort& port(char p) const { return port_of(board_, p); }
  // Packs port letter and bit into one number, which listen() takes apart again. For PB1, 'B' is
  // 66, so the key is 66 * 16 + 1 = 1057; 1057 / 16 gives 66 and 1057 % 16 gives 1.
  static int key(const Pin& p) { return p.port * 16 + static_cast<int>(p.bit); }

  void track(const Pin& p) {
    // The input pin is left out because its level comes from the signal generator. A pin named by
    // several steps is tracked once.
    if (p.is_input() || tracks_.count(key(p))) return;
    tracks_[key(p)] = Track{static_cast<bool>(port(p.port).pad_levels(0) >> p.bit & 1u), kNever};
  }

  // Opens each picture file in step order. The first one that throws stops the work, leaves its
  // message in r.lost and makes run() give up before the board moves.
  bool open_outputs(ScenarioResult& r) {
    try {
      for (std::size_t i = 0; i < sc_.steps.size(); ++i) {
        const Step& s = sc_.steps[i];
        if (s.kind == Step::Kind::Screenshot)
          outputs_.push_back({i, std::make_unique<OutputFile>(s.screenshot.file, "screenshot")});
        if (s.kind == Step::Kind::Plot) {
          outputs_.push_back({i, std::make_unique<OutputFile>(s.plot.file, "plot")});
          // One recorder serves all the plot steps. It is made here, before the first stretch, so
          // that a plot can cover the run from its start.
          if (!recorder_) recorder_ = std::make_unique<RunRecorder>(board_);
        }
      }
    } catch (const std::exception& e) {
      r.lost.push_back(e.what());
      return false;
    }
    return true;
  }

  void listen() {
    // Merges the tracked pins into one mask per port, so each port gets a single listener however
    // many of its pins are named. PB1 and PB4 together give the mask 0x0012.
    std::map<char, std::uint16_t> ports;
    for (const auto& [k, tr] : tracks_) ports[static_cast<char>(k / 16)] |= static_cast<std::uint16_t>(1u << (k % 16));
    for (const auto& [p, mask] : ports) {
      port(p).add_output_listener(
          [this, p = p, mask = mask](std::uint16_t levels, std::uint16_t, std::uint16_t changed, Picos now) {
            if (changed & mask) on_port(p, levels, changed & mask, now);
          });
    }
    board_.diag.subscribe([this](const Diagnostic& d) { on_diagnostic(d); });
  }

  // Every step's window edges and actions in time order: windows that open, then those that
  // close, each in file order. A display check looks back over the screens once they have
  // settled (Board::kSettle after its end).
  std::vector<TimePoint> timetable() const {
    std::vector<TimePoint> t;
    for (std::size_t i = 0; i < sc_.steps.size(); ++i) {
      const Step& s = sc_.steps[i];
      if (s.kind == Step::Kind::SetSignal) continue;  // an event of the board's (arm_inputs)
      if (display_check(s)) {
        // A display check needs no opening point because the board's screen log already holds what
        // was shown during the window.
        t.push_back({s.window.to + Board::kSettle, Phase::Finish, i});
        continue;
      }
      // A check "at" one time has no stretch to watch and gets only its Finish point, as do
      // actions. A check from 1 s until 3 s gets a Start at 1 s and a Finish at 3 s.
      if (s.is_check() && s.window.kind != Window::Kind::At) t.push_back({s.window.from, Phase::Start, i});
      t.push_back({s.window.to, Phase::Finish, i});
    }
    // The sort must be stable, as that alone keeps file order among points with the same time and
    // phase. Start sorting first means that a window of zero length opens before it closes.
    std::stable_sort(t.begin(), t.end(), [](const TimePoint& a, const TimePoint& b) {
      return a.time != b.time ? a.time < b.time : a.phase < b.phase;
    });
    return t;
  }

  // --- what the board shows ---

  static bool display_check(const Step& s) {
    return s.kind == Step::Kind::ExpectLcd || s.kind == Step::Kind::ExpectValue;
  }

  // The screen a person reads at `t`: the last text that had settled by then (blank before the
  // first).
  LcdFrame screen_at(Picos t) const {
    const std::vector<LcdFrame>& f = board_.screens();
    // upper_bound finds the first screen later than t, so the one before it is what was showing.
    // With screens at 1 s and 3 s, t = 2 s gives the first, and t = 3 s gives the second.
    auto it = std::upper_bound(f.begin(), f.end(), t, [](Picos v, const LcdFrame& x) { return v < x.time; });
    if (it == f.begin()) return LcdFrame{0, std::string(Hd44780::kColumns, ' '), std::string(Hd44780::kColumns, ' ')};
    return *std::prev(it);
  }

  bool shows(const Step& s, const LcdFrame& f) const {
    // A value is read from the second row only. A row without a readable number does not match,
    // whatever the tolerance.
    if (s.kind == Step::Kind::ExpectValue) {
      const auto v = Board::parse_value(f.row2);
      return v && within(*v, s.value.value, s.value.tolerance);
    }
    const std::string rows[2] = {lcd_to_utf8(f.row1), lcd_to_utf8(f.row2)};
    // Rows count from 1 in a step and from 0 in the array, so row 2 reads rows[1]. Row 0 asks for
    // both rows at once.
    if (s.lcd.row != 0) return s.lcd.texts[0].matches(rows[s.lcd.row - 1]);
    return s.lcd.texts[0].matches(rows[0]) && s.lcd.texts[1].matches(rows[1]);
  }

  std::string shown(const Step& s, const LcdFrame& f) const {
    std::string d = "the display shows " + quoted_row(f.row1) + " / " + quoted_row(f.row2);
    // Time 0 belongs to the blank screen that screen_at() supplies before the first text, so there
    // is no "since" to give.
    if (f.time > 0) d += " (since " + seconds_text(f.time) + ")";
    if (s.kind != Step::Kind::ExpectValue) return d;
    const auto v = Board::parse_value(f.row2);
    return (v ? "shown " + v->text() : std::string("no number shown")) + "; " + d;
  }

  // The picture of a screen that failed a check: its text with the controller's own characters.
  LcdState picture_of(const LcdFrame& f) const {
    // Capturing the present display supplies everything but the text; the two rows are then
    // overwritten with the failed screen's codes, the second row starting at kColumns. Display on
    // and no cursor are forced, as the display's present state may differ from the moment that
    // failed.
    LcdState st = capture_lcd(board_.lcd, board_.now());
    for (std::size_t c = 0; c < Hd44780::kColumns; ++c) {
      st.codes[c] = static_cast<std::uint8_t>(f.row1[c]);
      st.codes[Hd44780::kColumns + c] = static_cast<std::uint8_t>(f.row2[c]);
    }
    st.display_on = true;
    st.cursor_cell = -1;
    return st;
  }

  // A display check over its window, from the settled screens.
  void finish_display(std::size_t i) {
    const Step& s = sc_.steps[i];
    const Window& w = s.window;
    // A full log may lack later screens, so the check fails before any of the kept ones are
    // compared.
    if (board_.screens().size() >= ScreenLog::kScreenLimit) {
      fail(i, w.to,
           "the board kept no more screens (its log holds the first " + grouped(ScreenLog::kScreenLimit) + ")");
      return;
    }
    // The screen at the window's start, then each one that came inside it.
    std::vector<LcdFrame> seen{screen_at(w.from)};
    for (const LcdFrame& f : board_.screens())
      if (f.time > w.from && f.time <= w.to) seen.push_back(f);
    // The first screen may have appeared before the window opened, so its time is clamped. Text
    // shown since 1 s that satisfies a window from 2 s to 5 s passes at 2 s.
    auto at = [&](const LcdFrame& f) { return std::max(f.time, w.from); };
    auto failed = [&](const LcdFrame& f, Picos t) {
      live_[i].picture = picture_of(f);
      fail(i, t, shown(s, f));
    };
    // By passes at the first matching screen and otherwise reports the last one seen. Until fails
    // at the first screen that does not match. The other kinds judge only the screen at the
    // window's start.
    switch (w.kind) {
      case Window::Kind::By:
        for (const LcdFrame& f : seen)
          if (shows(s, f)) return done(i, true, at(f));
        return failed(seen.back(), w.to);
      case Window::Kind::Until:
        for (const LcdFrame& f : seen)
          if (!shows(s, f)) return failed(f, at(f));
        return done(i, true, w.to);
      default:
        if (shows(s, seen.front())) return done(i, true, w.to);
        return failed(seen.front(), w.to);
    }
  }

  // The input pin is asked of the generator, any other pin of its port. In the port line the shift
  // binds tighter than the mask, so the result is the pin's own bit.
  bool pin_level(const Pin& p, Picos t) const {
    if (p.is_input()) return board_.signal().level(t);
    return port(p.port).pad_levels(t) >> p.bit & 1u;
  }

  std::string pin_state(const Pin& p, Picos t) const {
    const bool level = pin_level(p, t);
    std::string s = p.name() + " is " + (level ? "high" : "low");
    if (p.is_input()) return s + " (" + board_.signal().describe() + ")";
    // at() throws for an untracked pin, so a pin passed here must have gone through track(). The
    // constructor does that for every pin check.
    const Track& tr = tracks_.at(key(p));
    if (tr.last == kNever) return s + ", with no edge since power-on";
    return s + ", its last edge " + (tr.level ? "rising" : "falling") + " at " + seconds_text(tr.last);
  }

  // A pin level check: whether it holds at `t`.
  bool holds(const Step& s, Picos t) const { return pin_level(s.pin.pin, t) == s.pin.level; }
  static bool level_check(const Step& s) {
    return s.kind == Step::Kind::ExpectPin && s.pin.what == ExpectPin::What::Level;
  }
  std::string seen(const Step& s, Picos t) const { return pin_state(s.pin.pin, t); }

  // --- results ---

  void done(std::size_t i, bool ok, Picos t, std::string detail = {}) {
    Live& l = live_[i];
    if (l.done) return;
    l.done = true;
    l.active = false;
    StepResult& r = results_[i];
    r.ok = ok;
    r.time = t;
    r.detail = std::move(detail);
    const double w = wall_();
    // A step is charged the wall time since the previous verdict, not since its own window opened.
    // Verdicts at 0.5 s and 0.8 s give the second step 0.3 s.
    r.wall_seconds = w - last_wall_;
    last_wall_ = w;
    // Only failed checks get a picture. A display check has already stored the screen that failed;
    // for the others the display is captured now, before the board moves on. The path is only
    // named here, and write_pictures() makes the file after the run.
    if (!ok && sc_.steps[i].is_check()) {
      if (!l.picture) l.picture = capture_lcd(board_.lcd, board_.now());
      r.picture = picture_path(r.number);
    }
    if (opts_.on_step) opts_.on_step(i, r);
  }
  void fail(std::size_t i, Picos t, const std::string& saw) { done(i, false, t, saw); }

  // --- the timetable's points ---

  // Input changes are events on the board's own queue, so each takes effect at its exact
  // picosecond, as a model's event does; changes at one time apply in file order.
  void arm_inputs() {
    // One event per distinct time, holding its steps in file order. With two changes at 2 s, the
    // event applies both, and the later one in the file is left in force.
    std::map<Picos, std::vector<std::size_t>> at;
    for (std::size_t i = 0; i < sc_.steps.size(); ++i)
      if (sc_.steps[i].kind == Step::Kind::SetSignal) at[sc_.steps[i].window.to].push_back(i);
    for (auto& [t, steps] : at) {
      // The step list is copied into the callback because the map is gone once this function
      // returns. inputs_ owns the events and keeps them alive until they fire.
      inputs_.push_back(std::make_unique<Event>(board_.sched, "scenario input", [this, steps = steps](Picos when) {
        for (std::size_t i : steps) {
          board_.change_signal(when, sc_.steps[i].set_signal.signal);
          done(i, true, when);
        }
      }));
      inputs_.back()->arm(t);
    }
  }

  void start(std::size_t i, Picos t) {
    const Step& s = sc_.steps[i];
    Live& l = live_[i];
    l.active = true;
    // A level may settle the check as its window opens: By passes if the level already holds,
    // Until fails if it does not. Without this a pin that makes no move would be missed, since
    // react() is called only on changes.
    if (level_check(s)) {
      const bool h = holds(s, board_.now());
      if (s.window.kind == Window::Kind::By && h) done(i, true, t);
      if (s.window.kind == Window::Kind::Until && !h) fail(i, t, seen(s, board_.now()));
      return;
    }
    if (s.kind == Step::Kind::ExpectGate) l.gate_level = pin_level(Pin{'B', 1}, board_.now());
    if (diagnostic_check(s)) {
      // The baseline must be taken at this moment, so that reports from before the window are not
      // counted against it or for it.
      for (const DiagnosticSelector& d : s.no.kinds) l.diag_before.push_back(diag_count(d));
      l.first_of.assign(s.no.kinds.size(), std::nullopt);
    }
  }

  // Closes a window or carries out an action. Checks decided earlier return at once, so what
  // follows deals only with those still open.
  void finish(std::size_t i) {
    const Step& s = sc_.steps[i];
    if (live_[i].done) return;
    const Picos now = board_.now(), t = s.window.to;
    if (display_check(s)) return finish_display(i);
    if (level_check(s)) {
      // Still being open is itself the answer for two kinds: Until was not broken, so it passes,
      // and By was not met, so it fails. The remaining kinds look at the pin now.
      switch (s.window.kind) {
        case Window::Kind::Until: done(i, true, t); break;
        case Window::Kind::By: fail(i, t, seen(s, now)); break;
        default:
          if (holds(s, now))
            done(i, true, t);
          else
            fail(i, t, seen(s, now));
      }
      return;
    }
    switch (s.kind) {
      case Step::Kind::SetPpm:
        board_.chip.rcc.set_crystal_ppm(s.set_ppm.ppm, now);
        done(i, true, now);
        break;
      case Step::Kind::ExpectPin: finish_edges(i, t); break;
      case Step::Kind::ExpectGate: finish_gate(i, t); break;
      case Step::Kind::ExpectNo: finish_no(i, t); break;
      case Step::Kind::ExpectDiagnostic: finish_diagnostic(i, t); break;
      case Step::Kind::ExpectExit: finish_exit(i, t); break;
      case Step::Kind::Screenshot: {
        OutputFile& f = output(i);
        f.stream() << lcd_picture(s.screenshot.format, lcd_dots(capture_lcd(board_.lcd, now)), s.screenshot.colour);
        done(i, true, t);
        break;
      }
      case Step::Kind::Plot:
        output(i).stream() << run_plot_svg(recorder_->record());
        done(i, true, t);
        break;
      default: break;
    }
  }

  OutputFile& output(std::size_t step) {
    for (Output& o : outputs_)
      if (o.step == step) return *o.file;
    return *outputs_.front().file;  // every picture step has its file
  }

  void finish_edges(std::size_t i, Picos t) {
    const ExpectPin& p = sc_.steps[i].pin;
    const Window& w = sc_.steps[i].window;
    const std::uint64_t n = p.pin.is_input() ? board_.signal().rising_edges(w.from, w.to) : live_[i].edges;
    // The lower bound stops at 0 because an unsigned subtraction would wrap. A count of 100 with
    // tolerance 2 accepts 98 to 102; a count of 2 with tolerance 5 accepts 0 to 7.
    const std::uint64_t lo = p.count > p.tolerance ? p.count - p.tolerance : 0;
    if (n >= lo && n <= p.count + p.tolerance)
      done(i, true, t);
    else
      fail(i, t, "counted " + std::to_string(n) + "; " + pin_state(p.pin, board_.now()));
  }

  void finish_gate(std::size_t i, Picos t) {
    const ExpectGate& g = sc_.steps[i].gate;
    const Live& l = live_[i];
    if (l.gate_overflow) {
      fail(i, t, "PB1 changed more than " + std::to_string(kGateEdgeLimit) + " times in the window");
      return;
    }
    // The gates (PB1 low) that open and close inside the window.
    struct Gate {
      Picos open, close;
    };
    std::vector<Gate> gates;
    std::optional<Picos> open;
    // Pairs each fall of PB1 with the rise after it. A rise with no fall before it closes a gate
    // that opened before the window and is dropped, as is a gate still open at the end. Edges up
    // at 1 s, down at 2 s and up at 3 s give one gate, from 2 s to 3 s.
    for (const PinChange& c : l.gate) {
      if (!c.level)
        open = c.time;
      else if (open) {
        gates.push_back({*open, c.time});
        open.reset();
      }
    }
    // Takes the smaller time from the larger, so the distance does not go below zero whichever
    // comes first. A distance equal to the tolerance still passes.
    auto near = [&](Picos a, Picos b) { return (a > b ? a - b : b - a) <= g.tolerance; };
    auto span = [](Picos a, Picos b) { return format_duration(b > a ? b - a : a - b); };
    std::string seen_gates;
    for (std::size_t k = 0; k < gates.size() && k < 3; ++k)
      seen_gates += std::string(k ? ", " : "") + seconds_text(gates[k].open) + " to " + seconds_text(gates[k].close);
    if (gates.size() > 3) seen_gates += " and " + std::to_string(gates.size() - 3) + " more";
    // Must precede the search for the nearest gate, which reads through the iterator and needs at
    // least one element.
    if (gates.empty()) {
      fail(i, t,
           "no whole gate in the window (PB1 " + std::string(l.gate_level ? "high" : "low") + " at its start, " +
               std::to_string(l.gate.size()) + " edges)");
      return;
    }
    // The candidate is chosen by its opening time alone, and then both of its ends must be within
    // the tolerance. A pass takes the gate's closing time as the step's time.
    if (g.opens) {
      auto off = [&](const Gate& x) { return x.open > *g.opens ? x.open - *g.opens : *g.opens - x.open; };
      const Gate& nearest =
          *std::min_element(gates.begin(), gates.end(), [&](const Gate& a, const Gate& b) { return off(a) < off(b); });
      if (near(nearest.open, *g.opens) && near(nearest.close, *g.closes))
        done(i, true, nearest.close);
      else
        fail(i, t,
             "the nearest gate opened at " + seconds_text(nearest.open) + " and closed at " +
                 seconds_text(nearest.close));
      return;
    }
    // Every whole gate in the window must fit, and the first that does not decides. The period is
    // measured from opening to opening: with a period of 1 s and tolerance 0.1 s, gates opening at
    // 1 s, 2 s and 3.5 s fail at the third, 1.5 s after the second.
    for (std::size_t k = 0; k < gates.size(); ++k) {
      const Picos len = gates[k].close - gates[k].open;
      if (g.length && !near(len, *g.length)) {
        fail(i, t, "the gate from " + seconds_text(gates[k].open) + " lasted " + span(gates[k].open, gates[k].close));
        return;
      }
      if (g.period && k > 0 && !near(gates[k].open - gates[k - 1].open, *g.period)) {
        fail(i, t,
             "the gate at " + seconds_text(gates[k].open) + " opened " + span(gates[k - 1].open, gates[k].open) +
                 " after the one before");
        return;
      }
    }
    // One gate has no neighbour to measure from, so the loop could not test the period. Coming
    // after the loop, this lets a wrong length be reported first.
    if (g.period && gates.size() < 2) {
      fail(i, t, "one whole gate in the window (" + seen_gates + "): a period needs two");
      return;
    }
    done(i, true, t);
  }

  static bool diagnostic_check(const Step& s) {
    return s.kind == Step::Kind::ExpectNo || s.kind == Step::Kind::ExpectDiagnostic;
  }

  // Each kind at least once in the window; the step's time is when the last of them first came.
  void finish_diagnostic(std::size_t i, Picos t) {
    const ExpectNo& want = sc_.steps[i].no;
    const Live& l = live_[i];
    std::string missing;
    Picos last = sc_.steps[i].window.from;
    for (std::size_t k = 0; k < want.kinds.size(); ++k) {
      // An unchanged total means that nothing of this kind came inside the window. All missing
      // kinds are collected so that one message names them together.
      if (diag_count(want.kinds[k]) == l.diag_before[k]) {
        missing += std::string(missing.empty() ? "" : ", ") + want.kinds[k].text;
        continue;
      }
      // A kind the board only counts by now reaches no listener: its last report stands in.
      last = std::max(last, l.first_of[k] ? *l.first_of[k] : last_report(want.kinds[k]));
    }
    if (missing.empty())
      done(i, true, last);
    else
      fail(i, t, "none reported of " + missing + "; the run reported " + reported_kinds());
  }

  // "TIM2:etr-narrow (1), HD44780:busy (12)", or "nothing".
  std::string reported_kinds() const {
    std::string r;
    for (const DiagnosticKind& k : board_.diag.kinds())
      if (k.severity != Severity::Info)
        r += (r.empty() ? "" : ", ") + k.source + ":" + k.code + " (" + grouped(k.count) + ")";
    return r.empty() ? "nothing" : r;
  }

  // The latest time of any matching kind, or 0 if none matches. Only finish_diagnostic() uses it,
  // for a kind whose total grew without a report reaching on_diagnostic().
  Picos last_report(const DiagnosticSelector& d) const {
    Picos last = 0;
    for (const DiagnosticKind& k : board_.diag.kinds())
      if (d.severity ? k.severity == *d.severity : k.code == d.code && k.source == d.source)
        last = std::max(last, k.last);
    return last;
  }

  // Reads the board's totals since power-on, not what the listener saw, so reports that were only
  // counted are included. Callers subtract diag_before to get the window's share.
  std::uint64_t diag_count(const DiagnosticSelector& d) const {
    if (d.severity) return board_.diag.count(*d.severity);
    std::uint64_t n = 0;
    for (const DiagnosticKind& k : board_.diag.kinds())
      if (k.code == d.code && k.source == d.source) n += k.count;
    return n;
  }
  static bool selects(const DiagnosticSelector& s, const Diagnostic& d) {
    // A selector with a severity matches by that alone. Otherwise both code and source must agree,
    // the same rule that diag_count() and last_report() apply to their kinds.
    return s.severity ? d.severity == *s.severity : d.code == s.code && d.source == s.source;
  }

  void finish_no(std::size_t i, Picos t) {
    const ExpectNo& no = sc_.steps[i].no;
    Live& l = live_[i];
    std::string found;
    for (std::size_t k = 0; k < no.kinds.size(); ++k) {
      // With 3 reports before the window and 5 now, 2 fell inside it and the check fails.
      const std::uint64_t n = diag_count(no.kinds[k]) - l.diag_before[k];
      if (n > 0) found += std::string(found.empty() ? "" : ", ") + grouped(n) + " " + no.kinds[k].text;
    }
    if (found.empty()) {
      done(i, true, t);
      return;
    }
    std::string first;
    if (l.first)
      first = ", the first at " + seconds_text(l.first->time) + ": " + l.first->source + ":" + l.first->code + ": " +
              l.first->message;
    // The failure is dated to the first report the listener caught, or to the window's end if it
    // caught none.
    done(i, false, l.first ? l.first->time : t, "reported " + found + first);
  }

  // What the processor did: faulted (or locked up) and stuck (it makes no progress) can both
  // hold, a fault handler's endless loop being the common case. One line says all that holds.
  struct Health {
    bool fault = false, stuck = false;
    std::string why;
  };
  // Combines both conditions into one line, such as "the processor faulted at ...: ...; it is
  // stuck: ...". A lock-up is named ahead of a plain fault, and the time and message come from the
  // first fault in the board's list.
  Health health() const {
    Health h;
    h.fault = board_.diag.count(Severity::Fault) > 0 || board_.cpu.locked_up();
    if (h.fault) {
      h.why = board_.cpu.locked_up() ? "the processor locked up" : "the processor faulted";
      for (const Diagnostic& d : board_.diag.items())
        if (d.severity == Severity::Fault) {
          h.why += " at " + seconds_text(d.time) + ": " + d.message;
          break;
        }
    }
    if (auto s = board_.stuck_reason()) {
      h.stuck = true;
      h.why += (h.why.empty() ? "the processor is stuck: " : "; it is stuck: ") + *s;
    }
    if (h.why.empty()) h.why = "the processor runs";
    return h;
  }

  void finish_exit(std::size_t i, Picos t) {
    const Health h = health();
    bool met = false;
    switch (sc_.steps[i].exit.state) {
      // Healthy needs neither condition, while stuck and fault each look only at their own. A
      // processor that faulted and then loops in its handler therefore meets both of the latter.
      case ExpectExit::State::Healthy: met = !h.fault && !h.stuck; break;
      case ExpectExit::State::Stuck: met = h.stuck; break;
      case ExpectExit::State::Fault: met = h.fault; break;
    }
    if (met)
      done(i, true, t);
    else
      fail(i, t, h.why);
  }

  // A stuck or faulted end is what the scenario looks for: the run goes on to its end.
  bool expects_end() const {
    for (const Step& s : sc_.steps)
      if (s.kind == Step::Kind::ExpectExit && s.exit.state != ExpectExit::State::Healthy) return true;
    return false;
  }

  // The steps the run did not get to, once the board ended it: an expect-exit is decided now (it
  // fails with the board's line), the others are not reached.
  void end_early(ScenarioResult& r) {
    const std::string why = health().why;
    r.ended_early = ended_early_;
    for (std::size_t i = 0; i < live_.size(); ++i) {
      // Verdicts given before the board stopped stay as they are.
      if (live_[i].done) continue;
      if (sc_.steps[i].kind == Step::Kind::ExpectExit) {
        finish_exit(i, board_.now());
        continue;
      }
      // Set directly and not through done(), so the step has no time of its own, no picture and no
      // on_step call.
      results_[i].reached = false;
      results_[i].detail = "not reached: the run ended at " + seconds_text(board_.now()) + ": " + why;
    }
  }

  // A processor that faulted or stopped making progress fails the scenario unless a step
  // expected it.
  void unasked_failure() {
    // Any expect-exit step, whatever state it asks for, leaves the judgement to that step.
    for (const Step& s : sc_.steps)
      if (s.kind == Step::Kind::ExpectExit) return;
    const Health h = health();
    if (!h.fault && !h.stuck) return;
    StepResult r;
    // The extra result is numbered after the last step, so a scenario of 7 steps gets a step 8. It
    // has no Live record and hence no picture.
    r.number = static_cast<int>(sc_.steps.size()) + 1;
    r.kind = Step::Kind::ExpectExit;
    r.title = "the processor stays healthy (no expect-exit step says otherwise)";
    r.time = board_.now();
    r.detail = h.why;
    results_.push_back(r);
  }

  // --- the board's notifications ---

  // A level check in its window after its pin moved.
  void react(std::size_t i, Picos t) {
    // Only By and Until can be settled by a movement; other windows wait for finish(). A later
    // movement changes nothing, as done() keeps the first verdict.
    const Step& s = sc_.steps[i];
    const bool h = holds(s, t);
    if (s.window.kind == Window::Kind::By && h) done(i, true, t);
    if (s.window.kind == Window::Kind::Until && !h) {
      fail(i, t, seen(s, t));
    }
  }

  void on_port(char p, std::uint16_t levels, std::uint16_t changed, Picos now) {
    for (unsigned bit = 0; bit < 16; ++bit) {
      if (!(changed >> bit & 1u)) continue;
      Track& tr = tracks_[p * 16 + static_cast<int>(bit)];
      const bool level = levels >> bit & 1u;
      // Compares with the kept level, so only a real change counts as an edge.
      if (level == tr.level) continue;
      // The track is updated before any check looks at the pin, because a failure message from
      // react() quotes the last edge and must name this one. It is kept even when no window is
      // open.
      tr.level = level;
      tr.last = now;
      for (std::size_t i = 0; i < live_.size(); ++i) {
        Live& l = live_[i];
        const Step& s = sc_.steps[i];
        if (!l.active) continue;
        if (s.kind == Step::Kind::ExpectGate && p == 'B' && bit == 1) {
          if (l.gate.size() < kGateEdgeLimit)
            l.gate.push_back({now, level});
          else
            l.gate_overflow = true;
        }
        if (s.kind != Step::Kind::ExpectPin || s.pin.pin.port != p || s.pin.pin.bit != bit) continue;
        switch (s.pin.what) {
          case ExpectPin::What::Level: react(i, now); break;
          // The level is a bool added as 0 or 1, so a rise adds one here and a fall adds one in
          // the case below.
          case ExpectPin::What::Rising: l.edges += level; break;
          case ExpectPin::What::Falling: l.edges += !level; break;
          case ExpectPin::What::Edges: ++l.edges; break;
        }
      }
    }
  }

  void on_diagnostic(const Diagnostic& d) {
    for (std::size_t i = 0; i < live_.size(); ++i) {
      Live& l = live_[i];
      const Step& s = sc_.steps[i];
      if (!l.active || !diagnostic_check(s)) continue;
      // One report can match several selectors, for example a severity and a named kind, and then
      // counts as the first of each. l.first is the earliest match of any of them.
      for (std::size_t k = 0; k < s.no.kinds.size(); ++k) {
        if (!selects(s.no.kinds[k], d)) continue;
        if (!l.first) l.first = d;
        if (!l.first_of[k]) l.first_of[k] = d.time;
      }
    }
  }

  // PA15's level checks over the stretch the board has just run, from the generator itself.
  void advance_input(Picos from, Picos to) {
    for (std::size_t i = 0; i < live_.size(); ++i) {
      const Step& s = sc_.steps[i];
      if (!live_[i].active || s.kind != Step::Kind::ExpectPin || !s.pin.pin.is_input() ||
          s.pin.what != ExpectPin::What::Level)
        continue;
      const SignalGenerator& g = board_.signal();
      const bool at_start = g.level(from) == s.pin.level;
      // The first change after the start is enough: it either brings the wanted level or ends it.
      // If By wants high, the input is low at 1 s and rises at 1.4 s, a stretch run to 2 s passes
      // the check at 1.4 s.
      const Picos change = g.next_change(from);
      if (s.window.kind == Window::Kind::By) {
        if (at_start)
          done(i, true, from);
        else if (change <= to)
          done(i, true, change);
      } else if (s.window.kind == Window::Kind::Until) {
        if (!at_start)
          fail(i, from, pin_state(s.pin.pin, from));
        else if (change <= to)
          fail(i, change, pin_state(s.pin.pin, change));
      }
    }
  }

  // --- pictures of the failures ---

  // FILE-stepN.png in the picture directory, FILE being the scenario's name without its ending.
  std::string picture_path(int step) const {
    std::string stem = sc_.file.substr(sc_.file.find_last_of('/') + 1);
    if (const std::size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    const std::string name = stem + "-step" + std::to_string(step) + ".png";
    const std::string& d = opts_.picture_dir;
    // An empty directory and "." both give the bare file name, and a slash is added only if
    // missing: "out" and "out/" both give "out/x-step3.png" for step 3 of x.yaml.
    return d.empty() || d == "." ? name : d.back() == '/' ? d + name : d + "/" + name;
  }

  void write_pictures(ScenarioResult& r) {
    // Bounded by both sizes because results_ can be one longer than live_ after unasked_failure().
    for (std::size_t i = 0; i < results_.size() && i < live_.size(); ++i) {
      if (results_[i].ok || !live_[i].picture) continue;
      try {
        write_lcd_picture(results_[i].picture, lcd_dots(*live_[i].picture), LcdColour::Green);
      } catch (const std::exception& e) {
        r.lost.push_back(e.what());
        // Cleared so that the reports do not point to a picture that was not written. The reason
        // is kept in r.lost, and the loop goes on with the next one.
        results_[i].picture.clear();
      }
    }
  }

  const Scenario& sc_;
  const RunOptions& opts_;
  // Declared ahead of the recorder and the input events, which were built on it. Members are
  // destroyed in reverse order, so those go while the board still exists.
  Board board_;
  std::vector<StepResult> results_;
  std::vector<Live> live_;
  std::map<int, Track> tracks_;
  std::vector<Output> outputs_;
  std::unique_ptr<RunRecorder> recorder_;
  std::vector<std::unique_ptr<Event>> inputs_;
  std::string ended_early_;  // processor_ended's line, once the board has named one
  std::function<double()> wall_ = [] { return 0.0; };
  double last_wall_ = 0;
};

}  // namespace

// A fresh board and fresh records for every call, so one scenario's state does not carry over to
// the next.
ScenarioResult run_scenario(const Scenario& sc, const RunOptions& opts) { return ScenarioRun(sc, opts).run(); }

}  // namespace gcsim::scenario
