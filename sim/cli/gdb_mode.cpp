// gatecount-sim --gdb: the board halted at reset, served to one debugger at a time, until the
// client kills the board, the run reaches --seconds (when given) or a signal ends it; then the
// report of a plain run.
#include <chrono>
#include <iostream>

#include "sim/cli/run.hpp"
#include "sim/core/text.hpp"
#include "sim/gdb/board_target.hpp"
#include "sim/gdb/server.hpp"

namespace gcsim {

// Loads the firmware, opens the listening socket, then serves clients in turn on one target until
// an ending condition holds. opt.gdb must hold a value, as it is dereferenced unchecked.
int run_with_gdb(const SimOptions& opt, volatile std::sig_atomic_t& signal) {
  const gdb::Endpoint& where = *opt.gdb;
  ElfImage image;
  try {
    // Loading comes before listening, so an image that fails to load returns kExitUsage before a
    // port is opened.
    image = ElfImage::load(opt.firmware, stm32f407::cpu_memory_map().loadable());
  } catch (const std::exception& e) {
    std::cerr << "gatecount-sim: " << e.what() << "\n";
    return kExitUsage;
  }
  gdb::Server server;
  std::string error;
  if (!server.listen(where, error)) {
    std::cerr << "gatecount-sim: --gdb: " << error << "\n";
    return kExitUsage;
  }
  if (!where.loopback)
    std::cerr << "gatecount-sim: warning: listening on " << where.host << ":" << server.port()
              << ": whoever reaches this port can read and write the board\n";

  const Picos end = opt.seconds_given ? opt.seconds : kNever;
  const bool quiet = opt.quiet;
  Console console(1);
  // The callback keeps a reference to console, which must outlive target; declaring console first
  // ensures that, as locals are destroyed in reverse order.
  gdb::BoardTarget target(opt.board, image, end, [quiet, &console](Board& b) {
    if (!quiet) attach_console(b, console);
  });
  target.set_interrupt([&signal] { return signal != 0; });
  // Mebibytes to bytes: 64 becomes 67108864.
  if (opt.checkpoint_mib) target.set_checkpoint_budget(*opt.checkpoint_mib << 20);

  console << "gatecount-sim: " + opt.firmware + " on the virtual board, input " + opt.board.signal.describe() +
                 ", halted at reset" + (end == kNever ? "" : ", ending at " + seconds_text(end)) + "\n";
  // Wall time counts from here, so the time spent waiting for a client is included.
  const auto wall0 = std::chrono::steady_clock::now();
  for (;;) {
    const std::string at = where.host + ":" + std::to_string(server.port());
    console << "gatecount-sim: waiting for gdb on " + at + " (target remote " + at + ")\n";
    auto ended = server.serve_one(target, &std::cerr, [&signal] { return signal != 0; });
    if (!ended || signal != 0) break;
    // After any other ending the loop waits again and gives the next client the same target.
    if (*ended == gdb::Session::End::Killed || *ended == gdb::Session::End::Exited) break;
  }
  RunEnd run_end;
  run_end.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  run_end.signal = signal;
  Board& b = target.board();
  // The outputs are closed before the report, so that what they lost is already in run_end.
  run_end.lost = b.close_outputs();
  return report(b, opt, std::move(run_end), console, nullptr);
}

}  // namespace gcsim
