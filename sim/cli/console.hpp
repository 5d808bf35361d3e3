#pragma once
// What a run prints as it goes (screens, diagnostics, progress, the summary), written at once with
// write(2) so that a failure is seen with its reason, in the order it was printed.
//
// When the reader goes away (EPIPE: `gatecount-sim ... | head -1`) the printing ends quietly and
// the run goes on: its files are still written, and nobody is left to read a complaint. Any other
// failure (a full disk, the file-size limit) also ends the printing, and is reported: error() is
// the line to show, and the exit status says the output was lost. SIGPIPE must be ignored for
// EPIPE to arrive (the command line does this).
#include <string>
#include <string_view>

namespace gcsim {

class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void print(std::string_view text);
  // A line that says how far a long run is, kept on the last line of a terminal: each call
  // replaces it, print() and clear_progress() take it away. `terminal` is the descriptor of the
  // terminal that shows it (this console's or standard error), -1 for none.
  void set_progress_terminal(int terminal) { progress_fd_ = terminal; }
  void progress(std::string_view line);
  void clear_progress();
  Console& operator<<(std::string_view text) {
    print(text);
    return *this;
  }
  int fd() const { return fd_; }
  // The descriptor is a terminal (progress lines are for people watching).
  bool is_terminal() const;
  // Empty while nothing was lost (or only the reader went away); else one line with the reason.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  int progress_fd_ = -1;
  bool progress_shown_ = false;
  bool ended_ = false;
  std::string error_;
};

}  // namespace gcsim
