#include "sim/cli/gdb_mode.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "sim/gdb/board_target.hpp"
#include "sim/gdb/server.hpp"
#include "sim/trace/lcd_box.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

namespace {

int refuse(const std::string& message) {
  std::cerr << "gatecount-sim: " << message << "\n";
  return kExitUsage;
}

}  // namespace

int run_with_gdb(const SimOptions& opt, const BoardConfig& cfg, volatile std::sig_atomic_t& signal) {
  // The board's records start again at every reset and step back, so files that cover a whole
  // run would cover only a part of it without saying so.
  if (opt.vcd || opt.trace || opt.json || opt.plot || opt.screenshot || opt.realtime)
    return refuse(
        "--gdb: --vcd, --trace, --json, --plot, --screenshot and --realtime cannot be combined with it "
        "(a reset or a step back starts the board's records again)");
  gdb::Endpoint where;
  try {
    where = gdb::parse_endpoint(*opt.gdb);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  ElfImage image;
  try {
    image = ElfImage::load(opt.firmware, stm32f407::cpu_memory_map().loadable());
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  gdb::Server server;
  std::string error;
  if (!server.listen(where, error)) return refuse("--gdb: " + error);
  if (!where.loopback)
    std::cerr << "gatecount-sim: warning: listening on " << where.host << ":" << server.port()
              << ": whoever reaches this port can read and write the board\n";

  const Picos end = opt.seconds_given ? from_seconds(opt.seconds) : kNever;
  const bool quiet = opt.quiet;
  gdb::BoardTarget target(cfg, image, end, [quiet](Board& b) {
    if (quiet) return;
    b.on_screen([](const LcdFrame& f) { std::cout << render_lcd_box(f.row1, f.row2, f.time) << std::flush; });
    b.diag.subscribe([](const Diagnostic& d) {
      if (d.severity == Severity::Info) return;
      std::printf("[%s] %s %s: %s\n", seconds_text(d.time).c_str(), to_string(d.severity), d.source.c_str(),
                  d.message.c_str());
      std::fflush(stdout);
    });
  });
  target.set_interrupt([&signal] { return signal != 0; });

  std::cout << "gatecount-sim: " << opt.firmware << " on the virtual board, input " << cfg.signal.describe()
            << ", halted at reset" << (end == kNever ? "" : ", ending at " + seconds_text(end)) << "\n";
  const auto wall0 = std::chrono::steady_clock::now();
  for (;;) {
    std::cout << "gatecount-sim: waiting for gdb on " << where.host << ":" << server.port() << " (target remote "
              << where.host << ":" << server.port() << ")" << std::endl;
    auto ended = server.serve_one(target, &std::cerr, [&signal] { return signal != 0; });
    if (!ended || signal != 0) break;
    if (*ended == gdb::Session::End::Killed || *ended == gdb::Session::End::Exited) break;
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  Board& b = target.board();
  b.close_outputs();
  std::cout << b.summary(wall_s) << std::flush;
  if (signal == SIGINT) return kExitSigint;
  if (signal == SIGTERM) return kExitSigterm;
  const bool failed = b.diag.count(Severity::Fault) > 0 || b.cpu.locked_up() || b.stuck_reason().has_value();
  return failed ? kExitProcessor : kExitHealthy;
}

}  // namespace gcsim
