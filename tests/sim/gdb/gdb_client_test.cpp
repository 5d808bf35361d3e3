// The real gdb-multiarch, in batch mode, against gatecount-sim --gdb on a free loopback port with
// the real gatecount image: what a user types, and what they should see.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gatecount_design.hpp"
#include "sim/board/board.hpp"
#include "sim/gdb/packet.hpp"
#include "tests/sim/gdb/shell_text.hpp"

namespace {

using gdb_test::brief;
using gdb_test::shell;

// gatecount-sim --gdb 0: started, its port read from what it prints, stopped at the end.
class Sim {
 public:
  explicit Sim(const std::string& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      std::string cmd = std::string("exec ") + GATECOUNT_SIM + " --gdb 0 " + args + " " + GATECOUNT_ELF;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    std::smatch m;
    static const std::regex kWaiting("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadySeconds);
    while (!std::regex_search(text_, m, kWaiting) && std::chrono::steady_clock::now() < deadline && read_some(100)) {
    }
    if (std::regex_search(text_, m, kWaiting)) port_ = std::stoi(m[1]);
  }
  ~Sim() { finish(); }
  static constexpr int kReadySeconds = 20;
  int port() const { return port_; }
  bool ready() const { return port_ != 0; }
  // Why ready() is false, in a line or two.
  std::string waited() const {
    return "gatecount-sim did not print 'waiting for gdb on 127.0.0.1:PORT' within " + std::to_string(kReadySeconds) +
           " s; it printed: " + brief(text_);
  }
  // Waits up to 60 s for the program to end by itself (after gdb's kill, or at --seconds);
  // -1 when it did not.
  int wait_end() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        while (read_some(0)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      read_some(50);
    }
    return -1;
  }
  void finish() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) {
      while (read_some(0)) {
      }
      close(fd_);
      fd_ = -1;
    }
  }
  const std::string& text() const { return text_; }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Reads what the program printed for up to `ms`; false once its output has ended.
  bool listen(int ms) { return fd_ >= 0 && read_some(ms); }
  // The first fault the board printed (an interrupt storm, a lock-up: "[2.2 s] fault CPU: ..."),
  // or empty. Only a run without --quiet prints them.
  std::string fault_line() const {
    const std::size_t at = text_.find("] fault ");
    if (at == std::string::npos) return {};
    const std::size_t from = text_.rfind('[', at), to = text_.find('\n', at);
    return text_.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return timeout_ms > 0;
    char buf[4096];
    long n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string text_;
};

// gdb-multiarch -batch with `commands` after connecting; returns everything it printed. It may
// take `bound_s` seconds at most: past that it is ended, and the output ends with a line naming
// the command it was still waiting on (a `continue` whose breakpoint never came, say). With the
// board's `sim`, the wait also ends as soon as the board prints a fault (a storm starves thread
// mode: no stop gdb waits for would come): the board is ended, and so is gdb, and the output ends
// with the board's line.
std::string gdb(int port, const std::vector<std::string>& commands, int bound_s = 60, const char* how = "remote",
                Sim* sim = nullptr) {
  std::string script = ::testing::TempDir() + "gdb_commands_" + std::to_string(port) + ".gdb";
  {
    std::ofstream f(script);
    f << "set pagination off\nset confirm off\nset width 0\n";
    f << "target " << how << " 127.0.0.1:" << port << "\n";
    f << "set trace-commands on\n";  // each command is echoed as "+command": what it waits on
    for (const std::string& c : commands) f << c << "\n";
  }
  std::string cmd =
      "timeout -k 5 " + std::to_string(bound_s) + " gdb-multiarch -batch -nx -x " + script + " " GATECOUNT_ELF " 2>&1";
  int st = 0;
  std::string raw, fault;
  if (sim == nullptr) {
    raw = shell(cmd, &st);
  } else {
    std::atomic<bool> ended{false};
    std::thread run([&] {
      raw = shell(cmd, &st);
      ended = true;
    });
    while (!ended) {
      if (!sim->listen(50)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fault.empty() && !(fault = sim->fault_line()).empty()) sim->signal(SIGTERM);
    }
    run.join();
  }
  // The traced commands are left out of what the tests read.
  std::string out, last;
  std::istringstream lines(raw);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("+", 0) == 0) {
      last = line.substr(1);
      continue;
    }
    out += line + "\n";
  }
  if (st == 124 || st == 137)
    out += "[gdb-multiarch did not finish within " + std::to_string(bound_s) + " s; it was waiting on: " + last + "]\n";
  if (!fault.empty()) out += "[the board reported " + fault + "; gdb was waiting on: " + last + "]\n";
  return out;
}

// Every "device time T s" that `monitor time` printed, in order.
std::vector<double> device_times(const std::string& out) {
  std::vector<double> t;
  static const std::regex kTime("device time ([0-9.]+) s");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kTime); it != std::sregex_iterator(); ++it)
    t.push_back(std::stod((*it)[1]));
  return t;
}

std::string section(const std::string& out, const std::string& from, const std::string& to) {
  auto a = out.find(from);
  if (a == std::string::npos) return "";
  auto b = out.find(to, a + from.size());
  return out.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

TEST(GdbClient, GdbMultiarchIsInstalled) {
  ASSERT_EQ(std::system("gdb-multiarch --version > /dev/null 2>&1"), 0) << "tools/deps installs gdb-multiarch";
}

class GdbCount : public ::testing::TestWithParam<int> {};

TEST_P(GdbCount, BreakInTheHandlerFinishAndPrintTheCount) {
  const int freq = GetParam();
  Sim sim("--quiet --freq " + std::to_string(freq));
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::string out = gdb(sim.port(), {// The timers start when TIM3_CR1.CEN goes to 1.
                                     "watch *(volatile unsigned *)0x40000400 if (*(volatile unsigned *)0x40000400 & 1)",
                                     "continue", "monitor time", "delete", "break TIM3_IRQHandler", "continue",
                                     "monitor time", "finish", "print Tim2Safe", "kill"});
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 2u) << brief(out);
  EXPECT_NEAR(t[1] - t[0], 2.1, 1e-5) << "the first stop is at the first gate end\n" << brief(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << brief(out);
  EXPECT_NEAR(std::stoi(m[1]), freq, 1) << brief(out);
  EXPECT_EQ(sim.wait_end(), 0) << brief(sim.text());
}

INSTANTIATE_TEST_SUITE_P(Frequencies, GdbCount, ::testing::Values(1000, 123457));

TEST(GdbClient, WatchingTheFlagStopsInTheHandlerAndInTheDisplayLoop) {
  // Not --quiet: the board's faults end the wait (a write that leaves the flag as it was costs a
  // round trip to gdb each, so a storm of them would run to the bound).
  Sim sim("");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::string out = gdb(sim.port(), {"watch Tim2Flag", "continue", "continue", "kill"}, 60, "remote", &sim);
  std::regex set("Old value = 0\\s+New value = 1\\s+(0x[0-9a-f]+ in )?TIM3_IRQHandler");
  std::regex taken("Old value = 1\\s+New value = 0\\s+(0x[0-9a-f]+ in )?main \\(\\)");
  EXPECT_TRUE(std::regex_search(out, set)) << brief(out);
  EXPECT_TRUE(std::regex_search(out, taken)) << brief(out);
  EXPECT_LT(out.find("New value = 1"), out.find("New value = 0")) << brief(out);
}

// PSC and ARR as the firmware writes them, from a run of the board with every access recorded.
std::pair<unsigned, unsigned> tim3_psc_arr() {
  gcsim::Board b;
  b.record_accesses();
  b.load(GATECOUNT_ELF);
  b.run_until(gcsim::from_seconds(0.5));
  unsigned psc = 0, arr = 0;
  for (const gcsim::BusAccess& a : b.accesses()) {
    if (a.write && a.address == 0x40000428) psc = a.value;
    if (a.write && a.address == 0x4000042C) arr = a.value;
  }
  return {psc, arr};
}

TEST(GdbClient, RegistersMemoryAndMonitorCommands) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::vector<std::string> cmds = {"info registers", "break TIM3_IRQHandler", "continue",        "x/12wx 0x40000400",
                                   "monitor lcd",    "monitor help",          "monitor reg TIM3"};
  for (int i = 0; i < 3; ++i) {
    cmds.push_back("monitor reset halt");
    cmds.push_back("continue");
    cmds.push_back("monitor time");
  }
  cmds.push_back("kill");
  std::string out = gdb(sim.port(), cmds);
  std::string regs = out.substr(0, out.find("Breakpoint 1 at"));
  for (const char* r :
       {"r0 ", "r12 ", "sp ", "lr ", "pc ", "xpsr ", "msp ", "psp ", "primask ", "basepri ", "faultmask ", "control "})
    EXPECT_NE(regs.find(std::string("\n") + r), std::string::npos) << "info registers lacks " << r << "\n"
                                                                   << brief(regs);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("0x40000420:\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)"
                                           "\\s+(0x[0-9a-f]+)")))
      << brief(out);
  auto [psc, arr] = tim3_psc_arr();
  EXPECT_NE(psc, 0u);
  EXPECT_EQ(std::stoul(m[3], nullptr, 16), psc) << "TIM3_PSC at offset 0x28\n" << m[0];
  EXPECT_EQ(std::stoul(m[4], nullptr, 16), arr) << "TIM3_ARR at offset 0x2C\n" << m[0];
  EXPECT_NE(out.find("│" + design::caption_row() + "│"), std::string::npos) << brief(out);
  EXPECT_NE(out.find("reset [halt|run]"), std::string::npos) << brief(out);
  EXPECT_NE(out.find("TIM3 at 0x40000400"), std::string::npos) << brief(out);
  // Three resets, each reaching the handler at the first gate end again.
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 3u) << brief(out);
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(t[1], t[2]);
  std::size_t hits = 0;
  for (std::size_t p = 0; (p = out.find("Breakpoint 1, TIM3_IRQHandler", p)) != std::string::npos; ++p) ++hits;
  if (hits == 0)
    for (std::size_t p = 0; (p = out.find("Breakpoint 1.1, TIM3_IRQHandler", p)) != std::string::npos; ++p) ++hits;
  EXPECT_EQ(hits, 4u) << brief(out);
}

TEST(GdbClient, SteppingBackReturnsToTheSameStateAndReverseContinueToTheEarlierHit) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  const std::string snapshot = "info registers\nx/16wx $sp\nx/4wx &Tim2Flag";
  std::vector<std::string> cmds = {"break TIM3_IRQHandler", "continue", "echo ==before\\n", snapshot};
  for (int i = 0; i < 7; ++i) cmds.push_back("stepi");
  cmds.push_back("echo ==ahead\\n");
  cmds.push_back(snapshot);
  for (int i = 0; i < 7; ++i) cmds.push_back("reverse-stepi");
  cmds.push_back("echo ==after\\n");
  cmds.push_back(snapshot);
  cmds.push_back("echo ==end\\n");
  for (const char* c : {"monitor time", "continue", "monitor time", "reverse-continue", "monitor time", "kill"})
    cmds.push_back(c);
  std::string out = gdb(sim.port(), cmds);
  const std::string before = section(out, "==before\n", "==ahead"), ahead = section(out, "==ahead\n", "=="),
                    after = section(out, "==after\n", "==end");
  // Each stepi prints a line of its own before the next snapshot: compare the snapshots alone.
  auto snap = [](const std::string& s) {
    std::size_t a = s.find("r0 "), b = s.find("\n", s.find("&Tim2Flag") == std::string::npos ? s.rfind("0x2") : 0);
    (void)b;
    std::string t = a == std::string::npos ? std::string() : s.substr(a);
    // Up to the end of the Tim2Flag words (the line after the stack dump).
    std::size_t flag = t.find("<Tim2Flag>");
    return flag == std::string::npos ? t : t.substr(0, t.find("\n", flag));
  };
  ASSERT_FALSE(snap(before).empty()) << brief(out);
  ASSERT_NE(snap(before).find("<Tim2Flag>"), std::string::npos) << brief(out);
  EXPECT_EQ(snap(after), snap(before)) << brief(out);
  EXPECT_NE(snap(ahead), snap(before)) << "the steps moved\n" << brief(out);
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 3u) << brief(out);
  EXPECT_NEAR(t[1] - t[0], 1.1, 1e-5) << "the second gate end";
  EXPECT_EQ(t[2], t[0]) << "reverse-continue from the second hit stops at the first\n" << brief(out);
}

// Ten minutes into the run (a few checkpoints of running behind), going back (over a call, by a
// single instruction, to the last gate ends) prints exactly what it prints when every step back
// replays from reset: checkpoints change how long it takes, not where it lands.
TEST(GdbClient, GoingBackTenMinutesIntoTheRunLandsAsAReplayFromResetDoes) {
  const std::vector<std::string> cmds = {"break TIM3_IRQHandler",
                                         "ignore 1 540",
                                         "continue",
                                         "monitor time",
                                         "finish",
                                         "next",
                                         "next",
                                         "next",
                                         "reverse-next",
                                         "reverse-next",
                                         "reverse-stepi",
                                         "info registers",
                                         "x/4wx &Tim2Flag",
                                         "monitor time",
                                         "reverse-continue",
                                         "monitor time",
                                         "reverse-continue",
                                         "monitor time",
                                         "monitor checkpoints",
                                         "kill"};
  std::string out[2];
  int i = 0;
  for (const char* args : {"--quiet", "--quiet --checkpoint-memory 0"}) {
    Sim sim(args);
    ASSERT_TRUE(sim.ready()) << sim.waited();
    out[i++] = gdb(sim.port(), cmds);
  }
  std::vector<double> t = device_times(out[0]);
  ASSERT_EQ(t.size(), 4u) << brief(out[0]);
  EXPECT_GT(t[0], 595.0) << "the 541st gate end";
  EXPECT_LT(t[1], t[0] + 0.1) << "back within the display update";
  EXPECT_NEAR(t[0] - t[3], 1.1, 1e-5) << "two gate ends back\n" << brief(out[0]);
  // The one line that differs: how many checkpoints there were to go back from.
  std::smatch m;
  for (std::string& o : out) {
    ASSERT_TRUE(std::regex_search(o, m, std::regex("checkpoints: ([0-9]+) kept[^\n]*\n"))) << brief(o);
    o = m.prefix().str() + m.suffix().str();
    if (&o == &out[0]) EXPECT_GE(std::stoi(m[1]), 2) << "checkpoints of the running";
  }
  EXPECT_EQ(out[0], out[1]) << "with checkpoints:\n" << brief(out[0]) << "\nreplaying from reset:\n" << brief(out[1]);
}

// The lines of the summary that say what the board showed and when.
std::string shown(const std::string& summary) {
  std::string s;
  auto a = summary.find("displayed values");
  if (a == std::string::npos) return s;
  auto b = summary.find("timing violations", a);
  return summary.substr(a, b - a);
}

TEST(GdbClient, ABreakpointHitAndContinuedChangesNothingTheBoardShows) {
  const std::string plain = shell(std::string(GATECOUNT_SIM) + " --quiet --seconds 4.5 " GATECOUNT_ELF " 2>&1");
  Sim sim("--quiet --seconds 4.5");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::string out = gdb(sim.port(), {"break TIM3_IRQHandler", "continue", "stepi", "stepi", "continue",
                                     "x/4wx 0x40000000", "delete", "continue"});
  EXPECT_NE(out.find("exited normally"), std::string::npos) << brief(out);
  EXPECT_EQ(sim.wait_end(), 0) << brief(sim.text());
  ASSERT_FALSE(shown(plain).empty()) << brief(plain);
  EXPECT_EQ(shown(sim.text()), shown(plain)) << "with gdb:\n" << brief(sim.text()) << "\nwithout:\n" << brief(plain);
}

TEST(GdbClient, LoadProgramsFlashAndTheImageRunsFromItAfterAReset) {
  Sim sim("--quiet --freq 4321");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  // A word of the code overwritten first (as plain memory: gdb writes flash only by load), so
  // that load has something to put right.
  std::string out =
      gdb(sim.port(), {"delete mem", "mem 0x08000000 0x08100000 rw", "set {unsigned}0x08000200 = 0", "mem auto",
                       "echo ==damaged\\n", "compare-sections", "echo ==load\\n", "load", "compare-sections",
                       "monitor reset halt", "break TIM3_IRQHandler", "continue", "finish", "print Tim2Safe", "kill"});
  const std::string damaged = section(out, "==damaged\n", "==load"), loaded = section(out, "==load\n", "Breakpoint");
  EXPECT_NE(damaged.find("MIS-MATCHED"), std::string::npos) << brief(out);
  EXPECT_NE(loaded.find("Transfer rate"), std::string::npos) << brief(out);
  EXPECT_EQ(loaded.find("MIS-MATCHED"), std::string::npos) << brief(out);
  EXPECT_NE(loaded.find("matched"), std::string::npos) << brief(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << brief(out);
  EXPECT_NEAR(std::stoi(m[1]), 4321, 1) << brief(out);
}

// A raw connection to the board's server.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until `want` has (or 10 s passed).
std::string read_until(int fd, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    long n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(GdbClient, CtrlCStopsTheRunningBoard) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  int fd = connect_to(sim.port());
  ASSERT_GE(fd, 0);
  std::string c = "$c#63";
  send(fd, c.data(), c.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_until(fd, "+"), "+");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  send(fd, "\x03", 1, MSG_NOSIGNAL);
  std::string reply = read_until(fd, "#");
  EXPECT_EQ(reply.rfind("$T02thread:1;", 0), 0u) << reply;
  close(fd);
}

// The same after a step back: a Ctrl-C during the replay of a reverse-continue ends it, with one
// stop reply, and the board stays where it was.
// Packets on a raw connection, in no-ack mode.
class Raw {
 public:
  explicit Raw(int port) : fd_(connect_to(port)) {}
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send_bytes(const std::string& b) { send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void say(const std::string& payload) { send_bytes(gcsim::gdb::frame(payload)); }
  // The payload of the next packet, waiting 10 s at most ("[none within 10 s]" otherwise).
  std::string packet() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto start = got_.find('$');
      auto hash = start == std::string::npos ? start : got_.find('#', start);
      if (hash != std::string::npos && got_.size() >= hash + 3) {
        std::string payload = got_.substr(start + 1, hash - start - 1);
        got_.erase(0, hash + 3);
        return payload;
      }
      if (std::chrono::steady_clock::now() >= deadline) return "[none within 10 s]";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      long n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "[connection closed]";
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The monitor's output for `line`, up to its final OK.
  std::string monitor(const std::string& line) {
    say("qRcmd," + gcsim::gdb::to_hex(std::string_view(line)));
    std::string text;
    for (std::string p = packet(); p != "OK"; p = packet()) {
      if (p.empty() || p[0] != 'O') return text + "[unexpected reply " + p + "]";
      text += gcsim::gdb::from_hex(std::string_view(p).substr(1)).value_or("?");
    }
    return text;
  }

 private:
  int fd_;
  std::string got_;
};

// The same after a step back: a Ctrl-C during the replay of a reverse-continue ends it, with one
// stop reply, and the board stays where it was.
TEST(GdbClient, CtrlCDuringAReverseContinueStopsItWithOneReplyAndTheBoardWhereItWas) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  Raw gdb(sim.port());
  ASSERT_TRUE(gdb.connected());
  gdb.say("QStartNoAckMode");
  ASSERT_EQ(gdb.packet(), "OK") << "no-ack mode";
  gdb.send_bytes("+");
  // Minutes of device time, so that going back replays for a while.
  gdb.say("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  gdb.send_bytes("\x03");
  std::string stop = gdb.packet();
  ASSERT_EQ(stop.rfind("T02thread:1;", 0), 0u) << "the forward run's stop: " << stop;
  const std::string before = gdb.monitor("time");
  gdb.say("bc");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gdb.send_bytes("\x03");
  stop = gdb.packet();
  EXPECT_EQ(stop.rfind("T02thread:1;", 0), 0u) << "the reverse-continue's stop: " << stop;
  EXPECT_EQ(gdb.monitor("time"), before) << "the board stayed where it was, and the reply is the monitor's";
}

// An IDE speaks gdb's machine interface: its Pause button is -exec-interrupt. Every reply after
// it must belong to the command it answers.
class Mi {
 public:
  explicit Mi(const std::string& elf) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execlp("gdb-multiarch", "gdb-multiarch", "--interpreter=mi2", "-nx", "-q", elf.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Mi() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  // Sends `command` with a token and returns the record that answers it ("^done,..."), waiting
  // 30 s at most; on no answer, a line saying which command went unanswered.
  std::string command(const std::string& command) {
    const std::string token = std::to_string(++token_);
    std::string line = token + command + "\n";
    (void)!write(to_, line.data(), line.size());
    std::string answer = wait_for(token + "^", 30);
    return answer.empty() ? "[no answer to '" + command + "' within 30 s]" : answer;
  }
  // The next "*stopped" record, waiting `seconds` at most; empty when none came.
  std::string stopped(int seconds = 30) { return wait_for("*stopped", seconds); }
  // The last few hundred characters gdb printed, for a failure message.
  std::string tail() const { return all_.size() > 600 ? all_.substr(all_.size() - 600) : all_; }

 private:
  std::string wait_for(const std::string& start, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(start, 0) == 0) return line;
      }
      if (std::chrono::steady_clock::now() >= deadline) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      long n = read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
      all_.append(buf, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int token_ = 0;
  std::string pending_, all_;
};

TEST(GdbClient, AnIdesPauseGetsOneStopAndEveryLaterReplyAnswersItsCommand) {
  Sim sim("--quiet --freq 1000");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  Mi mi(GATECOUNT_ELF);
  const std::string at = "127.0.0.1:" + std::to_string(sim.port());
  ASSERT_NE(mi.command("-gdb-set mi-async on").find("^done"), std::string::npos) << mi.tail();
  std::string r = mi.command("-target-select remote " + at);
  ASSERT_NE(r.find("^connected"), std::string::npos) << r << "\n" << mi.tail();
  r = mi.command("-break-insert TIM3_IRQHandler");
  ASSERT_NE(r.find("^done,bkpt="), std::string::npos) << r;
  ASSERT_NE(mi.command("-exec-continue").find("^running"), std::string::npos) << mi.tail();
  std::string stop = mi.stopped();
  ASSERT_NE(stop.find("reason=\"breakpoint-hit\""), std::string::npos)
      << "waiting for the gate-end breakpoint: " << stop << "\n"
      << mi.tail();
  ASSERT_NE(mi.command("-break-delete").find("^done"), std::string::npos) << mi.tail();
  for (int pause = 0; pause < 3; ++pause) {
    ASSERT_NE(mi.command("-exec-continue").find("^running"), std::string::npos) << mi.tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(mi.command("-exec-interrupt").find("^done"), std::string::npos) << mi.tail();
    stop = mi.stopped();
    ASSERT_NE(stop.find("signal-name=\"SIGINT\""), std::string::npos)
        << "waiting for the pause's stop: " << stop << "\n"
        << mi.tail();
    // Each of these would get the answer meant for the one before if a stop came twice.
    r = mi.command("-data-evaluate-expression Tim2Safe");
    EXPECT_NE(r.find("^done,value=\"1000\""), std::string::npos) << "pause " << pause << ": " << r;
    r = mi.command("-data-evaluate-expression \"(unsigned)Tim2Flag + 77\"");
    EXPECT_NE(r.find("^done,value=\"7"), std::string::npos) << "pause " << pause << ": " << r;
    r = mi.command("-stack-list-frames");
    EXPECT_NE(r.find("^done,stack=[frame="), std::string::npos) << "pause " << pause << ": " << r;
    r = mi.command("-data-list-register-values x 15");
    EXPECT_NE(r.find("^done,register-values=[{number=\"15\",value=\"0x80"), std::string::npos)
        << "pause " << pause << ": " << r;
  }
  r = mi.command("-target-detach");
  EXPECT_NE(r.find("^done"), std::string::npos) << r << "\n" << mi.tail();
  EXPECT_NE(mi.command("-gdb-exit").find("^exit"), std::string::npos) << mi.tail();
}

struct CliCase {
  const char* name;
  std::string args;
  int status;
  const char* says;
};
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class GdbCommandLine : public ::testing::TestWithParam<CliCase> {};

// The board ends (timeout's TERM) when a case would otherwise wait for a client.
TEST_P(GdbCommandLine, SaysWhatIsWrongInOneLine) {
  std::string cmd = "timeout 3 " + std::string(GATECOUNT_SIM) + " " + GetParam().args + " " GATECOUNT_ELF " 2>&1";
  int st = 0;
  const std::string out = shell(cmd, &st);
  EXPECT_EQ(st, GetParam().status) << brief(out);
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << brief(out);
  if (GetParam().status == 2) {
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << brief(out);
  }
}

// A port that is taken, found by taking one.
std::string taken_port() {
  static int fd = -1;
  static int port = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  return std::to_string(port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbCommandLine,
    ::testing::Values(CliCase{"PortInUse", "--gdb " + taken_port(), 2, "is already in use"},
                      CliCase{"NotAPort", "--gdb 3x3", 2, "'3x3' is not a port number"},
                      CliCase{"NotAnAddress", "--gdb example.org:3333", 2, "'example.org' is not an IPv4 address"},
                      CliCase{"WithAWaveform", "--gdb 0 --vcd /tmp/x.vcd", 2, "cannot be combined"},
                      CliCase{"AnyAddressIsWarnedAbout", "--gdb 0.0.0.0:0", 124,
                              "whoever reaches this port can read and write the board"}),
    [](const ::testing::TestParamInfo<CliCase>& i) { return std::string(i.param.name); });

// target extended-remote as with a probe: run starts again from reset, kill and the end of the
// run leave the board and the connection, detach leaves the board for the next client.
TEST(GdbClient, ExtendedRemoteRunKillAndDetachBehaveAsWithAProbe) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::string out = gdb(sim.port(),
                        {"break TIM3_IRQHandler", "run", "monitor time", "kill", "run", "monitor time", "continue",
                         "monitor time", "detach"},
                        60, "extended-remote");
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 3u) << brief(out);
  EXPECT_EQ(t[0], t[1]) << "each run starts from reset and stops at the first gate end\n" << brief(out);
  EXPECT_NEAR(t[2] - t[1], 1.1, 1e-5) << brief(out);
  EXPECT_EQ(out.find("Remote connection closed"), std::string::npos) << brief(out);
  EXPECT_EQ(out.find("Can't"), std::string::npos) << brief(out);
  std::string next = gdb(sim.port(), {"monitor time"}, 60, "extended-remote");
  ASSERT_EQ(device_times(next).size(), 1u) << "the board after detach: " << brief(next);
  EXPECT_EQ(device_times(next)[0], t[2]) << "halted where the first client left it";
}

// A signal to the board ends it, with its summary, while a debugger is attached and idle or
// while the board runs.
TEST(GdbClient, SigtermEndsTheBoardWhileADebuggerIsAttached) {
  for (bool running : {false, true}) {
    Sim sim("--quiet");
    ASSERT_TRUE(sim.ready()) << sim.waited();
    Raw gdb(sim.port());
    ASSERT_TRUE(gdb.connected());
    gdb.say("qC");
    ASSERT_EQ(gdb.packet(), "QC1");
    if (running) gdb.say("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_end(), 143) << (running ? "running: " : "halted: ") << brief(sim.text());
    EXPECT_NE(sim.text().find("faults"), std::string::npos) << "the summary: " << brief(sim.text());
  }
}

// A second debugger while one is attached is told why it cannot attach.
TEST(GdbClient, ASecondDebuggerIsToldWhyItIsRefused) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  Raw first(sim.port());
  ASSERT_TRUE(first.connected());
  first.say("qC");
  ASSERT_EQ(first.packet(), "QC1");
  std::string out = gdb(sim.port(), {"monitor time"}, 30);
  EXPECT_NE(out.find("Remote failure reply: E.gatecount-sim serves one debugger at a time and one is attached"),
            std::string::npos)
      << brief(out);
}

// gdb's hbreak beyond the chip's six comparators fails as it fails with a probe.
TEST(GdbClient, ASeventhHardwareBreakpointCannotBeInserted) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  std::vector<std::string> hbreaks;
  for (const char* f : {"main", "TIM3_IRQHandler", "SystemClock_Config", "LCD_init", "HardFault_Handler", "NMI_Handler",
                        "SysTick_Handler"})
    hbreaks.push_back(std::string("hbreak ") + f);
  std::vector<std::string> cmds = hbreaks;
  cmds.push_back("continue");
  std::string out = gdb(sim.port(), cmds);  // gdb ends the script at the failed continue
  EXPECT_NE(out.find("Could not insert hardware breakpoint"), std::string::npos) << brief(out);
  cmds = {"monitor limits off"};
  cmds.insert(cmds.end(), hbreaks.begin(), hbreaks.end());
  cmds.push_back("continue");
  out = gdb(sim.port(), cmds);
  EXPECT_NE(out.find("limits off"), std::string::npos) << brief(out);
  EXPECT_NE(out.find("Breakpoint 1, main"), std::string::npos) << "with the limits lifted: " << brief(out);
}

// The README's walk-through, run with the real gdb and the built image: every line it shows
// under a command is in what gdb prints, in order ("…" stands for any text), so its file lines
// are those of the build.
TEST(GdbClient, TheReadmeWalkThroughIsWhatGdbPrints) {
  const std::string section = "## Debugging with gdb";
  std::ifstream f(GATECOUNT_SOURCE_DIR "/README.md");
  std::string readme((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto at = readme.find(section);
  ASSERT_NE(at, std::string::npos) << "README.md has no section '" << section << "'";
  auto open = readme.find("```\n", at), close = readme.find("```\n", open + 4);
  ASSERT_NE(close, std::string::npos) << "no code block in the README's section '" << section << "'";
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::string>> shown;  // command, a line it prints
  std::istringstream block(readme.substr(open + 4, close - open - 4));
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("(gdb) ", 0) == 0) {
      std::string c = line.substr(6);
      c = c.substr(0, c.find("  #"));
      c.erase(c.find_last_not_of(' ') + 1);
      commands.push_back(c);
    } else if (!line.empty()) {
      shown.emplace_back(commands.empty() ? "" : commands.back(), line);
    }
  }
  ASSERT_GT(shown.size(), 10u) << "the walk-through shows what gdb prints";
  Sim sim("");  // not --quiet: a fault the board prints ends the walk-through's wait
  ASSERT_TRUE(sim.ready()) << sim.waited();
  const std::string out = gdb(sim.port(), commands, 60, "extended-remote", &sim);
  std::istringstream printed(out);
  std::vector<std::string> lines;
  // gdb names files by their full path; the README from the top of the tree.
  const std::string top = GATECOUNT_SOURCE_DIR "/";
  for (std::string l; std::getline(printed, l);) {
    for (std::size_t p; (p = l.find(top)) != std::string::npos;) l.erase(p, top.size());
    lines.push_back(l);
  }
  std::size_t next = 0;
  for (const auto& [command, want] : shown) {
    std::vector<std::string> parts;  // the literal pieces between the "…"
    for (std::size_t p = 0;;) {
      auto dots = want.find("…", p);
      parts.push_back(want.substr(p, dots == std::string::npos ? std::string::npos : dots - p));
      if (dots == std::string::npos) break;
      p = dots + std::string("…").size();
    }
    auto matches = [&parts](const std::string& l) {
      std::size_t pos = 0;
      for (const std::string& piece : parts) {
        pos = l.find(piece, pos);
        if (pos == std::string::npos) return false;
        pos += piece.size();
      }
      return true;
    };
    std::size_t i = next;
    while (i < lines.size() && !matches(lines[i])) ++i;
    if (i == lines.size()) {
      std::string rest;
      for (std::size_t k = next; k < lines.size() && k < next + 8; ++k) rest += lines[k] + "\n";
      ADD_FAILURE() << "README.md, section '" << section << "': after '(gdb) " << command << "' it shows\n  " << want
                    << "\nbut gdb printed (from there on):\n"
                    << rest;
      break;
    }
    next = i + 1;
  }
}

// The usual reason for a port in use: the board of an earlier session that is still running.
TEST(GdbClient, APortHeldByAnEarlierBoardIsSaidToBeThatBoard) {
  Sim earlier("--quiet");
  ASSERT_TRUE(earlier.ready()) << earlier.waited();
  std::string cmd = std::string("timeout 10 ") + GATECOUNT_SIM + " --gdb " + std::to_string(earlier.port()) +
                    " " GATECOUNT_ELF " 2>&1";
  int st = 0;
  const std::string out = shell(cmd, &st);
  EXPECT_EQ(st, 2) << brief(out);
  EXPECT_NE(out.find("is already in use by gatecount-sim (pid "), std::string::npos) << brief(out);
  EXPECT_NE(out.find("a board still running from an earlier session (end it with kill "), std::string::npos)
      << brief(out);
}

// A client that sends garbage, bad checksums and a continue, then goes away mid-run: the board
// halts and the next client finds it there.
TEST(GdbClient, AClientThatGoesAwayMidRunLeavesTheBoardForTheNext) {
  Sim sim("--quiet");
  ASSERT_TRUE(sim.ready()) << sim.waited();
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string junk =
        std::string("\x00\xff\x7f garbage\n", 13) + "$qC#00" + "$" + std::string(20000, 'x') + "#00" + "$c#63";
    ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<long>(junk.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fd);
  }
  std::string out = gdb(sim.port(), {"monitor time", "monitor time", "kill"});
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 2u) << brief(out) << brief(sim.text());
  EXPECT_GT(t[0], 0.0) << "the first client's continue ran the board";
  EXPECT_EQ(t[0], t[1]) << "halted between and while answering";
  sim.finish();
  EXPECT_NE(sim.text().find("went away"), std::string::npos) << brief(sim.text());
}

}  // namespace
