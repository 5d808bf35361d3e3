#pragma once
// The TCP side of the GDB server: where it listens, and one client at a time.
//
// The address is 127.0.0.1 unless the user names another one (`HOST:PORT`); a non-loopback
// address gives whoever reaches the port read and write access to the board, so choosing one is
// the user's explicit act and the server says so. Port 0 lets the system choose a free port, which
// port() then tells (tests use it). While a client is served, a second one that connects gets one
// error packet saying why and is closed.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "sim/gdb/session.hpp"
#include "sim/gdb/target.hpp"

namespace gcsim::gdb {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool loopback = true;
};

// "PORT" or "HOST:PORT" (HOST: a dotted IPv4 address or "localhost"); throws std::invalid_argument
// with one line for the user.
Endpoint parse_endpoint(const std::string& text);

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; on failure returns false with `error` set to one line ("port 3333 is
  // already in use").
  bool listen(const Endpoint& where, std::string& error);
  std::uint16_t port() const { return port_; }
  const Endpoint& endpoint() const { return where_; }

  // Waits for the next client (polling `stop_waiting` about ten times a second, which may end the
  // wait), then serves it until it detaches, kills or goes away, or `stop_waiting` ends the
  // session too (End::Ended). nullopt: nobody came.
  std::optional<Session::End> serve_one(Target& target, std::ostream* log,
                                        const std::function<bool()>& stop_waiting = {});

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Endpoint where_;
};

}  // namespace gcsim::gdb
