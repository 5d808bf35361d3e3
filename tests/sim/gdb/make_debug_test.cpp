// `make debug` as a user lives it, on a terminal: gdb attached to the board, Ctrl-C to stop the
// running board, quit. The recipe runs under /bin/sh (dash on Debian); the test takes it from
// `make -n debug` and runs it on a pseudo-terminal, where Ctrl-C is a signal to the foreground
// process group as it is at a real one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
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

#include "tests/sim/gdb/shell_text.hpp"

namespace {

using gdb_test::brief;

// The recipe line of `make debug` that starts the board and gdb, for this build's board and image,
// with the board's log in `dir`.
std::string debug_recipe(const std::string& dir) {
  std::string cmd = "make -s -n -C " GATECOUNT_SOURCE_DIR " debug GDBPORT=0 BUILD=" + dir +
                    " SIM=" GATECOUNT_SIM " ELF=" GATECOUNT_ELF " 2>&1";
  const std::string out = gdb_test::shell(cmd);
  auto at = out.find("setsid ");
  return at == std::string::npos ? "" : out.substr(at);
}

// The recipe on a pseudo-terminal.
class Terminal {
 public:
  explicit Terminal(const std::string& script) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  void type(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  // Waits up to `seconds` for `text` on the screen; false when it did not come.
  bool wait_for(const std::string& text, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (screen_.find(text, seen_) == std::string::npos && std::chrono::steady_clock::now() < deadline) read_some();
    auto at = screen_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }
  // The recipe's exit status, waiting up to 20 s; -1 when it did not end.
  int status() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      read_some();
    }
    return -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  void read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return;
    char buf[4096];
    long n = read(fd_, buf, sizeof buf);
    if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(MakeDebug, CtrlCStopsTheBoardInGdbAndQuittingEndsTheBoard) {
  const std::string dir = ::testing::TempDir() + "make_debug";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  const std::string recipe = debug_recipe(dir);
  ASSERT_FALSE(recipe.empty()) << "make -n debug has no line starting the board";
  Terminal t(recipe);
  ASSERT_TRUE(t.wait_for("(gdb) ")) << "waiting for gdb's first prompt: " << brief(t.screen());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t.screen(), m, std::regex("waits at reset on port ([0-9]+)"))) << brief(t.screen());
  const int port = std::stoi(m[1]);
  t.type("continue\n");
  ASSERT_TRUE(t.wait_for("Continuing.")) << "waiting for the board to run: " << brief(t.screen());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.type("\x03");
  ASSERT_TRUE(t.wait_for("SIGINT")) << "waiting for the stop after Ctrl-C: " << brief(t.screen());
  t.type("print Tim2Safe\n");
  ASSERT_TRUE(t.wait_for("$1 = ")) << "waiting for gdb to answer after the stop: " << brief(t.screen());
  t.type("quit\n");
  ASSERT_TRUE(t.wait_for("(y or n)")) << "waiting for quit's question: " << brief(t.screen());
  t.type("y\n");
  EXPECT_EQ(t.status(), 0) << "the recipe after quit: " << brief(t.screen());
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !listening(port);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the board still listens on port " << port << " after gdb quit";
  if (!gone) {  // ended here, so that it does not wait for a client forever
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) (void)!write(fd, "$k#6b", 5);
    close(fd);
  }
  std::ifstream log(dir + "/debug.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("faults"), std::string::npos) << "the board's summary in debug.log: " << brief(text);
}

}  // namespace
