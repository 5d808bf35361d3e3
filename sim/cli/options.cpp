/*
 * Turns the words of the command line into a SimOptions and writes the help from the same table.
 * parse_options finds the row of each word that begins with '-' through find_option and passes the
 * value to the row's `set`, which converts it with the helpers above the table and stores it.
 * Checks that involve several options wait until the last word is read, so options may come in any
 * order. A refused value or combination leaves as a UsageError, and no partly filled SimOptions is
 * returned.
 */
#include "sim/cli/options.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/core/enum_names.hpp"
#include "sim/core/time.hpp"
#include "sim/devices/signal.hpp"

namespace gcsim {

namespace {

// `v`, read from `text`, when it is within lo..hi; else a usage error naming the range.
double in_range(const std::string& opt, const std::string& text, double v, double lo, double hi) {
  // Both ends belong to the range. A NaN would pass, since both comparisons are false for it, so
  // callers must rule it out first, as parse_number does.
  if (v < lo || v > hi) {
    // %g writes at most 13 characters for a double ("-1.79769e+308"), so two of them with " to "
    // fit well within 64.
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    throw UsageError(opt + ": " + text + " is out of range (" + range + ")");
  }
  return v;
}

// The one syntax of a number on the command line: an optional sign, digits with an optional
// fraction, an optional exponent ("20", "-35.5", "2e9"), and nothing else: no space, no hex
// ("0x10"), no "inf" or "nan", which strtod alone would take.
bool is_number(std::string_view s) {
  // `i` is the one cursor through the text; `digits` counts those on both sides of the point
  // together, so "5." and ".5" pass while "." and "-" do not.
  std::size_t i = 0, digits = 0;
  // Moves the shared cursor past a run of digits and returns its length, which may be 0.
  auto run = [&] {
    std::size_t n = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  digits = run();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += run();
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark must have a digit after it: "2e" and "2e+" are refused.
    if (run() == 0) return false;
  }
  // Whatever stopped the cursor early makes the text no number: "0x10" stops at the 'x', with i =
  // 1 of 4.
  return i == s.size();
}

double parse_number(const std::string& opt, const std::string& text, double lo, double hi) {
  // NAN stands for text of the wrong form, so the one isfinite test below refuses that as well as
  // a well-formed number too large for a double, such as "1e999", for which strtod returns
  // infinity.
  const double v = is_number(text) ? std::strtod(text.c_str(), nullptr) : NAN;
  if (!std::isfinite(v)) throw UsageError(opt + ": '" + text + "' is not a number");
  return in_range(opt, text, v, lo, hi);
}

// Seconds, with an optional unit: "6", "2s", "500ms", "250us".
double parse_seconds(const std::string& opt, const std::string& text, double lo, double hi) {
  // Walks back over the letters at the end: "500ms" splits into "500" and "ms". "2e9" ends in a
  // digit and stays whole, but "2e" becomes "2" with the unknown unit "e".
  std::size_t unit = text.size();
  while (unit > 0 && std::isalpha(static_cast<unsigned char>(text[unit - 1]))) --unit;
  const std::string number = text.substr(0, unit), suffix = text.substr(unit);
  // A unit alone, such as "ms", is caught here so that the message quotes the whole text and not
  // an empty number.
  if (number.empty()) throw UsageError(opt + ": '" + text + "' is not a number");
  // How many of the unit make one second; the number is divided by it, so 500 ms is 500 / 1e3 =
  // 0.5.
  double per_second;
  if (suffix.empty() || suffix == "s")
    per_second = 1;
  else if (suffix == "ms")
    per_second = 1e3;
  else if (suffix == "us")
    per_second = 1e6;
  else
    throw UsageError(opt + ": '" + text + "' has an unknown unit (use s, ms or us)");
  // The number is parsed without limits because lo and hi are in seconds: with hi = 1e6,
  // "2000000us" is 2 s and passes, though 2000000 by itself is above the limit. The range error
  // quotes the text with its unit.
  return in_range(opt, text, parse_number(opt, number, -HUGE_VAL, HUGE_VAL) / per_second, lo, hi);
}

// The choices of an enum option for --help, from the enum's own name table: "typical (270 kHz,
// default), slowest (190 kHz: ...) or fastest (350 kHz)".
template <class E, std::size_t N>
std::string choices(const EnumName<E> (&table)[N], E by_default) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    // With three names, the second follows ", " and the third " or ".
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += table[i].name;
    std::string note = table[i].note != nullptr ? table[i].note : "";
    // The mark of the default joins the table's own note inside one pair of brackets, or stands
    // there alone when the row has no note.
    if (table[i].value == by_default) note += note.empty() ? "default" : ", default";
    if (!note.empty()) text += " (" + note + ")";
  }
  return text;
}

// The value of an enum option, by its name in the enum's table.
template <class E, std::size_t N>
E named(const EnumName<E> (&table)[N], const std::string& opt, const std::string& text, const char* what) {
  // The condition tests whether a value was found, not the value itself, so the supply "3.3",
  // whose value is false, is a match like the others.
  if (std::optional<E> v = value_named(table, text)) return *v;
  throw UsageError(opt + ": '" + text + "' is not " + what + " (" + names_text(table) + ")");
}

// The time steps a waveform may have, and the board's two supplies of the display.
constexpr EnumName<Picos> kVcdTimescales[] = {{1, "1ps"}, {1000, "1ns"}, {10'000, "10ns"}};
// The value goes straight into board.lcd_5v, so true must stay with "5".
constexpr EnumName<bool> kLcdSupplies[] = {{false, "3.3"}, {true, "5"}};

// A text the board parses itself (a signal description, a gdb address): its one-line reason
// becomes the usage error.
template <class F>
auto parsed(F&& parse) {
  // Only std::invalid_argument is translated; other exceptions pass through. The reason is taken
  // over word for word, without the option's name in front.
  try {
    return parse();
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// One row per option. `value` names the argument an option takes (nullptr for a switch); both
// `--opt value` and `--opt=value` reach `set`, which parses it into its field. `help` may span
// lines ('\n'); `more`, when given, adds to it what is computed (an enum's choices); --help
// wraps and indents the lines. Adding an option is one row here and one field in SimOptions.
struct OptionRow {
  // Both `set` and `more` are plain function pointers, so the lambdas in the table cannot capture
  // anything: what they need comes in as arguments or is built inside them. `set` receives the
  // name as the user typed it, for its messages.
  const char* name;
  const char* value;
  const char* help;
  void (*set)(SimOptions& o, const std::string& name, const std::string& value);
  std::string (*more)() = nullptr;
  bool repeatable = false;  // may be given more than once (each adds); any other option only once
};

// The order of the rows is the order of --help and of option_names. Names must differ, since
// find_option stops at the first match. A row's help that depends on a default takes it from a
// freshly built SimOptions, BoardConfig or ValueField, so it follows a change of that default.
const OptionRow kOptions[] = {
    {"--freq", "HZ", "square wave of HZ on PA15 (0 to 100M; suffixes k and M; 0 is a constant low), default 1000",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // Blanks are refused before parse_frequency sees the text, in keeping with the number
       // syntax that --help promises.
       if (v.find_first_of(" \t\n") != std::string::npos) throw UsageError(n + ": '" + v + "' is not a number");
       // --freq and --signal both write board.signal and input; parse_options refuses the pair
       // after its loop, so neither silently replaces the other.
       o.board.signal = SignalGenerator(Waveform::square(parsed([&] { return parse_frequency(v); })));
       o.input = v;
     }},
    {"--signal", "SPEC",
     "input signal: const:0 | const:1 | square:F[,duty=D][,phase=DEG] | pulse:F,width=T\n"
     "faults on square/pulse: jitter=RMS[,seed=N] (Gaussian, on every edge),\n"
     "glitch=WIDTH[@DEG][,every=N] (extra pulse at DEG of each or every Nth period)\n"
     "or a schedule T=SIGNAL;T=SIGNAL;... with T like 0s, 2.5s, 300ms",
     [](SimOptions& o, const std::string&, const std::string& v) {
       // A description that does not parse throws here, so input is set only to text that was
       // accepted.
       o.board.signal = parsed([&] { return parse_signal(v); });
       o.input = v;
     }},
    {"--seconds", "S", "device time to run: 6, 2s, 500ms, 250us (default 6 s)",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // The limit of 1e6 s is 1e18 ps, which a signed 64-bit count can hold.
       o.seconds = from_seconds(parse_seconds(n, v, 0.0, 1e6));
       // Kept beside the value because "--seconds 6" and the default are the same number; under
       // --gdb the difference decides whether the run has an end.
       o.seconds_given = true;
     }},
    {"--vcd", "FILE",
     "waveform of PB1 (gate), PA15 (up to 100 kHz), the LCD bus (one-bit wires) and PE8 for\n"
     "GTKWave/PulseView",
     [](SimOptions& o, const std::string&, const std::string& v) { o.vcd = v; }},
    {"--vcd-timescale", "STEP", "the waveform's time step: 1ps (default), 1ns or 10ns (for PulseView)",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       o.vcd_timescale = named(kVcdTimescales, n, v, "a time step of the waveform");
     }},
    {"--vcd-bus", nullptr,
     "also the LCD data bus as one 4-bit vector LCD_D7_D4 (GTKWave shows it as a hex digit;\n"
     "sigrok/PulseView stop reading the file at its first change)",
     [](SimOptions& o, const std::string&, const std::string&) { o.vcd_bus = true; }},
    {"--trace", "FILE", "every peripheral access: time, PC, address, value, read or write",
     [](SimOptions& o, const std::string&, const std::string& v) { o.trace = v; }},
    {"--json", "FILE", "the timeline (LCD changes, diagnostics, summary) for scripts; - for standard output\n"
     "(everything else then goes to standard error)",
     [](SimOptions& o, const std::string&, const std::string& v) { o.json = v; }},
    {"--screenshot", "FILE", "the LCD at the end of the run, dot by dot: FILE.png or FILE.svg (403x91)",
     [](SimOptions& o, const std::string&, const std::string& v) { o.screenshot = v; }},
    {"--screenshot-at", "T",
     "also a screenshot at device time T (2.5s, 300ms; repeatable), to FILE-T.png\n"
     "or FILE-T.svg beside the --screenshot FILE",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // Adds to the list rather than replacing a value, which is why this row is repeatable.
       // Times equal after conversion, like 500ms and 0.5s, lead to one file name, and
       // check_outputs refuses the second use of a file.
       o.screenshot_at.push_back(from_seconds(parse_seconds(n, v, 0.0, 1e6)));
     },
     nullptr, true},
    {"--lcd-colour", "C", "panel of the screenshots: ",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       o.lcd_colour = named(kLcdColourNames, n, v, "a panel colour");
     },
     [] { return choices(kLcdColourNames, SimOptions{}.lcd_colour); }},
    {"--plot", "FILE", "the run as an SVG plot: gate, input, interrupts, values shown, diagnostics",
     [](SimOptions& o, const std::string&, const std::string& v) { o.plot = v; }},
    {"--no-crystal", nullptr, "a board without the 8 MHz crystal: HSERDY never comes",
     [](SimOptions& o, const std::string&, const std::string&) { o.board.crystal = false; }},
    {"--ppm", "E", "crystal error in parts per million (e.g. 20 or -35.5)",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // The limits are one percent either way, both included. A negative error can be given as a
       // separate word, because the parser takes the next word whatever it begins with.
       o.board.ppm = parse_number(n, v, -10000.0, 10000.0);
     }},
    {"--lcd-warm", nullptr, "the LCD was powered before the reset: its 40 ms internal reset is over",
     [](SimOptions& o, const std::string&, const std::string&) { o.board.lcd_warm = true; }},
    {"--lcd-supply", "V", "the LCD's supply: 3.3 (default; 40 ms power-on reset) or 5 (15 ms)",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       o.board.lcd_5v = named(kLcdSupplies, n, v, "a supply of the display");
     }},
    {"--gdb", "PORT",
     "halt at reset and serve gdb on 127.0.0.1:PORT (HOST:PORT for another address;\n"
     "PORT 0 picks a free one); the run has no end unless --seconds is given",
     [](SimOptions& o, const std::string&, const std::string& v) {
       o.gdb = parsed([&] { return gdb::parse_endpoint(v); });
     }},
    {"--checkpoint-memory", "MIB",
     "with --gdb: the memory the checkpoints for going back may hold (default 256; 0: none,\n"
     "every step back replays from reset)",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // parse_number alone would also take "2.5", "-1" or "1e3"; allowing digits only means the
       // cast to an integer below has no fraction to drop.
       if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
         throw UsageError(n + ": '" + v + "' is not a whole number of MiB");
       // The range is checked before the cast, so a long string of digits ends in a usage error
       // and not in a conversion that overflows. The upper limit of 65536 MiB is 64 GiB.
       o.checkpoint_mib = static_cast<std::size_t>(parse_number(n, v, 0, 65536));
     }},
    {"--timing", "T", "the processor's cycle counts: ",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       o.board.cpu.timing = named(kTimingNames, n, v, "a timing");
     },
     [] { return choices(kTimingNames, BoardConfig{}.cpu.timing); }},
    {"--lcd-clock", "C", "the display controller's oscillator: ",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       o.board.lcd_clock = named(kLcdClockNames, n, v, "a display clock");
     },
     [] { return choices(kLcdClockNames, BoardConfig{}.lcd_clock); }},
    {"--value-field", "ROW:COL:WIDTH",
     "where the display shows the number the summary, JSON and plot follow: row 1 or 2,\n"
     "first column (0-15), width; default ",
     [](SimOptions& o, const std::string& n, const std::string& v) {
       // Handled here and not with `parsed`, because this message needs the option's name put
       // before the parser's reason.
       try {
         o.board.value_field = parse_value_field(v);
       } catch (const std::invalid_argument& e) {
         throw UsageError(n + ": " + e.what());
       }
     },
     [] { return ValueField{}.option_text() + ", the firmware's field (" + ValueField{}.text() + ")"; }},
    {"--realtime", nullptr, "pace the run to the wall clock (a stuck processor runs to the end too)",
     [](SimOptions& o, const std::string&, const std::string&) { o.realtime = true; }},
    {"--no-fast-forward", nullptr, "execute idle polling loops instead of jumping to the next event",
     [](SimOptions& o, const std::string&, const std::string&) { o.board.cpu.fast_forward = false; }},
    {"--lenient", nullptr, "read unmodelled addresses as zero (with a warning) instead of a bus fault",
     [](SimOptions& o, const std::string&, const std::string&) { o.board.cpu.lenient = true; }},
    {"--keep-going", nullptr,
     "run on to the end after an interrupt storm or a lock-up (by default the run ends once one is\n"
     "named, with status 1)",
     [](SimOptions& o, const std::string&, const std::string&) { o.keep_going = true; }},
    {"--strict", nullptr, "timing violations give a non-zero exit status (4)",
     [](SimOptions& o, const std::string&, const std::string&) { o.strict = true; }},
    {"--quiet", nullptr, "print only the summary (no screens, no progress line)",
     [](SimOptions& o, const std::string&, const std::string&) { o.quiet = true; }},
    {"--help", nullptr, "this text", [](SimOptions& o, const std::string&, const std::string&) { o.help = true; }},
};

// Compares without regard to case on the side of `s` only, so `ending` must be given in lower
// case: "LCD.PNG" has the ending ".png". A name that is nothing but the ending does not count.
bool has_ending(const std::string& s, const char* ending) {
  std::string e = ending;
  if (s.size() <= e.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - e.size() + i])) != e[i]) return false;
  return true;
}

// Names match in full, with no abbreviations. "-h" yields the row of --help, so parse_options
// records both spellings under one name and "-h --help" is refused as given twice.
const OptionRow* find_option(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const OptionRow& row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace

// Joins a fixed introduction, the wrapped rows of kOptions and the list of exit statuses.
std::string usage_text() {
  std::string text =
      "usage: gatecount-sim [OPTION]... FIRMWARE.elf\n"
      "\n"
      "Runs a gatecount firmware image on the virtual STM32F407 board: the processor, clock tree,\n"
      "GPIO ports and timers, an HD44780 16x2 LCD on port D and a signal generator on PA15.\n"
      "An option's value follows it as the next word or after '=' (--seconds 3, --seconds=3).\n"
      "Each option is given at most once (--screenshot-at as often as wanted); --freq and --signal\n"
      "exclude each other. Numbers are decimals: 20, -35.5, 2e9 (no blanks, no hex).\n"
      "\n";
  // Help text starts at kColumn, and lines aim to stay within kWidth columns.
  constexpr std::size_t kColumn = 21, kWidth = 100;
  for (const OptionRow& row : kOptions) {
    std::string head = std::string("  ") + row.name;
    if (row.value != nullptr) head += std::string(" ") + row.value;
    // Pads to the help column, but leaves at least two blanks after a long name: "  --vcd FILE"
    // grows from 12 to 21, while "  --checkpoint-memory MIB", 25 long, becomes 27 and its first
    // help line starts further right.
    head.resize(std::max(kColumn, head.size() + 2), ' ');
    std::string help = row.help;
    if (row.more != nullptr) help += row.more();
    // Each line of the help, broken at the last space that keeps it within kWidth columns.
    for (std::string_view rest = help; !rest.empty();) {
      // One written line of the help; without a further '\n', find gives npos and the rest's
      // length is taken.
      std::size_t end = std::min(rest.find('\n'), rest.size());
      if (head.size() + end > kWidth) {
        // The search starts at the blank that may itself sit just past the limit: after a head of
        // 21 it looks from index 79 backwards, and breaking there leaves 79 characters, exactly
        // 100 columns in all.
        const std::size_t space = rest.rfind(' ', kWidth - head.size());
        // With no blank to break at, the line is left too long; a break at index 0 would only
        // print an empty one.
        if (space != std::string_view::npos && space > 0) end = space;
      }
      text += head;
      text += rest.substr(0, end);
      text += '\n';
      // The extra 1 drops the newline or blank at the break. The last piece has neither, hence the
      // min, without which the count would exceed what remains.
      rest.remove_prefix(std::min(rest.size(), end + 1));
      // From the second line on, blanks take the place of the option's name.
      head.assign(kColumn, ' ');
    }
  }
  // The statuses that a finished run can have are listed in the order in which exit_status tests
  // them: signal, lost output, processor, strict violations. A change of order there must be made
  // here too.
  text +=
      "\n"
      "Exit status (the first that holds):\n"
      "  129, 130, 143  ended early by SIGHUP, SIGINT or SIGTERM; summary, JSON, waveform and trace\n"
      "            still complete\n"
      "  3         a --vcd, --trace, --json, --plot or --screenshot file, or standard output, could not be\n"
      "            written completely (an output's old file then stays as it was)\n"
      "  1         the processor faulted, locked up or got stuck\n"
      "  4         with --strict: timing violations\n"
      "  2         a bad command line, an output that is the firmware, standard output or another\n"
      "            output, or a firmware file that cannot be loaded (nothing run, no file touched)\n"
      "  0         the run reached its end with the processor healthy\n";
  return text;
}

// Names come in table order. "-h" is not among them, as it is known to find_option and has no row.
std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const OptionRow& row : kOptions) names.emplace_back(row.name);
  return names;
}

// Works in two passes: the loop reads words and fills fields one option at a time, then the checks
// below it look at combinations. The first error found throws.
SimOptions parse_options(const std::vector<std::string>& args) {
  SimOptions o;
  // Holds the names from the table, not the spelling used, so that aliases count as the same
  // option.
  std::vector<std::string> given;
  auto was_given = [&](std::string_view name) { return std::find(given.begin(), given.end(), name) != given.end(); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option and is taken as the firmware's name.
    if (a.size() > 1 && a[0] == '-') {
      // Only the first '=' separates name and value, so "--signal=square:1k,duty=0.3" keeps its
      // second one. Without any '=', substr up to npos gives the whole word as the name.
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const OptionRow* row = find_option(name);
      if (row == nullptr) throw UsageError("unknown option '" + name + "' (see --help)");
      std::string value;
      if (row->value == nullptr) {
        if (eq != std::string::npos) throw UsageError(name + " takes no value");
      } else if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next word is used even when it begins with '-', which "--ppm -35.5" relies on;
        // stepping `i` keeps the loop from reading it again.
        value = args[++i];
      }
      // Catches "--vcd=", an empty next word and an option at the very end of the line alike.
      if (row->value != nullptr && value.empty()) throw UsageError(name + " needs a value");
      // Tested before `set` runs, so a second value never overwrites the first.
      if (!row->repeatable && was_given(row->name))
        throw UsageError(name + " is given twice (once is the most; which should hold?)");
      row->set(o, name, value);
      given.emplace_back(row->name);
    } else if (!o.firmware.empty()) {
      throw UsageError("more than one firmware file given ('" + o.firmware + "' and '" + a + "')");
    } else {
      // An empty word leaves this empty and so still counts as no firmware given.
      o.firmware = a;
    }
  }
  // Must come before the checks below, or --help by itself would fail for want of a firmware file.
  // Errors found in the loop still take precedence over the help.
  if (o.help) return o;
  if (was_given("--freq") && was_given("--signal")) throw UsageError("--freq and --signal exclude each other");
  if (o.firmware.empty()) throw UsageError("no firmware file given (see --help)");
  if (o.screenshot && !has_ending(*o.screenshot, ".png") && !has_ending(*o.screenshot, ".svg"))
    throw UsageError("--screenshot: '" + *o.screenshot + "' must end in .png or .svg");
  if (!o.screenshot_at.empty() && !o.screenshot)
    throw UsageError("--screenshot-at needs --screenshot FILE to name its pictures");
  // Checked only now because --seconds may come after --screenshot-at. A time equal to the end is
  // allowed: 6s with the default run of 6 s passes.
  for (Picos t : o.screenshot_at)
    if (t > o.seconds)
      throw UsageError("--screenshot-at: " + format_seconds(t) + " is after the end of the run (" +
                       format_seconds(o.seconds) + ")");
  if (o.vcd_bus && !o.vcd) throw UsageError("--vcd-bus needs --vcd FILE to write the waveform to");
  if (o.plot && !has_ending(*o.plot, ".svg")) throw UsageError("--plot: '" + *o.plot + "' must end in .svg");
  // vcd_timescale has a default, so the field cannot tell whether the option was used; the list of
  // given names can. The same holds for --lcd-colour below.
  if (was_given("--vcd-timescale") && !o.vcd) throw UsageError("--vcd-timescale needs --vcd FILE (the waveform it sets)");
  if (was_given("--lcd-colour") && !o.screenshot)
    throw UsageError("--lcd-colour needs --screenshot FILE (the pictures it colours)");
  // The board's records start again at every reset and step back, so files that cover a whole
  // run would cover only a part of it without saying so.
  if (o.checkpoint_mib && !o.gdb) throw UsageError("--checkpoint-memory needs --gdb (it is the budget for going back)");
  // Options that only refine a refused one, such as --vcd-bus or --screenshot-at, need no mention,
  // since the checks above let them through only together with it.
  if (o.gdb && (o.vcd || o.trace || o.json || o.plot || o.screenshot || o.realtime))
    throw UsageError(
        "--gdb: --vcd, --trace, --json, --plot, --screenshot and --realtime cannot be combined with it "
        "(a reset or a step back starts the board's records again)");
  return o;
}

std::string screenshot_path(const std::string& file, Picos at) {
  std::string t = format_seconds(at);
  // The formatted time has a blank before its unit, which is removed to keep the file name in one
  // word.
  t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
  std::size_t dot = file.rfind('.'), slash = file.rfind('/');
  // A dot before the last slash belongs to a folder, so "out.d/lcd" has no ending and becomes
  // "out.d/lcd-2.5s".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return file + "-" + t;
  return file.substr(0, dot) + "-" + t + file.substr(dot);
}

}  // namespace gcsim
