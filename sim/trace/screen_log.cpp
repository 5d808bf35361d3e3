/*
 * Keeps the log of what a display showed, together with the exact decimal numbers read from it. A
 * Reading is a whole number of units plus a count of decimals, compared and multiplied in 128-bit
 * integers so that no digit is lost to rounding. text_changed() holds the newest text as pending;
 * settle() turns it into a screen once it has stood for settle_, notes its value and tells the
 * listeners. Both take the current time, which must not run backwards. updates() works afterwards,
 * from the kept changes and a list of write times.
 */
#include "sim/trace/screen_log.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace gcsim {

namespace {
constexpr int kFieldRows = 2, kFieldColumns = 16;

// __extension__ keeps a pedantic build from warning about the non-standard 128-bit type.
__extension__ typedef __int128 i128;

i128 power_of_ten(int n) {
  i128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The units of `r` with `decimals` decimals (at least its own).
i128 units_at(const Reading& r, int decimals) { return static_cast<i128>(r.units) * power_of_ten(decimals - r.decimals); }

i128 magnitude(i128 v) { return v < 0 ? -v : v; }
}  // namespace

std::string Reading::text() const {
  const bool negative = units < 0;
  // The magnitude of INT64_MIN does not fit an int64: its digits come from the unsigned value.
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  std::string digits = std::to_string(m);
  if (decimals > 0) {
    // Zeros are added so that a digit stands before the point: 5 units with 3 decimals become
    // "0005" and then "0.005".
    if (digits.size() <= static_cast<std::size_t>(decimals))
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  }
  return negative ? "-" + digits : digits;
}

// Rounded to a double, so two close readings may come out the same; compare() still tells them
// apart.
double Reading::approximate() const { return static_cast<double>(units) / std::pow(10.0, decimals); }

std::strong_ordering compare(const Reading& a, const Reading& b) {
  // Both are brought to the larger count of decimals: 50.5 against 50.25 becomes 5050 against
  // 5025. 50 and 50.0 compare equal.
  const int d = std::max(a.decimals, b.decimals);
  const i128 x = units_at(a, d), y = units_at(b, d);
  return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The limit itself counts as within, and the tolerance's sign is ignored. 50.03 against 50 with
// 0.05 compares 3 with 5 and passes.
bool within(const Reading& value, const Reading& expected, const Reading& tolerance) {
  const int d = std::max({value.decimals, expected.decimals, tolerance.decimals});
  return magnitude(units_at(value, d) - units_at(expected, d)) <= magnitude(units_at(tolerance, d));
}

// Gives a * b / 10^shift exactly, or none when a Reading cannot hold it. 2.5 * 4 with shift 3
// starts as 100 units with 4 decimals and is reduced to 1 unit with 2, which is 0.01.
std::optional<Reading> scaled_product(const Reading& a, const Reading& b, int shift) {
  // Units below 10^19 and decimals up to 18 each: the product stays below 10^38, inside 128 bits.
  i128 u = static_cast<i128>(a.units) * b.units;
  int d = a.decimals + b.decimals + shift;
  // Trailing zeros go only while there are decimals to drop, so 1200 stays whole; a product of 0
  // ends with no decimals.
  while (d > 0 && u % 10 == 0) {
    u /= 10;
    --d;
  }
  // A negative count of decimals is turned into zeros: 12 units at -2 become 1200.
  while (d < 0) {
    u *= 10;
    ++d;
    if (magnitude(u) > INT64_MAX) return std::nullopt;
  }
  if (d > Reading::kMaxDecimals || magnitude(u) > INT64_MAX) return std::nullopt;
  return Reading{static_cast<std::int64_t>(u), d};
}

std::ostream& operator<<(std::ostream& o, const Reading& r) { return o << r.text(); }

std::optional<Reading> parse_reading(std::string_view text, int max_digits, bool signed_ok) {
  bool negative = false;
  if (signed_ok && !text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Without a point this is npos, and npos + 1 wraps to 0, which the size of a non-empty text
  // cannot equal.
  const std::size_t point = text.find('.');
  // A digit on each side of the point: ".5" and "5." are not how a display writes a number.
  if (text.empty() || point == 0 || point + 1 == text.size()) return std::nullopt;
  // Bounds the digits with the point left out: for max_digits 3, 9.99 passes and 10.00 does not.
  // Leading zeros cost nothing.
  std::int64_t limit = 1;
  for (int i = 0; i < max_digits; ++i) limit *= 10;
  Reading r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the first point is skipped; a second one fails the digit test.
    if (i == point) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    r.units = r.units * 10 + (text[i] - '0');
    if (r.units >= limit) return std::nullopt;
  }
  if (point != std::string_view::npos) r.decimals = static_cast<int>(text.size() - point - 1);
  if (r.decimals > Reading::kMaxDecimals) return std::nullopt;
  if (negative) r.units = -r.units;
  return r;
}

std::string ValueField::text() const {
  const std::string r = "row " + std::to_string(row);
  if (width == 1) return r + " column " + std::to_string(column);
  return r + " columns " + std::to_string(column) + "-" + std::to_string(column + width - 1);
}

// The same form that parse_value_field() reads.
std::string ValueField::option_text() const {
  return std::to_string(row) + ":" + std::to_string(column) + ":" + std::to_string(width);
}

// A row too short to reach the column gives none; one that ends inside the field is read as far as
// it goes.
std::optional<Reading> ValueField::value(const std::string& row1, const std::string& row2) const {
  const std::string& r = row == 1 ? row1 : row2;
  if (static_cast<std::size_t>(column) >= r.size()) return std::nullopt;
  return ScreenLog::parse_value(r.substr(static_cast<std::size_t>(column), static_cast<std::size_t>(width)));
}

ValueField parse_value_field(const std::string& text) {
  const std::string form = "'" + text + "' is not ROW:COL:WIDTH";
  int part[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // At most two characters a part, so atoi cannot overflow. An extra colon ends up in the third
    // part, which is then too long or fails the digit test.
    const std::size_t end = i < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos || end == at || end - at > 2)
      throw std::invalid_argument(form + " (three numbers, for example 2:4:8)");
    for (std::size_t k = at; k < end; ++k)
      if (text[k] < '0' || text[k] > '9') throw std::invalid_argument(form + " (three numbers, for example 2:4:8)");
    part[i] = std::atoi(text.substr(at, end - at).c_str());
    at = end + 1;
  }
  // Rows count from 1 and columns from 0: 2:4:8 covers columns 4 to 11 of the second row, while
  // 2:9:8 would need 17 columns and is refused.
  const ValueField f{part[0], part[1], part[2]};
  if (f.row < 1 || f.row > kFieldRows) throw std::invalid_argument("'" + text + "': the display has rows 1 and 2");
  if (f.column >= kFieldColumns) throw std::invalid_argument("'" + text + "': the display has columns 0 to 15");
  if (f.width < 1 || f.column + f.width > kFieldColumns)
    throw std::invalid_argument("'" + text + "': a field of " + std::to_string(f.width) + " columns from column " +
                                std::to_string(f.column) + " does not fit in the 16 columns");
  return f;
}

void ScreenLog::text_changed(Picos t, const std::string& row1, const std::string& row2) {
  // The previous text gets its chance to settle before it is replaced. If it stood too briefly it
  // stays in changes_ but does not become a screen.
  settle(t);
  changes_.push_back({t, row1, row2});
  pending_ = LcdFrame{t, row1, row2};
}

// `force` accepts the pending text whatever its age.
void ScreenLog::settle(Picos now, bool force) {
  if (!pending_ || (!force && now - pending_->time < settle_)) return;
  LcdFrame f = std::move(*pending_);
  pending_.reset();
  // A text that went away and came back before anything else settled is no new screen, and
  // listeners do not hear of it.
  if (!screens_.empty() && screens_.back().row1 == f.row1 && screens_.back().row2 == f.row2) return;
  if (auto v = value_of(f)) {
    values_.push_back({f.time, *v});
  } else if (!values_.empty() && !value_lost_) {
    // Keeps the first time a settled screen had no number after an earlier one had; later losses
    // leave it alone.
    value_lost_ = f.time;
  }
  screens_.push_back(f);
  // Muting silences the listeners only: the logs above have been updated by then.
  if (!muted_)
    for (auto& l : listeners_) l(f);
}

// Groups writes less than settle_ apart into bursts and judges each burst by the text at its end.
// With settle_ 50, writes at 0, 10, 20 and 100 make two bursts, ending at 20 and 100. The times
// must be in ascending order.
ScreenLog::Updates ScreenLog::updates(const std::vector<Picos>& data_writes) const {
  Updates u;
  const std::vector<LcdFrame>& changes = changes_.items();  // the kept ones: a run's first kChangeLimit
  std::size_t change = 0;  // changes[0, change) happened by the end of the current burst
  for (std::size_t i = 0; i < data_writes.size(); ++i) {
    if (i + 1 < data_writes.size() && data_writes[i + 1] - data_writes[i] < settle_) continue;
    const Picos end = data_writes[i];
    while (change < changes.size() && changes[change].time <= end) ++change;
    ++u.all;
    if (change > 0 && value_of(changes[change - 1])) ++u.with_count;
  }
  return u;
}

// Spaces around the number are dropped, but one inside it makes the parse fail.
std::optional<Reading> ScreenLog::parse_value(const std::string& text) {
  const std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  return parse_reading(std::string_view(text).substr(b, text.find_last_not_of(' ') - b + 1), kMaxDigits);
}

// Saving and restoring both go through state(), so a field left out of it is not covered by a
// checkpoint.
std::unique_ptr<snapshot::Saved> ScreenLog::save() const { return snapshot::capture(state(*this)); }

void ScreenLog::restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }

}  // namespace gcsim
