#pragma once
// What a run leaves for scripts: the display's history, the values it showed, every diagnostic,
// and summary fields (docs/json.md describes each). The board fills a Timeline;
// write_timeline_json() writes it as
//   { "summary": { key: value, ... },
//     "lcd": [ { "time_ps": N, "time_s": X, "row1": "...", "row2": "..." }, ... ],
//     "values": [ { "time_ps": N, "time_s": X, "value": V }, ... ],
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

namespace gcsim {

struct LcdFrame {
  Picos time = 0;
  std::string row1, row2;  // 16 raw character codes each
};

struct DisplayedValue {
  Picos time = 0;
  std::int64_t value = 0;
};

// Raw display character codes in a summary field, written code by code as \u00XX like the rows
// of "lcd" (a std::string is taken as UTF-8 text instead).
struct LcdCodes {
  std::string codes;
};

// nullptr is written as null: a field that is always there, with no value in this run.
using SummaryValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, LcdCodes, std::nullptr_t>;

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
