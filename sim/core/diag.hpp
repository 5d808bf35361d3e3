#pragma once
// Everything the board has to tell its user beyond the display: timing-rule violations of the LCD,
// input-rate warnings, faults of the processor, an oscillator that never becomes ready. Each model
// reports into one Diagnostics object that the board owns; the front end prints and summarises it.
#include <cstddef>
#include <functional>
#include <string>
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

class Diagnostics {
 public:
  using Listener = std::function<void(const Diagnostic&)>;
  void report(Diagnostic d) {
    for (auto& l : listeners_) l(d);
    items_.push_back(std::move(d));
  }
  void report(Picos t, Severity s, std::string source, std::string code, std::string message) {
    report(Diagnostic{t, s, std::move(source), std::move(code), std::move(message)});
  }
  const std::vector<Diagnostic>& items() const { return items_; }
  std::size_t count(Severity s) const {
    std::size_t n = 0;
    for (const auto& d : items_) n += d.severity == s;
    return n;
  }
  std::size_t count(const std::string& code) const {
    std::size_t n = 0;
    for (const auto& d : items_) n += d.code == code;
    return n;
  }
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }
  void clear() { items_.clear(); }

 private:
  std::vector<Diagnostic> items_;
  std::vector<Listener> listeners_;
};

}  // namespace gcsim
