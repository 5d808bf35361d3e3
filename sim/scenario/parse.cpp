// Reading a scenario file with yaml-cpp: every node keeps its line and column, so each error
// names the place in the file it comes from.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/scenario/scenario.hpp"
#include "sim/stm32f407/map.hpp"

namespace gcsim::scenario {

namespace {

// The file being read, for messages.
struct Reader {
  // Starts every message, with or without a position.
  std::string file;

  [[noreturn]] void fail(const YAML::Mark& m, const std::string& what) const {
    if (m.is_null()) throw ScenarioError(file + ": " + what);
    throw ScenarioError(file + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1) + ": " + what);
  }
  [[noreturn]] void fail(const YAML::Node& n, const std::string& what) const { fail(n.Mark(), what); }

  // Returns the text as written, without YAML type conversion, so each caller decides what "5" or
  // "yes" means. A key with no value is refused, but a quoted empty string passes.
  std::string scalar(const YAML::Node& n, const std::string& key) const {
    if (!n.IsScalar())
      fail(n, key + ": expected a single value, not " + (n.IsMap() ? "a map" : n.IsSequence() ? "a list" : "nothing"));
    return n.Scalar();
  }
};

// Both nodes are kept so that an error can point at the key (unknown, misplaced) or at the value
// (malformed).
struct Entry {
  std::string key;
  YAML::Node key_node, value;
};

// The entries of a map, in file order; a key given twice is an error.
std::vector<Entry> entries(const Reader& r, const YAML::Node& map, const std::string& what) {
  if (!map.IsMap()) r.fail(map, what + " must be a map of keys (key: value)");
  std::vector<Entry> out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) r.fail(it->first, what + ": a key must be a word");
    const std::string key = it->first.Scalar();
    // The comparison with the entries collected so far puts the error at the second occurrence.
    // Later code relies on keys being unique.
    for (const Entry& e : out)
      if (e.key == key) r.fail(it->first, what + ": key '" + key + "' is given twice");
    out.push_back({key, it->first, it->second});
  }
  return out;
}

[[noreturn]] void unknown_key(const Reader& r, const Entry& e, const std::string& what,
                              const std::vector<std::string>& known) {
  std::string list;
  for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
  r.fail(e.key_node, "unknown key '" + e.key + "' in " + what + " (known: " + list + ")");
}

// Accepts "2", "2.5", ".5" and "5.", but not ".", "1.2.3" or anything with a sign or a unit.
bool is_plain_number(const std::string& s) {
  if (s.empty()) return false;
  unsigned dots = 0;
  for (char c : s) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots <= 1 && s != ".";
}

Picos time_of(const Reader& r, const YAML::Node& n, const std::string& key) {
  std::string s = r.scalar(n, key);
  // A bare number means seconds: "1.5" is parsed as "1.5s", while "5ms" goes through unchanged.
  if (is_plain_number(s)) s += "s";
  try {
    return parse_time(s);
  } catch (const std::invalid_argument& e) {
    r.fail(n, key + ": " + e.what());
  }
}

// Both bounds are inclusive.
double number_of(const Reader& r, const YAML::Node& n, const std::string& key, double lo, double hi) {
  const std::string s = r.scalar(n, key);
  char* end = nullptr;
  // strtod sets errno when a value overflows but never clears it, so an old error would otherwise
  // reject a good number.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // strtod also accepts "inf" and "nan". The finite test matters most for NaN, which compares
  // false with both bounds and would pass the range check below.
  if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) r.fail(n, key + ": '" + s + "' is not a number");
  if (v < lo || v > hi) {
    std::ostringstream range;
    range << lo << " to " << hi;
    r.fail(n, key + ": " + s + " is out of range (" + range.str() + ")");
  }
  return v;
}

std::int64_t integer_of(const Reader& r, const YAML::Node& n, const std::string& key, std::int64_t lo,
                        std::int64_t hi) {
  const std::string s = r.scalar(n, key);
  // Skips one leading minus if something follows it. A lone "-" keeps i at 0 and fails the digit
  // test, an empty string fails i == s.size(), and "+5" is refused because only a minus is allowed
  // for.
  std::size_t i = s.size() > 1 && s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.size() > 19 || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    r.fail(n, key + ": '" + s + "' is not a whole number");
  const std::int64_t v = std::stoll(s);
  if (v < lo || v > hi)
    r.fail(n, key + ": " + s + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return v;
}

bool bool_of(const Reader& r, const YAML::Node& n, const std::string& key) {
  std::string s = r.scalar(n, key);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "yes" || s == "on") return true;
  if (s == "false" || s == "no" || s == "off") return false;
  // Back to the spelling in the file, since s was lowered for the comparison.
  s = n.Scalar();
  r.fail(n, key + ": '" + s + "' is not true or false");
}

// Matches case exactly and collects the words as it goes, so that when none matches the message
// can list them all. The first match wins, which lets several words share one value, such as
// "high" and "1".
template <class T>
T word_of(const Reader& r, const YAML::Node& n, const std::string& key,
          const std::vector<std::pair<const char*, T>>& words) {
  const std::string s = r.scalar(n, key);
  std::string list;
  for (const auto& [w, v] : words) {
    if (s == w) return v;
    list += (list.empty() ? "" : ", ") + std::string(w);
  }
  r.fail(n, key + ": '" + s + "' is not one of " + list);
}

// Each test runs only if the one before it held, so the characters looked at are known to exist.
// The letters may be in either case: "pb1" gives port B, bit 1.
Pin pin_of(const Reader& r, const YAML::Node& n) {
  const std::string s = r.scalar(n, "pin");
  static const std::string kPorts = "ABCDEH";
  bool ok = s.size() >= 3 && s.size() <= 4 && (s[0] == 'P' || s[0] == 'p');
  Pin p;
  if (ok) {
    p.port = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
    ok = kPorts.find(p.port) != std::string::npos &&
         std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  if (ok) {
    p.bit = static_cast<unsigned>(std::stoul(s.substr(2)));
    // A two-digit number must not start with 0: "PA05" is refused, while "PB0" has three
    // characters and passes. "PB16" fails the upper limit.
    ok = p.bit <= 15 && !(s.size() == 4 && s[2] == '0');
  }
  if (!ok) r.fail(n, "unknown pin '" + s + "' (the board has ports A to E and H, pins 0 to 15: PB1, PE8, PA15, PD12)");
  return p;
}

// A tolerance on a count: "5" counts, "0.1%" or "20ppm" of `of`.
// A number as the display writes it, or as a tolerance is written: exact, never through a double.
Reading reading_of(const Reader& r, const YAML::Node& n, const std::string& key, const std::string& text,
                   int max_digits, bool signed_ok) {
  if (const auto v = parse_reading(text, max_digits, signed_ok)) return *v;
  r.fail(n, key + ": '" + text + "' is not a number of at most " + std::to_string(max_digits) +
                " digits with at most one decimal point (1000, 440.0000)");
}

// Counts or units either way ("3", "0.0005"), or a share of the expected value ("0.1%", "20ppm"),
// worked out exactly.
Reading tolerance_of(const Reader& r, const YAML::Node& n, const Reading& of, std::string& text) {
  // The caller gets the tolerance as written, unit included, next to the computed value.
  text = r.scalar(n, "tolerance");
  std::string s = text;
  // Decimal places by which a share is scaled down: 2 for a percentage, 6 for ppm. So "0.1%" of
  // 1000 is 1, and "20ppm" of 1000000 is 20. Blanks before the unit are dropped further down,
  // which allows "20 ppm".
  int shift = 0;
  if (s.size() > 1 && s.back() == '%') {
    shift = 2;
    s.pop_back();
  } else if (s.size() > 3 && s.substr(s.size() - 3) == "ppm") {
    shift = 6;
    s.resize(s.size() - 3);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  constexpr int kToleranceDigits = 18;
  const auto t = parse_reading(s, kToleranceDigits);
  if (!t) r.fail(n, "tolerance: '" + text + "' is not a number of counts, a percentage or ppm");
  // A plain count does not depend on the expected value.
  if (shift == 0) return *t;
  // The magnitude of the expected value is used, so that a share of -440 is as positive as a share
  // of 440.
  const auto share = scaled_product(*t, Reading{of.units < 0 ? -of.units : of.units, of.decimals}, shift);
  if (!share) r.fail(n, "tolerance: '" + text + "' has more digits than a tolerance can hold");
  return *share;
}

// Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped. "5
// Ω" takes four bytes but counts as 3.
std::size_t glyphs(const std::string& utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Strips spaces only, not tabs or other white space.
std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  // Without this, a row of blanks would pass npos to substr, which throws.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Any key other than "text" and "exact" is taken as a regular expression, so callers must pass one
// of the three names.
TextMatch text_of(const Reader& r, const YAML::Node& n, const std::string& key) {
  TextMatch m;
  m.text = r.scalar(n, key);
  if (key == "text") {
    m.mode = TextMatch::Mode::Trimmed;
    // Measured after trimming, as surrounding spaces play no part in the comparison. The text
    // itself is stored untrimmed.
    if (glyphs(trim(m.text)) > Hd44780::kColumns)
      r.fail(n, "text: \"" + m.text + "\" is longer than a row (16 characters)");
  } else if (key == "exact") {
    m.mode = TextMatch::Mode::Exact;
    const std::size_t len = glyphs(m.text);
    if (len > Hd44780::kColumns) r.fail(n, "exact: \"" + m.text + "\" is longer than a row (16 characters)");
    // Padded to the full row, so that matches() can compare whole strings: "ABC" gets 13 spaces on
    // a 16-column row. Counting characters keeps the padding right for text beyond ASCII.
    m.text.append(Hd44780::kColumns - len, ' ');
  } else {
    m.mode = TextMatch::Mode::Regex;
    try {
      // Compiled once here, so that a bad pattern is reported at its place in the file before
      // anything runs. Copies of the match share the compiled object.
      m.re = std::make_shared<const std::regex>(m.text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      r.fail(n, "regex: /" + m.text + "/ is not a regular expression (" + e.what() + ")");
    }
  }
  return m;
}

// Either a severity word, which returns early without a source or code, or a pair split at the
// first colon: "HD44780:busy" gives source "HD44780" and code "busy". Both halves must be
// non-empty and the whole must hold no space.
DiagnosticSelector selector_of(const Reader& r, const YAML::Node& n) {
  DiagnosticSelector d;
  d.text = r.scalar(n, "kind");
  static const std::pair<const char*, Severity> kWords[] = {
      {"warnings", Severity::Warning},    {"warning", Severity::Warning}, {"violations", Severity::Violation},
      {"violation", Severity::Violation}, {"faults", Severity::Fault},    {"fault", Severity::Fault}};
  for (const auto& [w, s] : kWords)
    if (d.text == w) {
      d.severity = s;
      return d;
    }
  const std::size_t colon = d.text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == d.text.size() || d.text.find(' ') != std::string::npos)
    r.fail(n, "unknown diagnostic kind '" + d.text +
                  "' (warnings, violations, faults, or SOURCE:code such as HD44780:busy or CPU:hardfault)");
  d.source = d.text.substr(0, colon);
  d.code = d.text.substr(colon + 1);
  return d;
}

// The keys every step may take for its time.
const std::vector<std::string> kTimeKeys = {"at", "after", "by", "until", "within", "for", "from"};

// Which time keys a step takes.
enum class Times {
  Instant,    // at, after (required)
  AnyCheck,   // any of the time keys (one required)
  Window,     // by/until/within/for with from: a window (required)
  Optional,   // at, after, or none: the end of the run
  RunWindow,  // from, until, by, or none: the whole run
};

// One row of the step table: it ties the name used in the file to the kind, the time rule applied
// by window() and the keys that are accepted.
struct StepForm {
  const char* name;
  Step::Kind kind;
  Times times;
  std::vector<std::string> keys;  // besides the time keys
};

// The one table behind name lookup, key checking and step_name(). A new step needs a row here, a
// case in ScenarioReader::step() and a line in steps_help(). Being a local static, it is built on
// first use, whatever the order in which other globals are set up.
const std::vector<StepForm>& step_forms() {
  static const std::vector<StepForm> kForms = {
      {"set-signal", Step::Kind::SetSignal, Times::Instant, {"signal"}},
      {"set-ppm", Step::Kind::SetPpm, Times::Instant, {"ppm"}},
      {"expect-lcd", Step::Kind::ExpectLcd, Times::AnyCheck, {"row", "text", "exact", "regex"}},
      {"expect-value", Step::Kind::ExpectValue, Times::AnyCheck, {"value", "tolerance"}},
      {"expect-pin",
       Step::Kind::ExpectPin,
       Times::AnyCheck,
       {"pin", "level", "rising", "falling", "edges", "tolerance"}},
      {"expect-gate", Step::Kind::ExpectGate, Times::Window, {"opens", "closes", "length", "period", "tolerance"}},
      {"expect-no", Step::Kind::ExpectNo, Times::RunWindow, {"kinds"}},
      {"expect-diagnostic", Step::Kind::ExpectDiagnostic, Times::RunWindow, {"kinds"}},
      {"expect-exit", Step::Kind::ExpectExit, Times::Optional, {"state"}},
      {"screenshot", Step::Kind::Screenshot, Times::Optional, {"file", "colour", "color"}},
      {"plot", Step::Kind::Plot, Times::Optional, {"file"}},
  };
  return kForms;
}

// A step's time keys, read against the previous step's time. `run` marks a window that is to
// cover the whole run (filled in once the end is known).
struct TimeKeys {
  // Whole entries rather than parsed times, so that window() can report a conflict at the key. The
  // odd spelling of forr avoids the C++ keyword.
  std::optional<Entry> at, after, by, until, within, forr, from;
};

// Good for one file: the previous time, the time marks and the gate window build up as steps are
// read in file order. A second read() on the same object would start from the state left by the
// first.
class ScenarioReader {
 public:
  ScenarioReader(std::string file, const ReadOptions& opts) : r_{std::move(file)}, opts_(opts) {}

  Scenario read(const std::string& text) {
    std::vector<YAML::Node> docs;
    try {
      // All documents are loaded, not just the first, so that a second one is reported instead of
      // ignored.
      docs = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
      r_.fail(e.mark, e.msg);
    }
    if (docs.empty() || docs[0].IsNull())
      r_.fail(YAML::Mark::null_mark(), "the file is empty (a scenario has name:, steps: ...)");
    if (docs.size() > 1) r_.fail(docs[1].Mark(), "a second document: a file holds one scenario");
    return scenario(docs[0]);
  }

 private:
  Scenario scenario(const YAML::Node& root) {
    Scenario sc;
    sc.file = r_.file;
    // The default name is the last part of the path. Without a slash, npos + 1 wraps to 0 and the
    // whole string is used.
    sc.name = r_.file.substr(r_.file.find_last_of('/') + 1);
    std::optional<Picos> seconds;
    YAML::Node seconds_node, steps;
    // Tells a missing steps: key, reported for the whole map, from one that is there with an
    // unusable value, reported at that value.
    bool have_steps = false;
    // Held until the steps are checked, so that a mistake in the file is reported before any image
    // is loaded.
    std::optional<Entry> image;
    for (const Entry& e : entries(r_, root, "the scenario")) {
      if (e.key == "name")
        sc.name = r_.scalar(e.value, e.key);
      else if (e.key == "image")
        image = e;
      else if (e.key == "timing")
        sc.timing =
            word_of<Timing>(r_, e.value, e.key,
                            {{"typical", Timing::Typical}, {"fastest", Timing::Fastest}, {"slowest", Timing::Slowest}});
      else if (e.key == "lcd-clock")
        sc.lcd_clock = word_of<Hd44780Timing::Clock>(r_, e.value, e.key,
                                                     {{"typical", Hd44780Timing::Clock::Typical},
                                                      {"slowest", Hd44780Timing::Clock::Slowest},
                                                      {"fastest", Hd44780Timing::Clock::Fastest}});
      else if (e.key == "ppm")
        sc.ppm = number_of(r_, e.value, e.key, -1000, 1000);
      else if (e.key == "signal") {
        sc.signal_text = r_.scalar(e.value, e.key);
        sc.signal = signal_of(e.value, e.key);
      } else if (e.key == "lcd-warm")
        sc.lcd_warm = bool_of(r_, e.value, e.key);
      else if (e.key == "lcd-supply")
        sc.lcd_5v = word_of<bool>(r_, e.value, e.key, {{"3.3", false}, {"5", true}});
      else if (e.key == "crystal")
        sc.crystal = bool_of(r_, e.value, e.key);
      else if (e.key == "seconds") {
        seconds = time_of(r_, e.value, e.key);
        seconds_node = e.value;
        // Checked before the length is used as the end of the run, where 0 would look like no
        // length at all.
        if (*seconds == 0 || *seconds > 100'000 * kPsPerSecond)
          r_.fail(e.value, "seconds: must be more than 0 and at most 100000 s");
      } else if (e.key == "steps") {
        steps = e.value;
        have_steps = true;
      } else
        unknown_key(r_, e, "the scenario",
                    {"name", "image", "timing", "lcd-clock", "ppm", "signal", "lcd-warm", "lcd-supply", "crystal",
                     "seconds", "steps"});
    }
    if (!have_steps) r_.fail(root.Mark(), "the scenario has no steps: key");
    if (!steps.IsSequence() || steps.size() == 0)
      r_.fail(steps, "steps: expected a list of steps (- expect-lcd: {...})");
    // File order matters: window() counts relative times from the step read before.
    for (std::size_t i = 0; i < steps.size(); ++i) sc.steps.push_back(step(steps[i], static_cast<int>(i) + 1));

    // The end of the run, and the windows that cover it.
    Picos latest = 0;
    // Finds the latest known end, which need not belong to the last step: at: 1, by: 3 and at: 2
    // give 3 s. Windows still open at the end hold kNever and must be left out, or the run would
    // have no end.
    for (const Step& s : sc.steps)
      if (s.window.to != kNever) latest = std::max(latest, s.window.to);
    // An explicit seconds: wins, even when it is shorter than the steps need; the loop below then
    // reports the first step that lies beyond it.
    sc.end = seconds.value_or(latest);
    if (sc.end == 0) r_.fail(root.Mark(), "no step has a time and there is no seconds: to say how long to run");
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      Step& s = sc.steps[i];
      // Replaces the kNever markers. A step without a time has both bounds open and becomes an
      // instant at the end of the run; a run-wide window has only its end open.
      if (s.window.to == kNever) s.window.to = sc.end;
      if (s.window.from == kNever) s.window.from = sc.end;
      if (s.window.to > sc.end)
        r_.fail(time_marks_[i], "step " + std::to_string(s.number) + " (" + step_name(s.kind) + ") at " +
                                    format_seconds(s.window.to) +
                                    " is after the end of the run (seconds: " + format_seconds(sc.end) + ")");
      // Can happen only now that the end is known: from: 5 without until:, in a run of 3 s, gives
      // a window from 5 to 3.
      if (s.window.from > s.window.to)
        r_.fail(time_marks_[i], "step " + std::to_string(s.number) + " (" + step_name(s.kind) +
                                    "): its window starts at " + format_seconds(s.window.from) + ", after its end " +
                                    format_seconds(s.window.to));
    }
    sc.image_path = image ? image_path(*image) : opts_.default_image;
    // Without load_image the scenario is still checked in full, and image_path is set, but no ELF
    // file has to exist.
    if (opts_.load_image) {
      try {
        sc.image =
            std::make_shared<const ElfImage>(ElfImage::load(sc.image_path, stm32f407::cpu_memory_map().loadable()));
      } catch (const std::exception& e) {
        // Blames the image: value when the file named one. The default image has no place in the
        // file, so the second message carries no position.
        if (image) r_.fail(image->value, std::string("image: ") + e.what());
        r_.fail(YAML::Mark::null_mark(), std::string("the default image: ") + e.what());
      }
    }
    return sc;
  }

  std::string image_path(const Entry& e) {
    const std::string s = r_.scalar(e.value, e.key);
    if (s.empty()) r_.fail(e.value, "image: no file given");
    // A word with no slash and no .elf ending is the name of a build image: "firmware-etr-filter"
    // becomes "firmware-etr-filter/gatecount.elf" under build_dir. Anything else is a path and is
    // used as written. The length test keeps the substr start from wrapping below zero.
    const bool name = s.find('/') == std::string::npos && (s.size() < 4 || s.substr(s.size() - 4) != ".elf");
    if (!name) return s;
    if (opts_.build_dir.empty()) r_.fail(e.value, "image: '" + s + "' names a build's image, but no build is known");
    return opts_.build_dir + "/" + s + "/gatecount.elf";
  }

  SignalGenerator signal_of(const YAML::Node& n, const std::string& key) {
    try {
      return parse_signal(r_.scalar(n, key));
    } catch (const std::invalid_argument& e) {
      r_.fail(n, key + ": " + e.what());
    }
  }

  // Works in a fixed order: find the form, sort the keys into time keys and others, read the
  // values for the kind, then work out the window. The window comes last because it depends on
  // what a pin step counts and on whether a gate step names one gate.
  Step step(const YAML::Node& item, int number) {
    const std::string what = "step " + std::to_string(number);
    if (!item.IsMap() || item.size() != 1)
      r_.fail(item, what + ": expected one step name with its keys (- expect-lcd: {row: 1, text: ...})");
    const YAML::Node name_node = item.begin()->first, body = item.begin()->second;
    // A name that is not a scalar becomes "", which matches no form and ends in the unknown step
    // message.
    const std::string name = name_node.IsScalar() ? name_node.Scalar() : "";
    const auto& forms = step_forms();
    auto form = std::find_if(forms.begin(), forms.end(), [&](const StepForm& s) { return name == s.name; });
    if (form == forms.end()) {
      std::string list;
      for (const StepForm& s : forms) list += (list.empty() ? "" : ", ") + std::string(s.name);
      r_.fail(name_node, what + ": unknown step '" + name + "' (steps: " + list + ")");
    }
    Step s;
    s.kind = form->kind;
    s.number = number;
    s.place = {name_node.Mark().line + 1, name_node.Mark().column + 1};
    const std::string where = what + " (" + form->name + ")";

    // The short forms: expect-no: [violations, faults], expect-exit: stuck.
    std::vector<Entry> keys;
    // A short form is rewritten as if its one key had been given, with the step name standing in
    // as the key for error positions. The code below then treats both forms alike.
    const bool diagnostics = s.kind == Step::Kind::ExpectNo || s.kind == Step::Kind::ExpectDiagnostic;
    if (diagnostics && !body.IsMap())
      keys.push_back({"kinds", name_node, body});
    else if (s.kind == Step::Kind::ExpectExit && body.IsScalar())
      keys.push_back({"state", name_node, body});
    else
      keys = entries(r_, body, where);

    TimeKeys t;
    // entries() has already refused repeated keys, so emplace() drops nothing.
    std::map<std::string, Entry> given;
    for (const Entry& e : keys) {
      // Points at the matching TimeKeys member, or is null for any other key. Every time key is
      // accepted here for every step; whether it fits is decided in window().
      std::optional<Entry>* slot = e.key == "at"       ? &t.at
                                   : e.key == "after"  ? &t.after
                                   : e.key == "by"     ? &t.by
                                   : e.key == "until"  ? &t.until
                                   : e.key == "within" ? &t.within
                                   : e.key == "for"    ? &t.forr
                                   : e.key == "from"   ? &t.from
                                                       : nullptr;
      if (slot != nullptr) {
        *slot = e;
        continue;
      }
      if (std::find(form->keys.begin(), form->keys.end(), e.key) == form->keys.end()) {
        std::vector<std::string> known = form->keys;
        known.insert(known.end(), kTimeKeys.begin(), kTimeKeys.end());
        unknown_key(r_, e, where, known);
      }
      given.emplace(e.key, e);
    }
    // Null means the key was not given. The pointer goes into given, which does not change after
    // the loop above.
    auto value = [&](const char* key) -> const YAML::Node* {
      auto it = given.find(key);
      return it == given.end() ? nullptr : &it->second.value;
    };
    // For required keys: it either returns the value or throws, since fail() does not return.
    auto need = [&](const char* key) -> const YAML::Node& {
      if (const YAML::Node* v = value(key)) return *v;
      r_.fail(name_node, where + ": needs " + key + ":");
    };

    switch (s.kind) {
      case Step::Kind::SetSignal: {
        s.set_signal.text = r_.scalar(need("signal"), "signal");
        s.set_signal.signal = signal_of(need("signal"), "signal");
        break;
      }
      case Step::Kind::SetPpm: s.set_ppm.ppm = number_of(r_, need("ppm"), "ppm", -1000, 1000); break;
      case Step::Kind::ExpectLcd: lcd_step(s, where, name_node, value); break;
      case Step::Kind::ExpectValue: {
        // The value must be read before the tolerance, which may be a share of it.
        s.value.value =
            reading_of(r_, need("value"), "value", r_.scalar(need("value"), "value"), ScreenLog::kMaxDigits, true);
        if (const YAML::Node* tol = value("tolerance"))
          s.value.tolerance = tolerance_of(r_, *tol, s.value.value, s.value.tolerance_text);
        break;
      }
      case Step::Kind::ExpectPin: pin_step(s, where, name_node, value, need); break;
      case Step::Kind::ExpectGate: gate_step(s, where, name_node, value, t); break;
      case Step::Kind::ExpectNo:
      case Step::Kind::ExpectDiagnostic: {
        const YAML::Node& kinds = need("kinds");
        // A single kind may stand without brackets. Both diagnostic steps store their kinds in
        // s.no; s.kind tells them apart.
        if (kinds.IsScalar())
          s.no.kinds.push_back(selector_of(r_, kinds));
        else if (kinds.IsSequence() && kinds.size() > 0)
          for (std::size_t i = 0; i < kinds.size(); ++i) s.no.kinds.push_back(selector_of(r_, kinds[i]));
        else
          r_.fail(kinds, where + ": expected a kind or a list of kinds ([violations, faults])");
        break;
      }
      case Step::Kind::ExpectExit:
        s.exit.state = word_of<ExpectExit::State>(r_, need("state"), "expect-exit",
                                                  {{"healthy", ExpectExit::State::Healthy},
                                                   {"stuck", ExpectExit::State::Stuck},
                                                   {"fault", ExpectExit::State::Fault}});
        break;
      case Step::Kind::Screenshot: {
        s.screenshot.file = r_.scalar(need("file"), "file");
        try {
          // The format follows from the file name, so a wrong ending is reported now and not when
          // the picture is due.
          s.screenshot.format = picture_format(s.screenshot.file);
        } catch (const std::invalid_argument&) {
          r_.fail(need("file"), "file: '" + s.screenshot.file + "' must end in .png or .svg");
        }
        const YAML::Node* colour = value("colour") ? value("colour") : value("color");
        if (colour)
          s.screenshot.colour =
              word_of<LcdColour>(r_, *colour, "colour", {{"green", LcdColour::Green}, {"blue", LcdColour::Blue}});
        break;
      }
      case Step::Kind::Plot: {
        s.plot.file = r_.scalar(need("file"), "file");
        if (s.plot.file.size() < 4 || s.plot.file.substr(s.plot.file.size() - 4) != ".svg")
          r_.fail(need("file"), "file: '" + s.plot.file + "' must end in .svg");
        break;
      }
    }
    window(s, where, name_node, *form, t);
    return s;
  }

  // Exactly one of the three text keys may be given, and the second one found is where the error
  // points. The chosen mode applies to each row of the step.
  template <class Value>
  void lcd_step(Step& s, const std::string& where, const YAML::Node& name_node, Value value) {
    const char* mode = nullptr;
    for (const char* k : {"text", "exact", "regex"}) {
      if (!value(k)) continue;
      if (mode) r_.fail(*value(k), where + ": give one of text, exact and regex, not " + mode + " and " + k);
      mode = k;
    }
    if (!mode) r_.fail(name_node, where + ": needs text:, exact: or regex:");
    const YAML::Node& texts = *value(mode);
    if (const YAML::Node* row = value("row")) {
      // Row 0 stands for both rows, and then the text must be a list of two, stored in row order.
      // With row 1 or 2 there is a single text, and a list is refused by scalar().
      s.lcd.row = word_of<int>(r_, *row, "row", {{"1", 1}, {"2", 2}, {"both", 0}});
    }
    if (s.lcd.row == 0) {
      if (!texts.IsSequence() || texts.size() != 2)
        r_.fail(texts,
                where + ": both rows: " + mode + ": takes a list of two texts, row 1 and row 2 (or give row: 1 or 2)");
      for (std::size_t i = 0; i < 2; ++i) s.lcd.texts.push_back(text_of(r_, texts[i], mode));
    } else {
      s.lcd.texts.push_back(text_of(r_, texts, mode));
    }
  }

  // A pin step checks either a level or a number of edges, never both. The choice in s.pin.what
  // later decides in window() which time keys fit.
  template <class Value, class Need>
  void pin_step(Step& s, const std::string& where, const YAML::Node& name_node, Value value, Need need) {
    s.pin.pin = pin_of(r_, need("pin"));
    const char* what = nullptr;
    for (const char* k : {"level", "rising", "falling", "edges"}) {
      if (!value(k)) continue;
      if (what) r_.fail(*value(k), where + ": give one of level, rising, falling and edges, not " + what + " and " + k);
      what = k;
    }
    if (!what) r_.fail(name_node, where + ": needs level: (high or low) or a number of rising:, falling: or edges:");
    const std::string w = what;
    if (w == "level") {
      s.pin.what = ExpectPin::What::Level;
      s.pin.level =
          word_of<bool>(r_, *value("level"), "level", {{"high", true}, {"low", false}, {"1", true}, {"0", false}});
      // A level has nothing to be tolerant about, so the key is refused and not silently ignored.
      if (value("tolerance")) r_.fail(*value("tolerance"), where + ": tolerance: is for a number of edges");
      return;
    }
    s.pin.what = w == "rising"    ? ExpectPin::What::Rising
                 : w == "falling" ? ExpectPin::What::Falling
                                  : ExpectPin::What::Edges;
    s.pin.count = static_cast<std::uint64_t>(integer_of(r_, *value(what), w, 0, INT64_MAX));
    if (const YAML::Node* tol = value("tolerance"))
      s.pin.tolerance = static_cast<std::uint64_t>(integer_of(r_, *tol, "tolerance", 0, INT64_MAX));
    // Runs after what and count are set, because it rejects falling: and edges: for an input pin
    // and lets rising: through.
    if (s.pin.pin.is_input() && s.pin.what != ExpectPin::What::Rising)
      r_.fail(*value(what), where + ": PA15 is the signal generator's output: count its rising: edges");
  }

  // Two separate uses share this step: opens: with closes: describes one gate, and length: and
  // period: describe every gate in a window. Mixing them is refused.
  template <class Value>
  void gate_step(Step& s, const std::string& where, const YAML::Node& name_node, Value value, const TimeKeys& t) {
    for (const char* k : {"opens", "closes", "length", "period"}) {
      if (!value(k)) continue;
      Picos v = time_of(r_, *value(k), k);
      // The conditional selects one of the optional members itself, not a copy, so the assignment
      // stores into the step.
      std::string key = k;
      (key == "opens"    ? s.gate.opens
       : key == "closes" ? s.gate.closes
       : key == "length" ? s.gate.length
                         : s.gate.period) = v;
    }
    if (const YAML::Node* tol = value("tolerance")) s.gate.tolerance = time_of(r_, *tol, "tolerance");
    const bool one = s.gate.opens || s.gate.closes, each = s.gate.length || s.gate.period;
    if (one && each)
      r_.fail(name_node,
              where + ": give opens: and closes: for one gate, or length:/period: for each gate in a window, not both");
    if (!one && !each) r_.fail(name_node, where + ": needs opens: and closes:, or length: and/or period:");
    // One gate brings its own window. With closes: 2 and a tolerance of 0.1 it runs from 0 to 2.1
    // s, so that a late but acceptable closing edge still falls inside. Any time key would
    // contradict this and is refused.
    if (one) {
      if (!s.gate.opens || !s.gate.closes) r_.fail(name_node, where + ": opens: and closes: go together");
      if (*s.gate.closes <= *s.gate.opens) r_.fail(*value("closes"), where + ": the gate closes before it opens");
      for (const auto* k : {&t.at, &t.after, &t.by, &t.until, &t.within, &t.forr, &t.from})
        if (*k)
          r_.fail((*k)->key_node, where + ": one gate's window comes from opens: and closes:, not " + (*k)->key + ":");
      // PB1 is watched from the start, so that a gate off its time is reported where it was.
      gate_window_ = Window{Window::Kind::Run, 0, *s.gate.closes + s.gate.tolerance};
    }
  }

  // The step's window from its time keys.
  void window(Step& s, const std::string& where, const YAML::Node& name_node, const StepForm& form, const TimeKeys& t) {
    // from: is left out because it only shifts the start of a window; the six others each set a
    // time, and at most one may be given.
    std::vector<const Entry*> given;
    for (const auto* k : {&t.at, &t.after, &t.by, &t.until, &t.within, &t.forr})
      if (*k) given.push_back(&**k);
    if (given.size() > 1)
      r_.fail(given[1]->key_node,
              where + ": give one time, not both " + given[0]->key + ": and " + given[1]->key + ":");
    const Entry* time = given.empty() ? nullptr : given[0];
    YAML::Mark mark = time ? time->key_node.Mark() : name_node.Mark();
    Times times = form.times;
    // Edges cannot be counted at an instant, so a counting pin step needs a window although its
    // form allows any check.
    if (s.kind == Step::Kind::ExpectPin && s.pin.what != ExpectPin::What::Level) times = Times::Window;
    if (s.kind == Step::Kind::ExpectGate && s.gate.opens) {
      // Leaves previous_ untouched, so an after: or within: in the next step still counts from the
      // step before this gate.
      s.window = *gate_window_;
      time_marks_.push_back(name_node.Mark());
      return;
    }
    auto refuse = [&](const Entry& e, const char* takes) {
      r_.fail(e.key_node, where + ": " + e.key + ": does not fit this step, which takes " + takes);
    };
    // at: and after: name a point in time; the other four describe a stretch.
    const bool instant_key = time && (time->key == "at" || time->key == "after");
    switch (times) {
      case Times::Instant:
        if (!time) r_.fail(name_node, where + ": needs a time: at: or after:");
        if (!instant_key) refuse(*time, "at: or after:");
        break;
      case Times::AnyCheck:
        if (!time) r_.fail(name_node, where + ": needs a time: at:, after:, by:, until:, within: or for:");
        break;
      case Times::Window:
        if (!time || instant_key)
          r_.fail(time ? time->key_node : name_node,
                  where + ": needs a window: until: or by: (from: its start), or for:/within:");
        break;
      case Times::Optional:
        if (time && !instant_key) refuse(*time, "at: or after: (or nothing: the end of the run)");
        break;
      case Times::RunWindow:
        if (time && (instant_key || time->key == "within" || time->key == "for"))
          refuse(*time, "from: and until: (or nothing: the whole run)");
        break;
    }
    // Without by: or until:, from: has no end to go with. Only run-wide steps may use it alone, as
    // their window ends with the run.
    if (t.from && (!time || instant_key) && times != Times::RunWindow) refuse(*t.from, "from: only with by: or until:");
    if (t.from && time && (time->key == "within" || time->key == "for"))
      r_.fail(t.from->key_node,
              where + ": from: goes with by: or until:; within: and for: count from the previous step");

    // With the previous step at 2 s, by: 5 covers 2 to 5 s for an ordinary check, while until: 5
    // on expect-no covers 0 to 5 s.
    const Picos from = t.from ? time_of(r_, t.from->value, "from") : times == Times::RunWindow ? 0 : previous_;
    if (!time) {
      // The whole run (or from `from`), or an instant at its end: filled in once the end is known.
      s.window = times == Times::RunWindow ? Window{Window::Kind::Run, from, kNever}
                                           : Window{Window::Kind::At, kNever, kNever};
      // Each way out of window() that does not throw adds one mark, because scenario() looks them
      // up by step index.
      time_marks_.push_back(mark);
      return;
    }
    const Picos v = time_of(r_, time->value, time->key);
    auto later = [&](Picos d) {
      // Compares without forming the sum first, and keeps the result below kNever, which is
      // reserved as the marker for an open bound.
      if (previous_ > kNever - 1 - d) r_.fail(time->value, time->key + ": too late");
      return previous_ + d;
    };
    const std::string& k = time->key;
    // With the previous step at 2 s, after: 3 is the instant 5 s, within: 3 is met at some point
    // from 2 to 5 s, and for: 3 must hold from 2 to 5 s.
    if (k == "at")
      s.window = {Window::Kind::At, v, v};
    else if (k == "after")
      s.window = {Window::Kind::At, later(v), later(v)};
    else if (k == "by")
      s.window = {Window::Kind::By, from, v};
    else if (k == "until")
      s.window = {Window::Kind::Until, from, v};
    else if (k == "within")
      s.window = {Window::Kind::By, previous_, later(v)};
    else
      s.window = {Window::Kind::Until, previous_, later(v)};
    // Edges, gates and diagnostics are counted over their window.
    if (times == Times::Window || times == Times::RunWindow) s.window.kind = Window::Kind::Run;
    // With the previous step at 5 s, until: 3 is refused unless an earlier from: is given. An at:
    // has equal bounds and passes even when it lies before the previous step.
    if (s.window.from > s.window.to)
      r_.fail(time->value, where + ": " + k + ": " + format_seconds(s.window.to) + " comes before the window's start " +
                               format_seconds(s.window.from) +
                               (t.from ? "" : " (the previous step's time; give from:)"));
    // The end of the window is the reference for the next relative time, so after: 1 following by:
    // 5 means 6 s, even if the check is met earlier. An at: that goes back in time moves the
    // reference back too.
    previous_ = s.window.to;
    time_marks_.push_back(mark);
  }

  Reader r_;
  // Held by reference: the options must outlive the reader.
  const ReadOptions& opts_;
  Picos previous_ = 0;                  // the previous timed step's time
  std::vector<YAML::Mark> time_marks_;  // per step: where its time was given
  // Set by gate_step() for a single gate and read by window() in the same step.
  std::optional<Window> gate_window_;
};

}  // namespace

// Exact relies on text_of() having padded the text, so the row must come at full width. Regex
// matches anywhere in the row; a pattern has to use ^ and $ to cover all of it.
bool TextMatch::matches(const std::string& row) const {
  switch (mode) {
    case Mode::Trimmed: return trim(row) == trim(text);
    case Mode::Exact: return row == text;
    case Mode::Regex: return std::regex_search(row, *re);
  }
  return false;
}

// Returns the name used in scenario files, so messages match what the user wrote. The pointer is
// to a string literal and stays valid.
const char* step_name(Step::Kind k) {
  for (const StepForm& s : step_forms())
    if (s.kind == k) return s.name;
  return "?";
}

// Written by hand and not derived from step_forms(), so a changed key or step has to be changed
// here as well.
std::string steps_help() {
  return R"(
Scenario files (YAML, one scenario a file):
  name: TEXT        image: ELF, or an image of this build by name (firmware-etr-filter)
  signal: SPEC      ppm: E    timing: typical|fastest|slowest    lcd-clock: typical|slowest|fastest
  lcd-warm: true    lcd-supply: 3.3|5    crystal: false    seconds: S (how long to run)
  steps: a list of steps, each with its keys and a time:
    at: T, after: D (from the previous step's time)    an instant
    by: T, within: D      met at some instant up to then    until: T, for: D   held throughout
    from: T               where a by/until window starts (default: the previous step's time)
  set-signal    signal: SPEC, at: T           the input from T on (any --signal description)
  set-ppm       ppm: E, at: T                 the crystal's error from T on
  expect-lcd    row: 1|2|both, text: TEXT     the row without its leading and trailing spaces
                (or exact: the 16 characters, or regex: RE searched in the row)
  expect-value  value: N [, tolerance: N|P%|Pppm]   the number row 2 shows (1000, 440.0000)
  expect-pin    pin: PB1, level: high|low     or rising:|falling:|edges: N [tolerance: N] in a window
  expect-gate   opens: T, closes: T, tolerance: D   one gate (PB1 low), or length: D and/or
                period: D with from:/until:   every gate in that window
  expect-no     [violations, faults, warnings, SOURCE:code]   none in the run (or from:/until:)
  expect-diagnostic  [the same kinds]         each reported at least once in the run (or window)
  expect-exit   healthy|stuck|fault           the processor at the end (or at:)
  screenshot    file: F.png|F.svg [, colour: green|blue], at: T   the display (default: at the end)
  plot          file: F.svg                   the run so far as a plot (default: at the end)
)";
}

// Works on text already in memory; path is not opened and serves for messages and the default
// name.
Scenario parse_scenario(const std::string& path, const std::string& text, const ReadOptions& opts) {
  return ScenarioReader(path, opts).read(text);
}

Scenario read_scenario(const std::string& path, const ReadOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot read the scenario: " + std::strerror(errno));
  std::ostringstream text;
  // For an empty file this sets the fail state on text and not on in, so the check below passes
  // and the reader reports that the file is empty.
  text << in.rdbuf();
  if (in.bad()) throw ScenarioError(path + ": cannot read the scenario: " + std::strerror(errno));
  return parse_scenario(path, text.str(), opts);
}

}  // namespace gcsim::scenario
