#pragma once
// What a run leaves for scripts: the display's history, the values it showed, every diagnostic,
// and summary fields (docs/json.md describes each). The board fills a Timeline;
// write_timeline_json() writes it as
//   { "summary": { key: value, ... },
//     "lcd": [ { "time_ps": N, "time_s": X, "row1": "...", "row2": "..." }, ... ],
//     "values": [ { "time_ps": N, "time_s": X, "value": V }, ... ],   V as the display shows it
//     "diagnostics": [ { "time_ps": N, "time_s": X, "severity": "violation", "source": "HD44780",
//                        "code": "busy", "message": "..." }, ... ],
//     "diagnostic_kinds": [ { "source": "HD44780", "code": "busy", "severity": "violation",
//                             "count": N, "kept": K, "first_s": X, "last_s": X }, ... ] }
// "diagnostics" holds the first reports of each kind (Diagnostics::kKeptPerKind); "count" in
// "diagnostic_kinds" is every report of that kind.
// LCD rows are the raw character codes (\u00XX for codes outside printable ASCII).
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/time.hpp"
#include "sim/trace/screen_log.hpp"

namespace gcsim {

// Raw display character codes in a summary field, written code by code as \u00XX like the rows
// of "lcd" (a std::string is taken as UTF-8 text instead).
struct LcdCodes {
  std::string codes;
};

// nullptr is written as null: a field that is always there, with no value in this run. A Reading
// (a number the display shows with its decimal point) is written digit for digit: 50.00003.
using SummaryValue =
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, LcdCodes, Reading, std::nullptr_t>;

struct Timeline {
  std::vector<std::pair<std::string, SummaryValue>> summary;  // in insertion order
  std::vector<LcdFrame> lcd;
  std::vector<DisplayedValue> values;
  std::vector<Diagnostic> diagnostics;
  std::vector<DiagnosticKind> diagnostic_kinds;

  // Sets a summary field, replacing an earlier value of the same key.
  void set(const std::string& key, SummaryValue v);
  const SummaryValue* get(const std::string& key) const;
};

void write_timeline_json(std::ostream& out, const Timeline& t, int indent = 2);

}  // namespace gcsim
