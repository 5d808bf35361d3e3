#include "sim/cli/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gcsim {

void Console::print(std::string_view text) {
  while (!ended_ && !text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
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
