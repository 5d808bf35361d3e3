#include "sim/trace/screen_log.hpp"

#include <cstdlib>
#include <stdexcept>

namespace gcsim {

namespace {
constexpr int kFieldRows = 2, kFieldColumns = 16;
}  // namespace

std::string ValueField::text() const {
  const std::string r = "row " + std::to_string(row);
  if (width == 1) return r + " column " + std::to_string(column);
  return r + " columns " + std::to_string(column) + "-" + std::to_string(column + width - 1);
}

std::string ValueField::option_text() const {
  return std::to_string(row) + ":" + std::to_string(column) + ":" + std::to_string(width);
}

std::optional<std::int64_t> ValueField::value(const std::string& row1, const std::string& row2) const {
  const std::string& r = row == 1 ? row1 : row2;
  if (static_cast<std::size_t>(column) >= r.size()) return std::nullopt;
  return ScreenLog::parse_value(r.substr(static_cast<std::size_t>(column), static_cast<std::size_t>(width)));
}

ValueField parse_value_field(const std::string& text) {
  const std::string form = "'" + text + "' is not ROW:COL:WIDTH";
  int part[3];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos || end == at || end - at > 2)
      throw std::invalid_argument(form + " (three numbers, for example 2:4:8)");
    for (std::size_t k = at; k < end; ++k)
      if (text[k] < '0' || text[k] > '9') throw std::invalid_argument(form + " (three numbers, for example 2:4:8)");
    part[i] = std::atoi(text.substr(at, end - at).c_str());
    at = end + 1;
  }
  const ValueField f{part[0], part[1], part[2]};
  if (f.row < 1 || f.row > kFieldRows) throw std::invalid_argument("'" + text + "': the display has rows 1 and 2");
  if (f.column >= kFieldColumns) throw std::invalid_argument("'" + text + "': the display has columns 0 to 15");
  if (f.width < 1 || f.column + f.width > kFieldColumns)
    throw std::invalid_argument("'" + text + "': a field of " + std::to_string(f.width) + " columns from column " +
                                std::to_string(f.column) + " does not fit in the 16 columns");
  return f;
}

void ScreenLog::text_changed(Picos t, const std::string& row1, const std::string& row2) {
  settle(t);
  changes_.push_back({t, row1, row2});
  pending_ = LcdFrame{t, row1, row2};
}

void ScreenLog::settle(Picos now, bool force) {
  if (!pending_ || (!force && now - pending_->time < settle_)) return;
  LcdFrame f = std::move(*pending_);
  pending_.reset();
  if (!screens_.empty() && screens_.back().row1 == f.row1 && screens_.back().row2 == f.row2) return;
  if (auto v = value_of(f)) {
    values_.push_back({f.time, *v});
  } else if (!values_.empty() && !value_lost_) {
    value_lost_ = f.time;
  }
  screens_.push_back(f);
  if (!muted_)
    for (auto& l : listeners_) l(f);
}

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

std::optional<std::int64_t> ScreenLog::parse_value(const std::string& text) {
  std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = text.find_last_not_of(' ');
  std::int64_t v = 0;
  for (std::size_t i = b; i <= e; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > 9'999'999'999LL) return std::nullopt;
  }
  return v;
}

std::unique_ptr<snapshot::Saved> ScreenLog::save() const { return snapshot::capture(state(*this)); }

void ScreenLog::restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }

}  // namespace gcsim
