#include "sim/trace/screen_log.hpp"

namespace gcsim {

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
  if (auto v = parse_value(f.row2)) values_.push_back({f.time, *v});
  screens_.push_back(f);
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
    if (change > 0 && parse_value(changes[change - 1].row2)) ++u.with_count;
  }
  return u;
}

std::optional<std::int64_t> ScreenLog::parse_value(const std::string& row) {
  std::size_t b = row.find_first_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = row.find_last_not_of(' ');
  std::int64_t v = 0;
  for (std::size_t i = b; i <= e; ++i) {
    if (row[i] < '0' || row[i] > '9') return std::nullopt;
    v = v * 10 + (row[i] - '0');
    if (v > 9'999'999'999LL) return std::nullopt;
  }
  return v;
}

}  // namespace gcsim
