#pragma once
// Everything the board has to tell its user beyond the display: timing-rule violations of the LCD,
// input-rate warnings, faults of the processor, an oscillator that never becomes ready. Each model
// reports into one Diagnostics object that the board owns; the front end prints and summarises it.
//
// Memory stays bounded whatever the image does: an image that breaks the LCD's timing on every
// transfer reports millions of times per device-second. Reports are grouped by kind (source and
// code); every kind is counted with the time of its first and last report, but only the first
// kKeptPerKind reports of a kind are kept and passed to listeners. When a kind first exceeds that,
// the overflow listeners hear of it once, so a live log can say that the rest is only counted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/time.hpp"

namespace gcsim {

enum class Severity { Info, Warning, Violation, Fault };

inline const char* to_string(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Violation: return "violation";
    case Severity::Fault: return "fault";
  }
  return "?";
}

struct Diagnostic {
  Picos time = 0;
  Severity severity = Severity::Info;
  std::string source;   // "HD44780", "TIM2", "CPU", "RCC", ...
  std::string code;     // short stable key for scripts and tests: "busy", "e-pulse", "hardfault", ...
  std::string message;  // one line for a person
};

// All reports of one kind: how many, when, and how many of them were kept.
struct DiagnosticKind {
  std::string source, code;
  Severity severity = Severity::Info;  // of the first report
  std::uint64_t count = 0;
  std::uint64_t kept = 0;
  Picos first = 0, last = 0;
  std::uint64_t dropped() const { return count - kept; }
};

class Diagnostics {
 public:
  static constexpr std::size_t kKeptPerKind = 100;

  using Listener = std::function<void(const Diagnostic&)>;
  // Called with the first report of a kind that is not kept.
  using OverflowListener = std::function<void(const Diagnostic&, const DiagnosticKind&)>;

  void report(Diagnostic d) {
    DiagnosticKind& k = kind_of(d);
    ++k.count;
    k.last = d.time;
    by_severity_[static_cast<std::size_t>(d.severity)]++;
    if (k.kept >= kKeptPerKind) {
      if (k.count == k.kept + 1 && !muted_)
        for (auto& l : overflow_listeners_) l(d, k);
      return;
    }
    ++k.kept;
    if (!muted_)
      for (auto& l : listeners_) l(d);
    items_.push_back(std::move(d));
  }
  void report(Picos t, Severity s, std::string source, std::string code, std::string message) {
    report(Diagnostic{t, s, std::move(source), std::move(code), std::move(message)});
  }
  // True once a kind keeps no more reports and its overflow has been announced: a reporter may
  // then count() instead of making its message, which for a model reporting on every bus cycle
  // is most of the cost.
  bool counts_only(std::string_view source, std::string_view code) {
    const DiagnosticKind* k = find(source, code);
    return k != nullptr && k->count > k->kept;
  }
  // A report of a kind that counts_only(): counted with its time, no message.
  void count(Picos t, Severity s, std::string_view source, std::string_view code) {
    DiagnosticKind* k = find(source, code);
    if (k == nullptr || k->count == k->kept) {
      report(t, s, std::string(source), std::string(code), std::string());
      return;
    }
    ++k->count;
    k->last = t;
    by_severity_[static_cast<std::size_t>(s)]++;
  }
  // The kept reports, in the order they came.
  const std::vector<Diagnostic>& items() const { return items_; }
  // Every kind reported, in the order of its first report.
  const std::vector<DiagnosticKind>& kinds() const { return kinds_; }
  // Counts include the reports that were not kept.
  std::size_t count(Severity s) const { return by_severity_[static_cast<std::size_t>(s)]; }
  std::size_t count(const std::string& code) const {
    std::size_t n = 0;
    for (const auto& k : kinds_) n += k.code == code ? k.count : 0;
    return n;
  }
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }
  void on_overflow(OverflowListener l) { overflow_listeners_.push_back(std::move(l)); }
  // While muted, reports are kept and counted but listeners hear nothing (a debugger replaying
  // what the board has already shown once).
  void mute(bool on) { muted_ = on; }

  // Checkpoints: the reports come only after what is kept, so going back drops what came later.
  struct Mark {
    std::size_t items = 0;
    std::vector<DiagnosticKind> kinds;
    std::size_t by_severity[4] = {};
  };
  Mark mark() const {
    Mark m{items_.size(), kinds_, {}};
    for (std::size_t i = 0; i < 4; ++i) m.by_severity[i] = by_severity_[i];
    return m;
  }
  void rewind(const Mark& m) {
    if (m.items < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(m.items), items_.end());
    kinds_ = m.kinds;
    for (std::size_t i = 0; i < 4; ++i) by_severity_[i] = m.by_severity[i];
    last_ = 0;
  }
  void clear() {
    items_.clear();
    kinds_.clear();
    for (auto& n : by_severity_) n = 0;
  }

 private:
  DiagnosticKind* find(std::string_view source, std::string_view code) {
    if (last_ < kinds_.size() && kinds_[last_].code == code && kinds_[last_].source == source) return &kinds_[last_];
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].code == code && kinds_[i].source == source) {
        last_ = i;
        return &kinds_[i];
      }
    }
    return nullptr;
  }
  DiagnosticKind& kind_of(const Diagnostic& d) {
    // A handful of kinds exist in a run; the last one used is the likely one again.
    if (last_ < kinds_.size() && kinds_[last_].code == d.code && kinds_[last_].source == d.source) return kinds_[last_];
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].code == d.code && kinds_[i].source == d.source) {
        last_ = i;
        return kinds_[i];
      }
    }
    DiagnosticKind k;
    k.source = d.source;
    k.code = d.code;
    k.severity = d.severity;
    k.first = d.time;
    kinds_.push_back(std::move(k));
    last_ = kinds_.size() - 1;
    return kinds_.back();
  }

  std::vector<Diagnostic> items_;
  std::vector<DiagnosticKind> kinds_;
  std::size_t by_severity_[4] = {};
  std::size_t last_ = 0;
  std::vector<Listener> listeners_;
  std::vector<OverflowListener> overflow_listeners_;
  bool muted_ = false;
};

}  // namespace gcsim
