// gatecount-sim: runs a firmware image on the virtual gatecount board and shows its LCD.
//
// The exit status tells a script how the run went (ExitStatus in options.hpp, --help lists it).
// SIGINT, SIGTERM and SIGHUP (a closed terminal) end the run at the next slice boundary as if its
// time were up: the summary is printed and every output file is completed, then the status is
// 128 + the signal. A second signal ends the process at once, killed by it, for a user whose
// first one is not answered soon enough; the files not yet in place are removed on the way out,
// so the old ones stay as they were and no temporary is left. SIGPIPE is ignored: a reader of standard output
// that goes away ends the printing, not the run (console.hpp).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "sim/cli/options.hpp"
#include "sim/cli/run.hpp"
#include "sim/scenario/command.hpp"
#include "sim/trace/output_file.hpp"

using namespace gcsim;

namespace {

volatile std::sig_atomic_t g_signal = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int s) {
  if (g_signal == 0) {
    g_signal = s;
    return;
  }
  OutputFile::remove_temporaries();
  // Delivered, and the process ended by it, once the handler returns (it is blocked until then).
  std::signal(s, SIG_DFL);
  std::raise(s);
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // One handler at a time: a third signal must not end the process while the second is removing
  // the temporaries.
  sigemptyset(&sa.sa_mask);
  for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kEndingSignals) sigaction(s, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Past RLIMIT_FSIZE a write must fail with EFBIG (and be reported), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

// A standard stream closed by whoever started the program (`>&-`) would otherwise be the first
// file opened, and the console's text would go into it.
void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Scenario files are a mode of their own, with their own options (sim/scenario/command.hpp).
  if (scenario::wants_scenarios(args)) {
    install_signal_handlers();
    return scenario::scenario_main(args, [] { return static_cast<int>(g_signal); });
  }
  SimOptions opt;
  try {
    opt = parse_options(args);
  } catch (const UsageError& e) {
    std::cerr << "gatecount-sim: " << e.what() << "\n";
    return kExitUsage;
  }
  if (opt.help) {
    std::cout << usage_text() << scenario::scenario_usage();
    return kExitHealthy;
  }
  install_signal_handlers();
  return opt.gdb ? run_with_gdb(opt, g_signal) : run_board(opt, g_signal);
}
