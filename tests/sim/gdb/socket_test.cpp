// The server on a real loopback socket, spoken to byte by byte as a misbehaving client would:
// bad checksums, garbage, oversized packets, an interrupt while running, a second client, a
// client that goes away mid-run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/gdb/server.hpp"
#include "tests/sim/gdb/fake_target.hpp"

namespace gcsim::gdb {
namespace {

using test::FakeTarget;

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<long>(s.size()));
  }
  // Everything that arrives until `want` has (or 5 s have passed, or the server closed).
  std::string read_until(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      long n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    std::string all = got_;
    auto at = got_.find(want);
    got_ = at == std::string::npos ? std::string() : got_.substr(at + want.size());
    return all;
  }
  // Everything up to the end of the next whole packet ($...#cc), or what came in 5 s.
  std::string read_packet() {
    auto complete = [this] {
      auto hash = got_.find('#', got_.find('$'));
      return hash != std::string::npos && got_.find('$') != std::string::npos && got_.size() >= hash + 3;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      long n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    if (!complete()) return std::exchange(got_, std::string());
    std::size_t end = got_.find('#', got_.find('$')) + 3;
    std::string packet = got_.substr(0, end);
    got_ = got_.substr(end);
    return packet;
  }
  bool closed_by_server() {
    read_until("\x01never\x01");
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// The server and its fake target on a free loopback port, serving clients one after another on
// a thread of its own.
class GdbSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.listen(Endpoint{}, error)) << error;
    ASSERT_NE(server.port(), 0);
    thread = std::thread([this] {
      while (!quit) {
        auto end = server.serve_one(target, &log, [this] { return quit.load(); });
        if (end) {
          ends.push_back(*end);
          ended.fetch_add(1);
        }
      }
    });
  }
  void TearDown() override {
    quit = true;
    thread.join();
  }
  FakeTarget target;
  Server server;
  std::ostringstream log;
  std::atomic<bool> quit{false};
  std::vector<Session::End> ends;  // read by the test only after `ended` says a session is over
  std::atomic<int> ended{0};
  std::thread thread;

  // The server notices a vanished client only when it next polls its socket; a client that
  // connects before then is rightly refused, so wait for the session to end.
  bool wait_for_sessions_ended(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ended.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended.load() >= n;
  }
};

TEST_F(GdbSocket, ABadChecksumIsNakedAndTheRetransmissionAnswered) {
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  c.send("$qC#00");
  EXPECT_EQ(c.read_until("-"), "-");
  c.send("$qC#b4");
  EXPECT_EQ(c.read_until("#c5"), "+$QC1#c5");
  c.send("-");  // our reply was damaged on the way: the server sends it again
  EXPECT_EQ(c.read_until("#c5"), "$QC1#c5");
}

TEST_F(GdbSocket, GarbageOversizedAndUnknownPacketsLeaveTheSessionWorking) {
  Client c(server.port());
  c.send("\xff\xfe hello\r\n\x7f");
  c.send("$" + std::string(kPacketSize + 100, 'a') + "#00");
  EXPECT_EQ(c.read_until("$E01#a6"), "+$E01#a6");
  c.send("$frobnicate#" + frame("frobnicate").substr(frame("frobnicate").size() - 2));
  EXPECT_EQ(c.read_until("$#00"), "+$#00");
  c.send("$qC#b4");
  EXPECT_EQ(c.read_until("#c5"), "+$QC1#c5");
}

TEST_F(GdbSocket, InterruptStopsARunningTargetWithSigint) {
  Client c(server.port());
  c.send("$c#63");
  EXPECT_EQ(c.read_until("+"), "+");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.send("\x03");
  std::string reply = c.read_until("#");
  EXPECT_EQ(reply.rfind("$T02thread:1;", 0), 0u) << reply;
  EXPECT_GT(target.steps, 0u);
}

// One Ctrl-C, one stop reply: a second one would answer the client's next packet, and every
// reply after it would be one packet late. The qC afterwards shows the session still in step.
struct InterruptCase {
  const char* name;
  std::vector<std::string> sends;  // sent in turn, 20 ms apart
  bool stops;                      // a stop reply T02 is due
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class GdbInterrupt : public GdbSocket, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(GdbInterrupt, GetsOneStopReplyAndLeavesTheSessionInStep) {
  Client c(server.port());
  for (const std::string& bytes : GetParam().sends) {
    c.send(bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string stop;
  if (GetParam().stops) {
    stop = c.read_packet();
    ASSERT_NE(stop.find("$T02thread:1;0f:"), std::string::npos) << "no stop reply to the interrupt: " << stop;
  }
  c.send("$qC#b4");
  EXPECT_EQ(c.read_packet(), "+$QC1#c5") << "the reply after the stop reply " << stop;
  c.send("$?#3f");
  std::string last = c.read_packet();
  EXPECT_EQ(last.rfind(GetParam().stops ? "+$T02thread:1;0f:" : "+$S05#", 0), 0u) << "the last stop: " << last;
}

INSTANTIATE_TEST_SUITE_P(Cases, GdbInterrupt,
                         ::testing::Values(InterruptCase{"WhileRunning", {"$c#63", "\x03"}, true},
                                           InterruptCase{"RightBehindTheRunPacket", {"$c#63\x03"}, true},
                                           InterruptCase{"TwiceWhileRunning", {"$vCont;c#a8", "\x03", "\x03"}, true},
                                           InterruptCase{"WhileHalted", {"\x03"}, false}),
                         [](const ::testing::TestParamInfo<InterruptCase>& i) { return std::string(i.param.name); });

TEST_F(GdbSocket, NoAckModeStopsTheAcknowledgements) {
  Client c(server.port());
  c.send("$QStartNoAckMode#b0");
  EXPECT_EQ(c.read_until("$OK#9a"), "+$OK#9a");
  c.send("+$qC#b4");
  EXPECT_EQ(c.read_until("#c5"), "$QC1#c5");
}

TEST_F(GdbSocket, ASecondClientIsRefusedWhileOneIsAttached) {
  Client first(server.port());
  first.send("$qC#b4");
  first.read_until("#c5");
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  second.send("$qSupported#37");  // gdb shows the reply to its first packet
  std::string said = second.read_packet();
  EXPECT_EQ(said, "+" + frame("E.gatecount-sim serves one debugger at a time and one is attached")) << said;
  EXPECT_TRUE(second.closed_by_server());
  first.send("$qC#b4");
  EXPECT_EQ(first.read_until("#c5"), "+$QC1#c5") << "the first client is still served";
  EXPECT_NE(log.str().find("refused a second client"), std::string::npos) << log.str();
}

TEST_F(GdbSocket, AClientThatGoesAwayMidRunLeavesTheTargetHaltedForTheNext) {
  {
    Client c(server.port());
    c.send("$c#63");
    c.read_until("+");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(wait_for_sessions_ended(1)) << "the server did not notice the client going away";
  Client next(server.port());
  next.send("$?#3f");
  EXPECT_EQ(next.read_until("#b8"), "+$S05#b8");
  std::uint64_t steps = target.steps;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(target.steps, steps) << "halted between clients";
  EXPECT_EQ(target.detaches, 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], Session::End::Disconnected);
}

TEST_F(GdbSocket, DetachAndKillEndTheSession) {
  {
    Client c(server.port());
    c.send("$D#44");
    EXPECT_EQ(c.read_until("$OK#9a"), "+$OK#9a");
    EXPECT_TRUE(c.closed_by_server());
  }
  ASSERT_TRUE(wait_for_sessions_ended(1)) << "the detached session did not end";
  {
    Client c(server.port());
    c.send("$k#6b");
    EXPECT_TRUE(c.closed_by_server());
  }
  ASSERT_TRUE(wait_for_sessions_ended(2)) << "the killed session did not end";
  EXPECT_EQ(target.kills, 1);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], Session::End::Detached);
  EXPECT_EQ(ends[1], Session::End::Killed);
}

// A client that keeps sending while the board runs: acknowledgements are taken as they come and
// at most kMaxQueued packets wait for the stop; the rest are dropped, and the log says so once.
TEST_F(GdbSocket, WhatAClientSendsWhileTheTargetRunsIsBounded) {
  Client c(server.port());
  c.send("$c#63");
  c.read_until("+");
  c.send(std::string(1 << 20, '+'));
  std::string many;
  for (std::size_t i = 0; i < 4 * kMaxQueued; ++i) many += "$qC#b4";
  c.send(many);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("\x03");
  std::string stop = c.read_packet();
  ASSERT_NE(stop.find("$T02thread:1;"), std::string::npos) << "the stop: " << stop.substr(0, 200);
  c.send("$?#3f");  // its reply ends the ones queued
  std::size_t answered = 0;
  for (std::string p = c.read_packet(); p.find("QC1") != std::string::npos; p = c.read_packet()) ++answered;
  EXPECT_EQ(answered, kMaxQueued) << "packets answered after the stop";
  EXPECT_NE(log.str().find("dropped beyond"), std::string::npos) << log.str();
}

// In extended mode (target extended-remote) kill and detach leave the connection, as a probe does.
TEST_F(GdbSocket, InExtendedModeKillAndDetachKeepTheConnection) {
  Client c(server.port());
  c.send("$!#21");
  EXPECT_EQ(c.read_packet(), "+$OK#9a");
  c.send("$k#6b");
  c.send("$qC#b4");
  EXPECT_EQ(c.read_packet(), "++$QC1#c5") << "served after kill";
  c.send("$D#44");
  EXPECT_EQ(c.read_packet(), "+$OK#9a");
  c.send("$qC#b4");
  EXPECT_EQ(c.read_packet(), "+$QC1#c5") << "served after detach";
  EXPECT_EQ(target.kills, 0);
  EXPECT_EQ(target.detaches, 1);
  EXPECT_EQ(ended.load(), 0);
}

struct BadEndpoint {
  const char* text;
  const char* says;
};

TEST(GdbEndpoint, ParsesPortsAndHostsAndRefusesTheRest) {
  Endpoint e = parse_endpoint("3333");
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 3333);
  EXPECT_TRUE(e.loopback);
  e = parse_endpoint("localhost:1234");
  EXPECT_TRUE(e.loopback);
  e = parse_endpoint("0.0.0.0:1234");
  EXPECT_FALSE(e.loopback);
  for (BadEndpoint b : {BadEndpoint{"abc", "'abc' is not a port number"}, BadEndpoint{"70000", "not a port number"},
                        BadEndpoint{"", "not a port number"}, BadEndpoint{"host:1", "'host' is not an IPv4 address"},
                        BadEndpoint{"1.2.3.4:", "not a port number"}, BadEndpoint{"-1", "not a port number"}}) {
    try {
      parse_endpoint(b.text);
      ADD_FAILURE() << b.text << " accepted";
    } catch (const std::invalid_argument& ex) {
      EXPECT_NE(std::string(ex.what()).find(b.says), std::string::npos) << ex.what();
    }
  }
}

TEST(GdbEndpoint, APortInUseIsOneLine) {
  Server a, b;
  std::string error;
  ASSERT_TRUE(a.listen(Endpoint{}, error)) << error;
  Endpoint same;
  same.port = a.port();
  EXPECT_FALSE(b.listen(same, error));
  // This test's own process holds it.
  EXPECT_EQ(error, "port " + std::to_string(a.port()) + " on 127.0.0.1 is already in use by sim_gdb_test (pid " +
                       std::to_string(getpid()) + ")");
}

}  // namespace
}  // namespace gcsim::gdb
