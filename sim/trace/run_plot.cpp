/*
 * Turns a RunRecord into one SVG string and, on request, writes that string to a file. The drawing
 * starts in svg(), which stacks the lanes from the top down, writes the head with the height that
 * results, then appends the axis and the lanes. Lanes share one time mapping, x(), and one integer
 * binning, bin_start() and bin_of(), so a moment lands at the same horizontal place in all of
 * them. A lane gathers its items first and then chooses between drawing them singly and drawing
 * one summary per bin. The record is only read, by reference, and must outlive the drawing.
 */
#include "sim/trace/run_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "sim/core/text.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim {

namespace {

// Page layout in SVG user units (pixels).
constexpr double kPageWidth = 1200, kLeft = 185, kRight = 1170, kTop = 34;
// svg() adds this gap below the last lane too, and takes it off again when it places the lower end
// of the grid lines.
constexpr double kLaneGap = 22;
// Half the bins of the other lanes, since a marker is a circle 8 pixels wide: 985 pixels over 170
// bins leave about 5.8 pixels a bin, where 340 would leave 2.9.
constexpr std::size_t kDiagBins = RunPlot::kBins / 2;
// Counted in bytes, the three dots included, before esc() lengthens the text.
constexpr std::size_t kMessageChars = 100;
// Summary bars reach a little into the next bin, so that a renderer leaves no hairline between them.
constexpr double kBinOverlap = 0.4;

// One decimal is enough for a coordinate and keeps the file small. The decimal point comes from
// the C locale in force, and SVG needs a dot, so LC_NUMERIC has to stay "C".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Makes text fit for element content and for double-quoted attributes. It works byte by byte, and
// bytes from 0x80 up pass unchanged, so UTF-8 survives; without the cast to unsigned char they
// would count as control characters wherever char is signed.
std::string esc(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default:
        // XML 1.0 admits no control characters other than tab and newline.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
          o += ' ';
        else
          o += c;
    }
  }
  return o;
}

// Callers shorten first and escape afterwards, so the cut cannot fall inside an entity such as
// &amp;. A message of 101 bytes keeps its first 97 and gets the dots.
std::string shorten(const std::string& s) {
  return s.size() <= kMessageChars ? s : s.substr(0, kMessageChars - 3) + "...";
}

// The vertical place of one lane. top stays 0 until svg() has stacked the lanes, so nothing may be
// drawn from a Lane before that loop has run.
struct Lane {
  const char* id;
  const char* title;
  double top = 0, height = 0;
  double bottom() const { return top + height; }
};

// Draws one record. It keeps a reference, so a Plotter must not outlive the RunRecord it was
// given.
class Plotter {
 public:
  // A run of length 0 is drawn as 1 ps long, because x() and the axis divide by the length.
  explicit Plotter(const RunRecord& r) : r_(r), end_(std::max<Picos>(r.end, 1)) {}

  // The stacking comes first, as the page height and the length of the grid lines both follow from
  // the final y.
  std::string svg() {
    double y = kTop;
    Lane gate{"gate", "PB1 gate (open)", 0, 34}, input{"input", "input frequency", 0, 64},
        irq{"interrupts", "gate-end interrupts", 0, 34}, disp{"display", "value shown", 0, 74},
        diag{"diagnostics", "warnings, violations", 0, 48};
    for (Lane* l : {&gate, &input, &irq, &disp, &diag}) {
      l->top = y;
      y += l->height + kLaneGap;
    }
    // Room for the tick labels: the lanes and gaps end at y = 34 + 254 + 110 = 398, the labels
    // stand at 394, and the page is 424 high.
    const double height = y + 26;
    head_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kPageWidth) + "\" height=\"" + num(height) +
            "\" viewBox=\"0 0 " + num(kPageWidth) + " " + num(height) +
            "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    // The class names must match those the lanes write. The three for diagnostics are the texts of
    // to_string(Severity), so a change of those texts would leave the markers without a colour.
    head_ +=
        "<style>.lane-title{fill:#222}.axis,.tick-label{fill:#555;font-size:11px}.grid{stroke:#e4e4e4}"
        ".frame{fill:none;stroke:#bbb}.gate-open{fill:#7aa6d6}.pin-low{fill:#d8d8d8}.unrecorded{fill:#eee}.step{fill:"
        "none;stroke:#1f5fa8;stroke-width:1.5}"
        ".envelope{fill:#1f5fa8;opacity:.45}.irq{stroke:#b5480b;stroke-width:1.2}.irq-bin{fill:#b5480b}"
        ".value,.freq{fill:#123;font-size:11px}.warning{fill:#e0a800}.violation{fill:#d03030}.fault{fill:#7a0ca8}"
        "</style>\n";
    // The record's own end, not end_, so that an empty run is titled with its true length.
    head_ += "<title>gatecount run, " + seconds_text(r_.end) + " of device time</title>\n";
    head_ += "<text class=\"lane-title\" x=\"8\" y=\"18\">gatecount run, " + seconds_text(r_.end) +
             " of device time</text>\n";
    std::string body;
    // SVG paints in document order: with the axis first, the grid lines lie beneath the lanes.
    body += axis(kTop - 6, y - kLaneGap + 4);
    body += gate_lane(gate);
    body += input_lane(input);
    body += irq_lane(irq);
    body += display_lane(disp);
    body += diag_lane(diag);
    return head_ + body + "</svg>\n";
  }

 private:
  // Times beyond the end are pinned to the right edge. A quarter of the way through the run gives
  // 185 + 0.25 * 985 = 431.25.
  double x(Picos t) const {
    t = std::min(t, end_);
    return kLeft + static_cast<double>(t) / static_cast<double>(end_) * (kRight - kLeft);
  }
  // Bin i covers the times from bin_start(i) up to, but not including, bin_start(i + 1), and
  // bin_start(bins) is exactly end_. The product needs 128 bits: a run of 16 hours is 5.76e16 ps,
  // and 340 times that no longer fits in 64. In a run of fewer picoseconds than bins, some bins
  // have no width.
  Picos bin_start(std::size_t i, std::size_t bins) const {
    return static_cast<Picos>(static_cast<u128>(end_) * i / bins);
  }
  // The result is a valid index for times at or past the end too. Because bin_start() rounds down,
  // a time equal to a bin's start can land one bin early: with end_ 10 and 4 bins the starts are
  // 0, 2, 5 and 7, yet t = 2 gives 2 * 4 / 10 = 0. It does not land late, so a loop walking
  // forward from here misses no bin.
  std::size_t bin_of(Picos t, std::size_t bins) const {
    if (t >= end_) return bins - 1;
    return static_cast<std::size_t>(static_cast<u128>(t) * bins / end_);
  }
  // The lowest and highest value of the steps (a, b, value) that overlap each bin; none for a bin
  // they all miss.
  template <class Step, class V, class Less = std::less<>>
  std::vector<std::optional<std::pair<V, V>>> bin_ranges(const std::vector<Step>& steps, V Step::*value,
                                                         Less less = {}) const {
    // A bin stays empty until a step touches it, which lets the callers tell "no value" from a
    // value of 0.
    std::vector<std::optional<std::pair<V, V>>> r(RunPlot::kBins);
    for (const Step& st : steps)
      for (std::size_t i = bin_of(st.a, RunPlot::kBins); i < RunPlot::kBins && bin_start(i, RunPlot::kBins) < st.b;
           ++i) {
        const V v = st.*value;
        // The first value in a bin becomes both ends of its range and later ones widen it. `less`
        // has to order values as the lane places them, or lowest and highest would be drawn upside
        // down.
        r[i] = r[i] ? std::pair{std::min(r[i]->first, v, less), std::max(r[i]->second, v, less)} : std::pair{v, v};
      }
    return r;
  }
  // The stretch of a lane after its log stopped keeping entries.
  std::string unrecorded(const Lane& l, Picos from, const char* what) const {
    // Callers pass the smaller of the log's limit and end_, so a log that is complete arrives here
    // as end_ and gets no band.
    if (from >= end_) return "";
    return rect(
        "unrecorded", x(from), l.top + 1, x(end_) - x(from), l.height - 2,
        std::string(what) + " not recorded after " + seconds_text(from) + ": the log keeps its first entries only");
  }
  // Leaves the group open: the lane function has to append the closing tag after its last item.
  static std::string open_lane(const Lane& l, const std::string& title) {
    return "<g class=\"lane\" id=\"lane-" + std::string(l.id) + "\">\n<text class=\"lane-title\" x=\"8\" y=\"" +
           num(l.top + l.height / 2 + 4) + "\">" + esc(title) + "</text>\n<rect class=\"frame\" x=\"" + num(kLeft) +
           "\" y=\"" + num(l.top) + "\" width=\"" + num(kRight - kLeft) + "\" height=\"" + num(l.height) + "\"/>\n";
  }
  // Takes the title as plain text and escapes it here. The minimum width of half a pixel keeps
  // short items visible: 10 ms in a run of an hour would be 0.003 pixels wide.
  static std::string rect(const char* cls, double x0, double y0, double w, double h, const std::string& title) {
    return "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x0) + "\" y=\"" + num(y0) + "\" width=\"" +
           num(std::max(w, 0.5)) + "\" height=\"" + num(h) + "\"><title>" + esc(title) + "</title></rect>\n";
  }

  // Ticks at 1, 2 or 5 times a power of ten seconds, at most ten of them.
  std::string axis(double y0, double y1) const {
    // Steps are tried from 1 ns upwards, and the first that divides the run into at most ten
    // intervals wins. For six seconds 0.5 s gives 12, too many, and 1 s gives 6, so the ticks
    // stand at 0 to 6 s. A run shorter than 1 ns gets the tick at 0 alone.
    const double total = to_seconds(end_);
    double step = 1e-9;
    for (double p = 1e-9; p < 1e9; p *= 10) {
      bool found = false;
      for (double m : {1.0, 2.0, 5.0})
        if (total / (m * p) <= 10) {
          step = m * p;
          found = true;
          break;
        }
      if (found) break;
    }
    // Just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives 0.30, rounded up
    // to 1, and 0.02 gives 1.70, rounded up to 2. The 1e-9 keeps a power of ten such as 0.01,
    // whose logarithm may come out a hair above 2, from getting a third decimal.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::string s = "<g class=\"time-axis\">\n";
    for (long k = 0;; ++k) {
      // Multiplied out from k instead of summed, so that rounding errors do not pile up; the small
      // margin in the test below keeps a tick that falls on the very end of the run.
      double t = static_cast<double>(k) * step;
      if (t > total * (1 + 1e-12)) break;
      double xp = kLeft + t / total * (kRight - kLeft);
      char label[40];
      std::snprintf(label, sizeof label, "%.*f s", decimals, t);
      s += "<line class=\"grid\" x1=\"" + num(xp) + "\" y1=\"" + num(y0) + "\" x2=\"" + num(xp) + "\" y2=\"" + num(y1) +
           "\"/>\n<text class=\"tick-label\" x=\"" + num(xp) + "\" y=\"" + num(y1 + 14) + "\" text-anchor=\"middle\">" +
           label + "</text>\n";
    }
    return s + "</g>\n";
  }

  // A low entry opens an interval that lasts until the next entry, or until the log's knowledge
  // ends.
  std::string gate_lane(const Lane& l) const {
    // Open intervals: PB1 low once the timer has driven it high (the gate stays closed for the
    // first period); a low before that is the pin before the timer runs.
    std::vector<std::pair<Picos, Picos>> open;
    // Holds one interval: should several lows come before the first high, the last of them is
    // kept.
    std::optional<std::pair<Picos, Picos>> before_timer;
    bool driven_high = false;
    // Beyond this time the pin's level is unknown, so intervals stop here instead of carrying the
    // last level on to the end.
    const Picos known = std::min(end_, r_.gate_until);
    for (std::size_t i = 0; i < r_.gate.size(); ++i) {
      if (r_.gate[i].time >= known) break;
      if (r_.gate[i].level) {
        driven_high = true;
        continue;
      }
      // The outer min trims an interval whose next change lies past the known time: low at 5 s,
      // next change at 7 s, known up to 6 s gives 5 to 6 s.
      Picos e = std::min(i + 1 < r_.gate.size() ? r_.gate[i + 1].time : known, known);
      if (driven_high)
        open.emplace_back(r_.gate[i].time, e);
      else
        before_timer = {r_.gate[i].time, e};
    }
    std::string s = open_lane(l, "PB1 low: gate open (" + std::to_string(open.size()) + ")");
    s += unrecorded(l, known, "PB1");
    if (before_timer) {
      auto [a, b] = *before_timer;
      s += rect("pin-low", x(a), l.top + 2, x(b) - x(a), l.height - 4,
                "PB1 low from " + seconds_text(a) + " to " + seconds_text(b) + ", before the timer drives it");
    }
    if (open.size() <= RunPlot::kMaxItems) {
      for (auto [a, b] : open)
        s += rect("gate-open", x(a), l.top + 2, x(b) - x(a), l.height - 4,
                  "PB1 low (gate open) from " + seconds_text(a) + " to " + seconds_text(b) + " (" +
                      seconds_text(b - a) + ")");
    } else {
      // Open time per bin, as the sum of the overlaps. With bins of 100 ps, an interval from 150
      // to 320 adds 50 to bin 1, 100 to bin 2 and 20 to bin 3. Intervals do not overlap one
      // another, so a sum cannot exceed the width of its bin.
      std::vector<Picos> open_in(RunPlot::kBins, 0);
      for (auto [a, b] : open)
        for (std::size_t i = bin_of(a, RunPlot::kBins); i < RunPlot::kBins && bin_start(i, RunPlot::kBins) < b; ++i)
          open_in[i] += std::min(b, bin_start(i + 1, RunPlot::kBins)) - std::max(a, bin_start(i, RunPlot::kBins));
      for (std::size_t i = 0; i < RunPlot::kBins; ++i) {
        Picos a = bin_start(i, RunPlot::kBins), b = bin_start(i + 1, RunPlot::kBins);
        // The width test also guards the division below against a bin of no width.
        if (open_in[i] == 0 || b <= a) continue;
        double frac = static_cast<double>(open_in[i]) / static_cast<double>(b - a);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%.1f %%", 100 * frac);
        // Bars grow from the bottom of the lane: a bin that is open a quarter of the time gets
        // 0.25 * 30 = 7.5 pixels.
        double h = (l.height - 4) * frac;
        s += rect("gate-open", x(a), l.bottom() - 2 - h, x(b) - x(a) + kBinOverlap, h,
                  std::string("PB1 low (gate open) ") + pct + " of the time from " + seconds_text(a) + " to " +
                      seconds_text(b));
      }
    }
    return s + "</g>\n";
  }

  // A segment lasts until the next one starts or the run ends, so the steps join without gaps,
  // which the path below relies on.
  std::string input_lane(const Lane& l) const {
    struct Step {
      Picos a, b;
      MilliHz f;
      std::string label;
    };
    std::vector<Step> steps;
    for (std::size_t i = 0; i < r_.input.size(); ++i) {
      const SignalSegment& seg = r_.input[i];
      if (seg.start >= end_) break;
      Picos b = i + 1 < r_.input.size() ? std::min(r_.input[i + 1].start, end_) : end_;
      const Waveform& w = seg.wave;
      // A constant level has no frequency: it is drawn on the 0 Hz line and only its label tells
      // high from low.
      if (w.kind == Waveform::Kind::Square)
        steps.push_back({seg.start, b, w.frequency, format_frequency(w.frequency)});
      else
        steps.push_back({seg.start, b, 0, std::string("constant ") + (w.level ? "high" : "low")});
    }
    // Starting at 1 and not 0 keeps y() from dividing by zero when no segment is a square wave.
    MilliHz fmax = 1;
    for (const Step& st : steps) fmax = std::max(fmax, st.f);
    // 0 Hz sits 3 pixels above the bottom and the highest frequency 17 below the top, which leaves
    // room for a label above the line.
    auto y = [&](MilliHz f) {
      return l.bottom() - 3 - static_cast<double>(f) / static_cast<double>(fmax) * (l.height - 20);
    };
    std::string s = open_lane(l, "input frequency");
    s += "<text class=\"axis\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(y(fmax) + 4) + "\" text-anchor=\"end\">" +
         esc(format_frequency(fmax)) + "</text>\n<text class=\"axis\" x=\"" + num(kLeft - 4) + "\" y=\"" +
         num(y(0) + 4) + "\" text-anchor=\"end\">0 Hz</text>\n";
    if (steps.size() <= RunPlot::kMaxItems) {
      std::string d;
      double label_end = -1;
      std::string labels;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        // The first step moves to its start, later ones go vertically to their new level; then
        // each runs horizontally to its end.
        d += (i == 0 ? "M" + num(x(st.a)) + " " + num(y(st.f)) : "V" + num(y(st.f))) + "H" + num(x(st.b));
        // A label that would start inside the previous drawn one is left out, though its step is
        // still drawn. Widths are estimated at 7 pixels a character plus 10, so ten characters
        // reserve 80 pixels.
        if (x(st.a) >= label_end) {
          labels += "<text class=\"freq\" x=\"" + num(x(st.a) + 3) + "\" y=\"" + num(y(st.f) - 4) + "\"><title>" +
                    esc(st.label + " from " + seconds_text(st.a)) + "</title>" + esc(st.label) + "</text>\n";
          label_end = x(st.a) + 7.0 * static_cast<double>(st.label.size()) + 10;
        }
      }
      if (!d.empty()) s += "<path class=\"step\" d=\"" + d + "\"/>\n" + labels;
    } else {
      const auto ranges = bin_ranges(steps, &Step::f);
      for (std::size_t i = 0; i < RunPlot::kBins; ++i) {
        if (!ranges[i]) continue;
        const auto [lo, hi] = *ranges[i];
        Picos a = bin_start(i, RunPlot::kBins), b = bin_start(i + 1, RunPlot::kBins);
        s += rect("envelope", x(a), y(hi) - 1, x(b) - x(a) + kBinOverlap, y(lo) - y(hi) + 2,
                  "input " + format_frequency(lo) + " to " + format_frequency(hi) + " from " + seconds_text(a) +
                      " to " + seconds_text(b));
      }
    }
    return s + "</g>\n";
  }

  // Entries are not filtered by time: one past the end is drawn at the right edge, or counted in
  // the last bin. The title says "recorded" when the log stopped early, as the number is then only
  // what was kept.
  std::string irq_lane(const Lane& l) const {
    std::string s = open_lane(l, "gate-end interrupts (" + std::to_string(r_.interrupts.size()) +
                                     (r_.interrupts_until < end_ ? " recorded" : "") + ")");
    s += unrecorded(l, std::min(end_, r_.interrupts_until), "gate-end interrupts");
    if (r_.interrupts.size() <= RunPlot::kMaxItems) {
      for (Picos t : r_.interrupts)
        s += "<line class=\"irq\" x1=\"" + num(x(t)) + "\" y1=\"" + num(l.top + 3) + "\" x2=\"" + num(x(t)) +
             "\" y2=\"" + num(l.bottom() - 3) + "\"><title>gate-end interrupt at " + seconds_text(t) +
             "</title></line>\n";
    } else {
      std::vector<std::size_t> n(RunPlot::kBins, 0);
      for (Picos t : r_.interrupts) ++n[bin_of(t, RunPlot::kBins)];
      // At least 1, since this branch has more than kMaxItems entries to spread, so the division
      // below is defined. Heights are relative to the busiest bin, which gets the full 28 pixels;
      // a bin with a quarter of its count gets 7.
      std::size_t most = *std::max_element(n.begin(), n.end());
      for (std::size_t i = 0; i < RunPlot::kBins; ++i) {
        if (n[i] == 0) continue;
        Picos a = bin_start(i, RunPlot::kBins), b = bin_start(i + 1, RunPlot::kBins);
        double h = (l.height - 6) * static_cast<double>(n[i]) / static_cast<double>(most);
        s += rect("irq-bin", x(a), l.bottom() - 3 - h, x(b) - x(a) + kBinOverlap, h,
                  std::to_string(n[i]) + " gate-end interrupts from " + seconds_text(a) + " to " + seconds_text(b));
      }
    }
    return s + "</g>\n";
  }

  // Screens without a number leave gaps between the steps, so unlike the input line this one can
  // be broken.
  std::string display_lane(const Lane& l) const {
    struct Step {
      Picos a, b;
      Reading v;
    };
    // By value: a decimal reading (50.00003) sits among the counts where its number puts it.
    auto less = [](const Reading& p, const Reading& q) { return compare(p, q) < 0; };
    std::vector<Step> steps;
    for (std::size_t i = 0; i < r_.display.size(); ++i) {
      const auto& sh = r_.display[i];
      if (sh.time >= end_) break;
      Picos b = i + 1 < r_.display.size() ? std::min(r_.display[i + 1].time, end_) : end_;
      if (!sh.value) continue;
      // A screen that changed outside the value field continues the step before it, so the title
      // counts values and not screens. The same number coming back after a gap starts a new step.
      if (!steps.empty() && steps.back().b == sh.time && steps.back().v == *sh.value)
        steps.back().b = b;
      else
        steps.push_back({sh.time, b, *sh.value});
    }
    // With no steps both keep the default reading, so the lane counts as flat and gets no axis
    // labels.
    Reading vmin, vmax;
    if (!steps.empty()) {
      vmin = vmax = steps.front().v;
      for (const Step& st : steps) {
        vmin = std::min(vmin, st.v, less);
        vmax = std::max(vmax, st.v, less);
      }
    }
    const bool flat = compare(vmax, vmin) == 0;
    // Positions only: the texts drawn are the readings' own digits.
    auto y = [&](const Reading& v) {
      // With a single value the divisor below would be 0; the line goes through the middle of the
      // lane instead.
      if (flat) return l.top + l.height / 2;
      return l.bottom() - 4 -
             (v.approximate() - vmin.approximate()) / (vmax.approximate() - vmin.approximate()) * (l.height - 22);
    };
    std::string s = open_lane(l, "value shown (" + std::to_string(steps.size()) + ")");
    if (!flat)
      s += "<text class=\"axis\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(y(vmax) + 4) + "\" text-anchor=\"end\">" +
           vmax.text() + "</text>\n<text class=\"axis\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(y(vmin) + 4) +
           "\" text-anchor=\"end\">" + vmin.text() + "</text>\n";
    // The reading goes in unescaped, as its text consists of digits, a point and a minus sign; the
    // tooltip is escaped.
    auto label = [&](double xp, double yp, const Reading& v, const std::string& when) {
      return "<text class=\"value\" x=\"" + num(xp) + "\" y=\"" + num(yp) + "\"><title>" + esc(when) + "</title>" +
             v.text() + "</text>\n";
    };
    if (steps.size() <= RunPlot::kMaxItems) {
      std::string d, labels;
      double label_end = -1;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        // After a gap the path has to move to the new start; a vertical stroke there would extend
        // the line from the wrong place.
        bool joined = i > 0 && steps[i - 1].b == st.a;
        d += (joined ? "V" + num(y(st.v)) : "M" + num(x(st.a)) + " " + num(y(st.v))) + "H" + num(x(st.b));
        double w = 7.0 * static_cast<double>(st.v.text().size()) + 8;
        if (x(st.a) >= label_end) {
          labels += label(x(st.a) + 2, y(st.v) - 4, st.v, st.v.text() + " shown from " + seconds_text(st.a));
          label_end = x(st.a) + w;
        }
      }
      if (!d.empty()) s += "<path class=\"step\" d=\"" + d + "\"/>\n" + labels;
    } else {
      const auto ranges = bin_ranges(steps, &Step::v, less);
      for (std::size_t i = 0; i < RunPlot::kBins; ++i) {
        if (!ranges[i]) continue;
        const auto [lo, hi] = *ranges[i];
        Picos a = bin_start(i, RunPlot::kBins), b = bin_start(i + 1, RunPlot::kBins);
        s += rect("envelope", x(a), y(hi) - 1, x(b) - x(a) + kBinOverlap, y(lo) - y(hi) + 2,
                  "values " + lo.text() + " to " + hi.text() + " from " + seconds_text(a) + " to " +
                      seconds_text(b));
      }
      // A value every 120 pixels, as the display showed it at that time.
      std::size_t k = 0;
      // Eight samples, at x = 185, 305 and so on to 1025; the 40 pixels kept free stop a label
      // from running past the right edge.
      for (double xp = kLeft; xp < kRight - 40; xp += 120) {
        // These times rise, so k only has to move forward. steps cannot be empty in this branch.
        Picos t = static_cast<Picos>((xp - kLeft) / (kRight - kLeft) * static_cast<double>(end_));
        while (k + 1 < steps.size() && steps[k + 1].a <= t) ++k;
        // The sample may fall into a gap with no value, and then nothing is written.
        if (steps[k].a <= t && t < steps[k].b)
          s += label(xp + 2, l.top + 12, steps[k].v, steps[k].v.text() + " shown at " + seconds_text(t));
      }
    }
    return s + "</g>\n";
  }

  std::string diag_lane(const Lane& l) const {
    // Pointers into the record's own vector, which stays unchanged while the plot is drawn.
    std::vector<const Diagnostic*> items;
    for (const Diagnostic& d : r_.diagnostics)
      if (d.severity != Severity::Info && d.time <= end_) items.push_back(&d);
    auto row = [&](Severity s) {
      return l.top + l.height * (s == Severity::Fault ? 0.2 : s == Severity::Violation ? 0.5 : 0.8);
    };
    // Reports that were only counted are included, so the title can state more than the lane has
    // markers.
    std::uint64_t total = items.size();
    for (const RunRecord::Unkept& u : r_.unkept) total += u.count;
    std::string s = open_lane(l, "diagnostics (" + std::to_string(total) + ")");
    for (Severity sev : {Severity::Fault, Severity::Violation, Severity::Warning})
      s += "<text class=\"axis\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(row(sev) + 4) + "\" text-anchor=\"end\">" +
           to_string(sev) + "</text>\n";
    auto marker = [&](Severity sev, double xp, const std::string& title) {
      return "<circle class=\"" + std::string(to_string(sev)) + "\" cx=\"" + num(xp) + "\" cy=\"" + num(row(sev)) +
             "\" r=\"4\"><title>" + esc(title) + "</title></circle>\n";
    };
    if (items.size() <= RunPlot::kMaxItems) {
      for (const Diagnostic* d : items)
        s +=
            marker(d->severity, x(d->time),
                   seconds_text(d->time) + " " + to_string(d->severity) + " " + d->source + ": " + shorten(d->message));
    } else {
      // `first` is the first in the record's order, which need not be the worst.
      struct Bin {
        std::size_t n = 0;
        Severity worst = Severity::Info;
        const Diagnostic* first = nullptr;
      };
      std::vector<Bin> bins(kDiagBins);
      for (const Diagnostic* d : items) {
        Bin& b = bins[bin_of(d->time, kDiagBins)];
        if (b.n++ == 0) b.first = d;
        // Relies on the Severity enumerators rising from Info to the gravest.
        b.worst = std::max(b.worst, d->severity);
      }
      for (std::size_t i = 0; i < kDiagBins; ++i) {
        const Bin& b = bins[i];
        if (b.n == 0) continue;
        Picos a = bin_start(i, kDiagBins), e = bin_start(i + 1, kDiagBins);
        // The marker stands in the middle of its bin, on the row of the worst report, while its
        // text quotes the first.
        s += marker(b.worst, (x(a) + x(e)) / 2,
                    std::to_string(b.n) + " diagnostics from " + seconds_text(a) + " to " + seconds_text(e) +
                        ", the first: " + to_string(b.first->severity) + " " + b.first->source + ": " +
                        shorten(b.first->message));
      }
    }
    // Drawn in both modes, on top of the markers above.
    for (const RunRecord::Unkept& u : r_.unkept)
      if (u.last <= end_)
        s += marker(u.severity, x(u.last),
                    std::to_string(u.count) + " more " + to_string(u.severity) + " reports of " + u.source + " " +
                        u.code + " (not kept), the last at " + seconds_text(u.last));
    return s + "</g>\n";
  }

  const RunRecord& r_;
  Picos end_;
  std::string head_;
};

}  // namespace

std::string run_plot_svg(const RunRecord& r) { return Plotter(r).svg(); }

void write_run_plot(const std::string& path, const RunRecord& r) {
  OutputFile out(path, "plot");
  out.stream() << run_plot_svg(r);
  // A false from close() becomes the exception, so a normal return means that the file was closed
  // without an error.
  if (!out.close()) throw OutputError(out.error());
}

}  // namespace gcsim
