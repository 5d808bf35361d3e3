/*
 * Writes text and a replaceable progress line straight to descriptors. print() first removes a
 * shown progress line, and its first failure other than EINTR ends later printing.
 */
#include "sim/cli/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gcsim {

void Console::progress(std::string_view line) {
  if (progress_fd_ < 0) return;
  std::string text = "\r";
  text.append(line).append("\033[K");
  if (::write(progress_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size())) progress_shown_ = true;
}

void Console::clear_progress() {
  if (!progress_shown_) return;
  progress_shown_ = false;
  static constexpr char kClear[] = "\r\033[K";
  if (::write(progress_fd_, kClear, sizeof kClear - 1) < 0) progress_fd_ = -1;
}

void Console::print(std::string_view text) {
  clear_progress();
  // A short write continues at the first unwritten byte: 10 bytes with 4 accepted leave 6 for the
  // next pass.
  while (!ended_ && !text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      // A write that returns 0 sets no errno, so ENOSPC stands in for a stale value.
      const int err = n < 0 ? errno : ENOSPC;
      if (err != EPIPE)
        error_ = std::string("cannot write ") + (fd_ == 1 ? "standard output" : "standard error") + ": " +
                 std::strerror(err);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Console::is_terminal() const { return ::isatty(fd_) == 1; }

}  // namespace gcsim
