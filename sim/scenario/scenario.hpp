#pragma once
// A scenario: one YAML file that runs a firmware image on the virtual board and checks, step by
// step, what a person at the bench would check: set an input at a time, expect a text or a value
// on the display, a level or edges on a pin, gates at their times, no diagnostics of a kind (or
// one that must come), the processor's end, and take pictures. This header is the file's model
// and its reader; run.hpp runs it on a board.
//
// Times. Every step has a window of device time, fixed when the file is read, never by what the
// run does, so that the whole scenario is a timetable known before the board starts:
//   at: T            the instant T                       after: D    the previous step's time + D
//   by: T            at some instant from the start to T   within: D   by the previous step's time + D
//   until: T         at every instant from the start to T  for: D      until the previous step's time + D
//   from: T          the start of a by/until window (default: the previous step's time)
// A step's time is the end of its window; a step without a time key (expect-no, expect-exit,
// plot) covers the whole run and does not move the previous step's time. A time is a decimal
// with a unit (2.5s, 200ms, 250us, 10ns, 5ps) or a plain number of seconds.
//
// Checks look at what a person at the bench would see at each instant. The display shows its
// screens as the board's screen log has them: a text once it has stood still for Board::kSettle
// (the controller rewrites a field one character at a time over a few milliseconds, and those
// passing states are no screen), dated by its last change; a display check is therefore decided
// once the screens up to its time have settled. A pin's level is the level at its pad; PA15 is
// the signal generator's output. Windows are inclusive at both ends.
//
// Errors. A file that cannot be read, does not parse, or names an unknown header key, step, step
// key, pin or image is refused with a ScenarioError whose what() is one line:
// "FILE:LINE:COLUMN: what is wrong" (line and column counted from 1).
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/text.hpp"
#include "sim/core/time.hpp"
#include "sim/cpu/elf.hpp"
#include "sim/cpu/timing.hpp"
#include "sim/devices/hd44780.hpp"
#include "sim/devices/signal.hpp"
#include "sim/trace/lcd_picture.hpp"
#include "sim/trace/screen_log.hpp"

namespace gcsim::scenario {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where in the file something was written (1-based).
struct Place {
  int line = 0, column = 0;
};

// When a step looks or acts.
struct Window {
  enum class Kind { At, By, Until, Run };
  Kind kind = Kind::At;
  Picos from = 0, to = 0;  // At: from == to
};

// A text one display row must show: its trimmed text, all 16 characters, or a regular
// expression searched in the row (std::regex, ECMAScript; anchor with ^ and $).
struct TextMatch {
  enum class Mode { Trimmed, Exact, Regex };
  Mode mode = Mode::Trimmed;
  std::string text;                      // as written (Exact: padded with spaces to 16 characters)
  std::shared_ptr<const std::regex> re;  // Regex
  bool matches(const std::string& row_utf8) const;
};

// A board pin: port letter and bit ("PB1" is {'B', 1}).
struct Pin {
  char port = 'A';
  unsigned bit = 0;
  std::string name() const { return std::string("P") + port + std::to_string(bit); }
  // PA15 carries the signal generator's output, not a level the port drives.
  bool is_input() const { return port == 'A' && bit == 15; }
};

struct SetSignal {
  std::string text;  // as written, for the report
  SignalGenerator signal;
};
struct SetPpm {
  double ppm = 0;
};
struct ExpectLcd {
  int row = 0;                   // 1 or 2; 0: both (texts[0] row 1, texts[1] row 2)
  std::vector<TextMatch> texts;  // one per row checked
};
// The number in the value field, within a tolerance either way, compared exactly: a count
// (1000) or a reading with its decimal point (440.0000); 440 and 440.0000 are the same number.
struct ExpectValue {
  Reading value;
  Reading tolerance;           // in the value's units: "0.0005", or a share of the value worked out
  std::string tolerance_text;  // as written ("5", "0.0005", "0.1%", "20ppm"), empty for 0
};
struct ExpectPin {
  enum class What { Level, Rising, Falling, Edges };
  Pin pin;
  What what = What::Level;
  bool level = false;           // Level
  std::uint64_t count = 0;      // Rising/Falling/Edges in the window
  std::uint64_t tolerance = 0;  // edges either way
};
// The gate is open while PB1 is low. Either one gate (`opens` and `closes`, each within
// `tolerance`; the step is decided at closes + tolerance) or every gate that lies wholly inside
// the window (`length` of each, `period` from one opening to the next).
struct ExpectGate {
  std::optional<Picos> opens, closes, length, period;
  Picos tolerance = 0;
};
// Diagnostics of a kind: a severity (warnings, violations, faults) or a report code, with its
// source or without ("HD44780:busy", "power-on-reset").
struct DiagnosticSelector {
  std::optional<Severity> severity;
  std::string source, code;
  std::string text;  // as written
};
// expect-no: none of the kinds in the window; expect-diagnostic: each of them at least once.
struct ExpectNo {
  std::vector<DiagnosticSelector> kinds;
};
struct ExpectExit {
  enum class State { Healthy, Stuck, Fault };
  State state = State::Healthy;
};
struct Screenshot {
  std::string file;
  PictureFormat format = PictureFormat::Png;
  LcdColour colour = LcdColour::Green;
};
struct Plot {
  std::string file;
};

struct Step {
  enum class Kind {
    SetSignal,
    SetPpm,
    ExpectLcd,
    ExpectValue,
    ExpectPin,
    ExpectGate,
    ExpectNo,
    ExpectDiagnostic,
    ExpectExit,
    Screenshot,
    Plot
  };
  Kind kind = Kind::ExpectLcd;
  int number = 0;  // 1-based, in file order
  Place place;
  Window window;
  SetSignal set_signal;
  SetPpm set_ppm;
  ExpectLcd lcd;
  ExpectValue value;
  ExpectPin pin;
  ExpectGate gate;
  ExpectNo no;
  ExpectExit exit;
  Screenshot screenshot;
  Plot plot;
  bool is_check() const { return kind != Kind::SetSignal && kind != Kind::SetPpm; }
};

const char* step_name(Step::Kind k);
// One line naming what the step does and when: `expect-value 1000 ± 2 by 2.5 s`.
std::string describe(const Step& s);

struct Scenario {
  std::string file;  // as given on the command line
  std::string name;  // the file's name: key, else the file name
  std::string image_path;
  std::shared_ptr<const ElfImage> image;
  Timing timing = Timing::Typical;
  Hd44780Timing::Clock lcd_clock = Hd44780Timing::Clock::Typical;
  double ppm = 0;
  bool lcd_warm = false;
  bool lcd_5v = false;
  bool crystal = true;
  std::string signal_text = "square:1k";
  SignalGenerator signal{Waveform::square(hz(1000))};
  Picos end = 0;  // device time the run lasts: `seconds`, else the latest step's time
  std::vector<Step> steps;
};

// What reading a file needs from outside it.
struct ReadOptions {
  std::string default_image;  // the image a file without `image:` runs
  std::string build_dir;      // where `image: NAME` finds NAME/gatecount.elf ("" : no such names)
  bool load_image = true;     // false: the image is named but not read (for checking files alone)
};

// Reads and checks a scenario file, loading its image: every error is a ScenarioError.
Scenario read_scenario(const std::string& path, const ReadOptions& opts);
// The same from the file's text (`path` names it in messages and resolves nothing).
Scenario parse_scenario(const std::string& path, const std::string& text, const ReadOptions& opts);

// The step names and keys, for --help.
std::string steps_help();

}  // namespace gcsim::scenario
