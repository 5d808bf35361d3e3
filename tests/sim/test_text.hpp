#pragma once
// Text for failure messages shared by the tests. A failure message is read by a person: whatever
// the code under test did (a handler entered ten million times, a display written at every bus
// cycle), each side of a comparison prints at most a few hundred characters, and a list of times
// is shown as its count, first and last entries and first difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/text.hpp"
#include "sim/core/time.hpp"

namespace gcsim::test {

using gcsim::hex;

// One line per diagnostic, "  0.001723 s violation HD44780 [busy] message", for the first few;
// then how many more there were.
inline std::string diag_dump(const Diagnostics& d, std::size_t shown = 8) {
  std::string s;
  const auto& items = d.items();
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
    const Diagnostic& x = items[i];
    s += "  " + seconds_text(x.time) + " " + to_string(x.severity) + " " + x.source + " [" + x.code + "] " +
         x.message.substr(0, 200) + "\n";
  }
  std::size_t all = 0;
  for (const DiagnosticKind& k : d.kinds()) all += k.count;
  if (all > shown && !items.empty()) s += "  and " + grouped(all - std::min(shown, items.size())) + " more\n";
  return s.empty() ? "  (none)\n" : s;
}

// The most a failure message shows of one text.
constexpr std::size_t kShownChars = 400;

// `text` if it is at most `limit` characters; otherwise its start and its end with the number of
// characters left out between them ("... 201 334 000 characters left out ...").
inline std::string bounded(std::string_view text, std::size_t limit = kShownChars) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t head = limit * 2 / 3, tail = limit - head;
  return std::string(text.substr(0, head)) + " ... " + grouped(text.size() - head - tail) + " characters left out ... " +
         std::string(text.substr(text.size() - tail));
}

// A list of times in a few words: "34 times, first 2.229892 s, last 2.230100 s, first difference
// 520 ns" (or "no times").
inline std::string times_summary(const std::vector<Picos>& times) {
  if (times.empty()) return "no times";
  std::string s = grouped(times.size()) + (times.size() == 1 ? " time, at " : " times, first ") +
                  seconds_text(times.front());
  if (times.size() > 1) {
    s += ", last " + seconds_text(times.back());
    const Picos a = times[0], b = times[1];
    s += b >= a ? ", first difference " : ", first difference -";
    s += duration_text(b >= a ? b - a : a - b);
  }
  return s;
}

// Two lists of times compared: they are equal, or the message gives the first entry where they
// differ and a summary of each (never the lists themselves).
inline ::testing::AssertionResult same_times(const std::vector<Picos>& got, const std::vector<Picos>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [&](const std::vector<Picos>& v) { return i < v.size() ? seconds_text(v[i]) : std::string("(none)"); };
  return ::testing::AssertionFailure() << "the lists differ from entry " << i << ": " << at(got) << " against "
                                       << at(want) << "\n  got:  " << times_summary(got)
                                       << "\n  want: " << times_summary(want);
}

// Two texts compared: equal, or the first line that differs (its number and both lines, bounded)
// and each text's length, never the texts themselves.
inline ::testing::AssertionResult same_text(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < got.size() && i < want.size() && got[i] == want[i]; ++i)
    if (got[i] == '\n') {
      ++line;
      start = i + 1;
    }
  auto line_of = [&](std::string_view t) {
    if (start >= t.size()) return std::string("(the text ends)");
    return bounded(t.substr(start, t.find('\n', start) - start));
  };
  return ::testing::AssertionFailure() << "the texts differ from line " << line << " on (" << grouped(got.size())
                                       << " characters against " << grouped(want.size()) << ")\n  got:  "
                                       << line_of(got) << "\n  want: " << line_of(want);
}

}  // namespace gcsim::test
