/*
 * Opens a listening TCP socket, waits for a debugger and runs one Session over the accepted
 * connection. The user's text becomes an Endpoint in parse_endpoint(), listen() binds it, and
 * serve_one() then polls the descriptor that listen() stored, so listen() has to succeed first.
 * That descriptor is also lent to the client's SocketConnection, which watches it during its own
 * waits and turns further clients away. When the port is taken, /proc is searched for the process
 * that holds it, so the error can name it.
 */
#include "sim/gdb/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/gdb/packet.hpp"

namespace gcsim::gdb {

namespace {

// The client socket; a client that connects while this one is served is turned away from here,
// since this is where the server waits.
class SocketConnection : public Connection {
 public:
  // Owns fd and closes it on destruction; listen_fd is borrowed and stays with the Server.
  SocketConnection(int fd, int listen_fd, std::ostream* log) : fd_(fd), listen_fd_(listen_fd), log_(log) {}
  ~SocketConnection() override { ::close(fd_); }

  // Returns the number of bytes read, 0 when nothing came in time, or -1 when the client is gone.
  // A negative timeout waits until one of these is known.
  long receive(char* buf, std::size_t n, int timeout_ms) override {
    // Goes round again only for a negative timeout, when the wakeup came from a second client and
    // brought nothing for this one.
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      int r = ::poll(p, 2, timeout_ms);
      if (r < 0) {
        // A signal counts as "nothing yet", so the caller gets a turn to look at its own stop
        // conditions.
        if (errno == EINTR) return 0;
        return -1;
      }
      if (p[1].revents & POLLIN) refuse();
      // Hangups and errors go through recv() as well: bytes still buffered are delivered first,
      // and only then does its 0 or error report the end.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        long got = ::recv(fd_, buf, n, 0);
        if (got > 0) return got;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        return -1;
      }
      if (r == 0 || timeout_ms >= 0) return 0;
    }
  }

  bool send(std::string_view bytes) override {
    // send() may take only part of the bytes, so what it took is cut off the front until nothing
    // is left.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a client that has closed would raise SIGPIPE and by
      // default end the process.
      long n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // gdb shows an error reply to its first packet as "Remote failure reply: E.<text>"; sent before
  // that packet, or with the packet unread when the socket closes, it only sees the connection
  // reset. So: read the first packet, answer it, close gently.
  void refuse() {
    int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (other < 0) return;
    std::string got;
    // '#' ends a packet's data. Each round adds 50 whether or not bytes came, so this takes at
    // most 20 polls, about a second.
    for (int waited = 0; got.find('#') == std::string::npos && waited < 1000; waited += 50) {
      pollfd p{other, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      long n = ::recv(other, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // The leading "+" acknowledges the packet just read, which the client expects before a reply.
    std::string msg = "+" + frame("E.gatecount-sim serves one debugger at a time and one is attached");
    (void)!::send(other, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(other, SHUT_WR);
    for (int waited = 0; waited < 500; waited += 50) {  // what the client sends until it closes
      pollfd p{other, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      if (::recv(other, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(other);
    if (log_) *log_ << "gdb: refused a second client: one debugger is attached\n" << std::flush;
  }
  int fd_, listen_fd_;
  std::ostream* log_;
};

// Who listens on `port`, as "NAME (pid N)", from /proc: the socket's inode in /proc/net/tcp, then
// the process that has it open. Empty when it cannot be told (another user's process, say).
std::string holder_of(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);  // the header
  while (inode.empty() && std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, node;
    // The fields are split at blanks; the queue pair and the timer pair are one word each, which
    // makes the inode the tenth word.
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inode = node;
  }
  if (inode.empty()) return "";
  // This is the text that the /proc/PID/fd link of a socket points to.
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return "";
  std::string found;
  while (dirent* p = ::readdir(proc)) {
    if (!found.empty()) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      char target[64];
      // readlink() does not terminate the text, so the comparison uses the length it returned.
      long n = ::readlink((dir + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != want) continue;
      std::ifstream comm(dir + "/comm");
      std::string name;
      std::getline(comm, name);
      found = (name.empty() ? std::string("a process") : name) + " (pid " + p->d_name + ")";
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Endpoint parse_endpoint(const std::string& text) {
  Endpoint e;
  std::string port = text;
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    e.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (e.host == "localhost") e.host = "127.0.0.1";
    in_addr a{};
    if (e.host.empty() || ::inet_pton(AF_INET, e.host.c_str(), &a) != 1)
      throw std::invalid_argument("--gdb: '" + e.host +
                                  "' is not an IPv4 address (use HOST:PORT, e.g. 127.0.0.1:3333)");
    // The whole 127.x.x.x range is loopback, so only the top byte counts.
    e.loopback = (ntohl(a.s_addr) >> 24) == 127;
  }
  // The length and digit checks come first, so stoul() sees at most 99999 and cannot throw.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    throw std::invalid_argument("--gdb: '" + port + "' is not a port number (0 to 65535)");
  e.port = static_cast<std::uint16_t>(std::stoul(port));
  return e;
}

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool Server::listen(const Endpoint& where, std::string& error) {
  where_ = where;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  // Lets the port be bound again while old connections on it are still in TIME_WAIT; a port with a
  // live listener still fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(where.port);
  ::inet_pton(AF_INET, where.host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved at once, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) {
      error = "port " + std::to_string(where.port) + " on " + where.host + " is already in use";
      const std::string who = holder_of(where.port);
      // For "gatecount-sim (pid 4242)" the length is 24 and "pid " is at 15, so the kill hint
      // takes 24 - 15 - 5 = 4 characters from 19: "4242".
      if (who.rfind("gatecount-sim ", 0) == 0)
        error += " by " + who + ", a board still running from an earlier session (end it with kill " +
                 who.substr(who.find("pid ") + 4, who.size() - who.find("pid ") - 5) + ")";
      else if (!who.empty())
        error += " by " + who;
    } else
      error = "cannot listen on " + where.host + ":" + std::to_string(where.port) + ": " + std::strerror(e);
    return false;
  }
  if (::listen(fd, 2) != 0) {
    error = std::string("cannot listen: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Reads the bound address back, because port 0 has been replaced by the system's choice.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  return true;
}

std::optional<Session::End> Server::serve_one(Target& target, std::ostream* log,
                                              const std::function<bool()>& stop_waiting) {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // An interrupted poll falls through to the stop_waiting check instead of ending the wait.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && (p.revents & POLLIN)) break;
    if (stop_waiting && stop_waiting()) return std::nullopt;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Replies are small packets that the client waits for; Nagle's algorithm could hold them back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (log) {
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    *log << "gdb: client attached from " << host << ":" << ntohs(peer.sin_port) << "\n" << std::flush;
  }
  // Declared before the session, so it is destroyed after it and the session's reference stays
  // valid; its destructor closes the client socket.
  SocketConnection conn(fd, listen_fd_, log);
  Session s(target, conn, log, stop_waiting);
  return s.serve();
}

}  // namespace gcsim::gdb
