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

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gatecount_design.hpp"
#include "sim/board/board.hpp"

namespace {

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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::regex_search(text_, m, kWaiting) && std::chrono::steady_clock::now() < deadline && read_some(100)) {
    }
    if (std::regex_search(text_, m, kWaiting)) port_ = std::stoi(m[1]);
  }
  ~Sim() { finish(); }
  int port() const { return port_; }
  // Waits up to 60 s for the program to end by itself (after gdb's kill, or at --seconds).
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

// gdb-multiarch -batch with `commands` after connecting; returns everything it printed.
std::string gdb(int port, const std::vector<std::string>& commands) {
  std::string script = ::testing::TempDir() + "gdb_commands_" + std::to_string(port) + ".gdb";
  {
    std::ofstream f(script);
    f << "set pagination off\nset confirm off\nset width 0\n";
    f << "target remote 127.0.0.1:" << port << "\n";
    for (const std::string& c : commands) f << c << "\n";
  }
  std::string cmd = "timeout 120 gdb-multiarch -batch -nx -x " + script + " " GATECOUNT_ELF " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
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
  ASSERT_NE(sim.port(), 0) << sim.text();
  std::string out = gdb(sim.port(), {// The timers start when TIM3_CR1.CEN goes to 1.
                                     "watch *(volatile unsigned *)0x40000400 if (*(volatile unsigned *)0x40000400 & 1)",
                                     "continue", "monitor time", "delete", "break TIM3_IRQHandler", "continue",
                                     "monitor time", "finish", "print Tim2Safe", "kill"});
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 2u) << out;
  EXPECT_NEAR(t[1] - t[0], 2.1, 1e-5) << "the first stop is at the first gate end\n" << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << out;
  EXPECT_NEAR(std::stoi(m[1]), freq, 1) << out;
  EXPECT_EQ(sim.wait_end(), 0) << sim.text();
}

INSTANTIATE_TEST_SUITE_P(Frequencies, GdbCount, ::testing::Values(1000, 123457));

TEST(GdbClient, WatchingTheFlagStopsInTheHandlerAndInTheDisplayLoop) {
  Sim sim("--quiet");
  ASSERT_NE(sim.port(), 0) << sim.text();
  std::string out = gdb(sim.port(), {"watch Tim2Flag", "continue", "continue", "kill"});
  std::regex set("Old value = 0\\s+New value = 1\\s+(0x[0-9a-f]+ in )?TIM3_IRQHandler");
  std::regex taken("Old value = 1\\s+New value = 0\\s+(0x[0-9a-f]+ in )?main \\(\\)");
  EXPECT_TRUE(std::regex_search(out, set)) << out;
  EXPECT_TRUE(std::regex_search(out, taken)) << out;
  EXPECT_LT(out.find("New value = 1"), out.find("New value = 0")) << out;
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
  ASSERT_NE(sim.port(), 0) << sim.text();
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
    EXPECT_NE(regs.find(std::string("\n") + r), std::string::npos) << "info registers lacks " << r << "\n" << regs;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("0x40000420:\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)"
                                           "\\s+(0x[0-9a-f]+)")))
      << out;
  auto [psc, arr] = tim3_psc_arr();
  EXPECT_NE(psc, 0u);
  EXPECT_EQ(std::stoul(m[3], nullptr, 16), psc) << "TIM3_PSC at offset 0x28\n" << m[0];
  EXPECT_EQ(std::stoul(m[4], nullptr, 16), arr) << "TIM3_ARR at offset 0x2C\n" << m[0];
  EXPECT_NE(out.find("│" + design::caption_row() + "│"), std::string::npos) << out;
  EXPECT_NE(out.find("reset [halt]"), std::string::npos) << out;
  EXPECT_NE(out.find("TIM3 at 0x40000400"), std::string::npos) << out;
  // Three resets, each reaching the handler at the first gate end again.
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 3u) << out;
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(t[1], t[2]);
  std::size_t hits = 0;
  for (std::size_t p = 0; (p = out.find("Breakpoint 1, TIM3_IRQHandler", p)) != std::string::npos; ++p) ++hits;
  if (hits == 0)
    for (std::size_t p = 0; (p = out.find("Breakpoint 1.1, TIM3_IRQHandler", p)) != std::string::npos; ++p) ++hits;
  EXPECT_EQ(hits, 4u) << out;
}

TEST(GdbClient, SteppingBackReturnsToTheSameStateAndReverseContinueToTheEarlierHit) {
  Sim sim("--quiet");
  ASSERT_NE(sim.port(), 0) << sim.text();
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
  ASSERT_FALSE(snap(before).empty()) << out;
  ASSERT_NE(snap(before).find("<Tim2Flag>"), std::string::npos) << out;
  EXPECT_EQ(snap(after), snap(before)) << out;
  EXPECT_NE(snap(ahead), snap(before)) << "the steps moved\n" << out;
  std::vector<double> t = device_times(out);
  ASSERT_EQ(t.size(), 3u) << out;
  EXPECT_NEAR(t[1] - t[0], 1.1, 1e-5) << "the second gate end";
  EXPECT_EQ(t[2], t[0]) << "reverse-continue from the second hit stops at the first\n" << out;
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
  std::string plain;
  {
    FILE* p = popen((std::string(GATECOUNT_SIM) + " --quiet --seconds 4.5 " GATECOUNT_ELF " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) plain.append(buf, n);
    pclose(p);
  }
  Sim sim("--quiet --seconds 4.5");
  ASSERT_NE(sim.port(), 0) << sim.text();
  std::string out = gdb(sim.port(), {"break TIM3_IRQHandler", "continue", "stepi", "stepi", "continue",
                                     "x/4wx 0x40000000", "delete", "continue"});
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(sim.wait_end(), 0) << sim.text();
  ASSERT_FALSE(shown(plain).empty()) << plain;
  EXPECT_EQ(shown(sim.text()), shown(plain)) << "with gdb:\n" << sim.text() << "\nwithout:\n" << plain;
}

TEST(GdbClient, LoadProgramsFlashAndTheImageRunsFromItAfterAReset) {
  Sim sim("--quiet --freq 4321");
  ASSERT_NE(sim.port(), 0) << sim.text();
  // A word of the code overwritten first (as plain memory: gdb writes flash only by load), so
  // that load has something to put right.
  std::string out =
      gdb(sim.port(), {"delete mem", "mem 0x08000000 0x08100000 rw", "set {unsigned}0x08000200 = 0", "mem auto",
                       "echo ==damaged\\n", "compare-sections", "echo ==load\\n", "load", "compare-sections",
                       "monitor reset halt", "break TIM3_IRQHandler", "continue", "finish", "print Tim2Safe", "kill"});
  const std::string damaged = section(out, "==damaged\n", "==load"), loaded = section(out, "==load\n", "Breakpoint");
  EXPECT_NE(damaged.find("MIS-MATCHED"), std::string::npos) << out;
  EXPECT_NE(loaded.find("Transfer rate"), std::string::npos) << out;
  EXPECT_EQ(loaded.find("MIS-MATCHED"), std::string::npos) << out;
  EXPECT_NE(loaded.find("matched"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << out;
  EXPECT_NEAR(std::stoi(m[1]), 4321, 1) << out;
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
  ASSERT_NE(sim.port(), 0) << sim.text();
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
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, GetParam().status) << out;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
  if (GetParam().status == 2) {
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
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

// A client that sends garbage, bad checksums and a continue, then goes away mid-run: the board
// halts and the next client finds it there.
TEST(GdbClient, AClientThatGoesAwayMidRunLeavesTheBoardForTheNext) {
  Sim sim("--quiet");
  ASSERT_NE(sim.port(), 0) << sim.text();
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
  ASSERT_EQ(t.size(), 2u) << out << sim.text();
  EXPECT_GT(t[0], 0.0) << "the first client's continue ran the board";
  EXPECT_EQ(t[0], t[1]) << "halted between and while answering";
  sim.finish();
  EXPECT_NE(sim.text().find("went away"), std::string::npos) << sim.text();
}

}  // namespace
