// Figures of debugging the real image with gdb:
//   * the cost of going back after a run of 1 s, 60 s, 600 s and 3600 s of device time under the
//     server: one step back (reverse-stepi), ten more, and a reverse-continue to the last gate end,
//     each a replay from the checkpoint before the point; and the checkpoints' memory;
//   * the speed of the board while gdb is attached through the real server and the board runs
//     (continue), against the same run without gdb; and with a watchpoint set;
//   * a soak of 100 000 stop/resume cycles as gdb drives them for a conditional breakpoint that is
//     never true and for a watch whose value does not change (at each stop gdb reads the value,
//     takes the breakpoints out, steps, puts them back and continues), with the resident memory
//     after the first 1 000 cycles and at the end.
// Run: build/bench/gdb_bench build/firmware/gatecount.elf [longest-device-seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/gdb/board_target.hpp"
#include "sim/gdb/packet.hpp"
#include "sim/gdb/server.hpp"
#include "sim/gdb/session.hpp"

using namespace gcsim;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Resident memory of this process in MiB.
double rss_mib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void step_back_figures(const ElfImage& image, double longest) {
  std::puts("  going back after a run under gdb (from the checkpoint before the point, replaying from there):");
  for (double t : {1.0, 60.0, 600.0, 3600.0}) {
    if (t > longest) break;
    gdb::BoardTarget target(BoardConfig{}, image, from_seconds(t));
    const double mem0 = rss_mib();
    const double r0 = now_s();
    const bool ran = target.resume(gdb::Resume::Continue, {}).why == gdb::StopInfo::Why::Exited;
    const double run = now_s() - r0;
    const std::uint64_t at = target.board().cpu.instructions();
    double w0 = now_s();
    gdb::StopInfo s = target.resume(gdb::Resume::ReverseStep, {});
    const double one = now_s() - w0;
    const bool ok = ran && s.why == gdb::StopInfo::Why::Step && target.board().cpu.instructions() == at - 1;
    w0 = now_s();
    for (int i = 0; i < 10; ++i) target.resume(gdb::Resume::ReverseStep, {});
    const double ten = now_s() - w0;
    target.insert_breakpoint(gdb::BreakKind::Hardware, target.board().symbol("TIM3_IRQHandler"));
    w0 = now_s();
    s = target.resume(gdb::Resume::ReverseContinue, {});
    const double back = now_s() - w0;
    std::printf(
        "    at %5.0f s of device time (run in %.2f s): reverse-stepi %.3f s, 10 more %.3f s, "
        "reverse-continue to the last gate end %.3f s%s\n",
        t, run, one, ten, back,
        // Before the first gate end (2.2 s) there is none to go back to: history begins.
        ok && s.why == (t < 2.3 ? gdb::StopInfo::Why::HistoryBegin : gdb::StopInfo::Why::Breakpoint)
            ? ""
            : "  [did not land right]");
    std::printf("      %zu checkpoints, %.1f MiB (resident memory %+.1f MiB)\n", target.checkpoints(),
                static_cast<double>(target.checkpoint_bytes()) / (1 << 20), rss_mib() - mem0);
  }
}

// The board run for `seconds` of device time by the server, with a client that only says
// `continue` and waits for the end; returns the wall time of the run.
double run_with_gdb(const ElfImage& image, double seconds) {
  gdb::BoardTarget target(BoardConfig{}, image, from_seconds(seconds));
  gdb::Server server;
  std::string error;
  if (!server.listen(gdb::Endpoint{}, error)) {
    std::printf("    cannot listen: %s\n", error.c_str());
    return 0;
  }
  std::thread serving([&] { server.serve_one(target, nullptr); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string c = gdb::frame("QStartNoAckMode") + "+" + gdb::frame("c");
  const double w0 = now_s();
  ::send(fd, c.data(), c.size(), 0);
  std::string got;
  char buf[256];
  while (got.find("$W") == std::string::npos) {
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double w = now_s() - w0;
  std::string k = gdb::frame("k");
  ::send(fd, k.data(), k.size(), 0);
  ::close(fd);
  serving.join();
  return w;
}

double run_plain(const ElfImage& image, double seconds) {
  Board b;
  b.load(image);
  const double w0 = now_s();
  b.run_until(from_seconds(seconds));
  return now_s() - w0;
}

void attached_speed(const ElfImage& image) {
  const double seconds = 60;
  std::vector<double> with, without;
  // In turn, each first every other time, so that neither gains from coming second.
  for (int i = 0; i < 4; ++i) {
    if (i % 2 == 0) without.push_back(run_plain(image, seconds));
    with.push_back(run_with_gdb(image, seconds));
    if (i % 2 == 1) without.push_back(run_plain(image, seconds));
  }
  std::sort(with.begin(), with.end());
  std::sort(without.begin(), without.end());
  const double w = (with[1] + with[2]) / 2, wo = (without[1] + without[2]) / 2;  // medians of 4
  std::printf("  %g s of device time, median of 4: %.3f s of wall time with gdb attached and running, %.3f s without\n",
              seconds, w, wo);
  std::printf("    speed with gdb attached: %.1f %% of the speed without\n", 100.0 * wo / w);
}

// The run with a watchpoint on the hand-off flag, continued at every hit: the price of the
// per-instruction hook a watchpoint needs.
void watched_speed(const ElfImage& image) {
  const double seconds = 20;
  gdb::BoardTarget target(BoardConfig{}, image, from_seconds(seconds));
  target.insert_watchpoint(gdb::WatchKind::Write, target.board().symbol("Tim2Flag"), 4);
  int hits = 0;
  const double w0 = now_s();
  while (target.resume(gdb::Resume::Continue, {}).why == gdb::StopInfo::Why::Watchpoint) ++hits;
  const double with = now_s() - w0;
  const double without = run_plain(image, seconds);
  std::printf("  %g s of device time with a watchpoint on Tim2Flag (%d hits): %.3f s of wall time, %.3f s without\n",
              seconds, hits, with, without);
}

// A connection that brings nothing: the soak hands the packets to the session itself.
class Silent : public gdb::Connection {
 public:
  long receive(char*, std::size_t, int) override { return 0; }
  bool send(std::string_view) override { return true; }
};

void soak(const ElfImage& image, int cycles) {
  std::printf("  %d stop/resume cycles as gdb drives them (the packets through the session):\n", cycles);
  struct Kind {
    const char* what;
    char type;  // the Z packet's type
    bool on_flag;
  };
  for (Kind k : {Kind{"a never-true conditional breakpoint in the display loop", '1', false},
                 Kind{"a watch on Tim2Flag, read by every pass and unchanged", '4', true}}) {
    gdb::BoardTarget target(BoardConfig{}, image);
    target.board().run_until(from_seconds(0.5));  // in the display loop
    char at[16], value[40];
    std::snprintf(at, sizeof at, "%x", k.on_flag ? target.board().symbol("Tim2Flag") : target.board().cpu.pc());
    std::snprintf(value, sizeof value, "m%x,4", target.board().symbol("Tim2Safe"));
    const std::string insert = std::string("Z") + k.type + "," + at + (k.on_flag ? ",4" : ",2");
    const std::string remove = "z" + insert.substr(1);
    Silent conn;
    gdb::Session session(target, conn);
    double mem_at_1000 = 0;
    const double w0 = now_s();
    int stops = 0;
    for (int i = 1; i <= cycles; ++i) {
      session.handle(insert);
      const std::string stop = session.handle("vCont;c");
      if (stop.rfind("T05", 0) != 0) break;
      ++stops;
      session.handle(value);  // the condition, or the value compared
      session.handle(remove);
      session.handle("vCont;s:1");
      if (i == 1000) {
        mem_at_1000 = rss_mib();
      }
    }
    const double w1 = now_s(), mem = rss_mib();
    std::printf("    %s: %d stops in %.2f s of wall time (%.1f us a cycle), %.3f s of device time\n", k.what, stops,
                w1 - w0, 1e6 * (w1 - w0) / std::max(1, stops), to_seconds(target.board().now()));
    std::printf("      resident memory %.1f MiB after 1 000 cycles, %.1f MiB after %d: %+.1f %%\n", mem_at_1000, mem,
                stops, 100.0 * (mem - mem_at_1000) / mem_at_1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gdb_bench FIRMWARE.elf [longest-device-seconds]\n");
    return 2;
  }
  const ElfImage image = ElfImage::load(argv[1], gcsim::stm32f407::cpu_memory_map().loadable());
  const double longest = argc > 2 ? std::atof(argv[2]) : 3600.0;
  attached_speed(image);
  watched_speed(image);
  soak(image, 100000);
  step_back_figures(image, longest);
  return 0;
}
