#pragma once
// A record of events that keeps memory bounded whatever the firmware does: the first `limit`
// entries are kept in order, the rest only counted, with the last one kept for comparisons. A
// board that toggles a pin at full speed for an hour then costs a fixed amount of memory, while
// tests and short runs, which stay under the limit, see every entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace gcsim {

template <class T>
class BoundedLog {
 public:
  explicit BoundedLog(std::size_t limit) : limit_(limit) {}

  void push_back(T v) {
    ++total_;
    if (items_.size() < limit_) {
      items_.push_back(std::move(v));
      last_.reset();
    } else {
      last_ = std::move(v);
    }
  }
  // The kept entries, in order.
  const std::vector<T>& items() const { return items_; }
  // The entry pushed last, kept or not. Only when !empty().
  const T& back() const { return last_ ? *last_ : items_.back(); }
  bool empty() const { return total_ == 0; }
  // Every entry pushed, and those of them that were only counted.
  std::uint64_t total() const { return total_; }
  std::uint64_t dropped() const { return total_ - items_.size(); }
  std::size_t limit() const { return limit_; }
  // Where the log stands, and back to it: a log only grows, so going back to an earlier point of
  // the run drops what came after (checkpoints, sim/core/snapshot.hpp).
  struct Mark {
    std::size_t kept = 0;
    std::uint64_t total = 0;
    std::optional<T> last;
  };
  Mark mark() const { return Mark{items_.size(), total_, last_}; }
  void rewind(const Mark& m) {
    if (m.kept < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(m.kept), items_.end());
    last_ = m.last;
    total_ = m.total;
  }
  void clear() {
    items_.clear();
    last_.reset();
    total_ = 0;
  }

 private:
  std::size_t limit_;
  std::vector<T> items_;
  std::optional<T> last_;
  std::uint64_t total_ = 0;
};

}  // namespace gcsim
