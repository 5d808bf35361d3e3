#pragma once
// One debugging session: the packets of the GDB remote protocol between one client and a Target.
//
// All-stop mode with one thread. Packets: qSupported, ?, g/G, p/P, m/M/X, c/s and vCont (c, s),
// bc/bs (reverse, when the target can), Z0-Z4/z0-z4, qXfer (features, memory-map), qRcmd
// (monitor), vFlashErase/vFlashWrite/vFlashDone (gdb's `load` into flash), D, k, qAttached, qC,
// qfThreadInfo/qsThreadInfo, H, T, QStartNoAckMode. Anything else gets the empty reply, which
// tells gdb the packet is not supported.
//
// While the target runs, the connection is polled between slices of the run: 0x03 stops it, and a
// client that goes away stops it too (the target then stays halted for the next client).
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/gdb/packet.hpp"
#include "sim/gdb/target.hpp"

namespace gcsim::gdb {

constexpr std::size_t kPacketSize = 0x4000;  // the largest packet we accept, announced to gdb

// A byte stream to one client.
class Connection {
 public:
  virtual ~Connection() = default;
  // Waits up to `timeout_ms` (< 0: without limit) for bytes. Returns the number read, 0 when none
  // came in time, -1 when the client has gone.
  virtual long receive(char* buf, std::size_t n, int timeout_ms) = 0;
  virtual bool send(std::string_view bytes) = 0;
};

class Session {
 public:
  enum class End { Detached, Killed, Disconnected, Exited };
  // `log` (optional) gets one line per notable thing: protocol errors, the end of the session.
  Session(Target& target, Connection& conn, std::ostream* log = nullptr);
  End serve();

  // The reply to one packet payload, as sent (before framing); exposed for tests. A run command
  // runs the target; `end_` tells whether the packet ends the session.
  std::string handle(const std::string& payload);

 private:
  bool send_packet(const std::string& payload);
  bool pump(int timeout_ms);  // reads what has arrived into events_; false when the client is gone
  std::string stop_reply(const StopInfo& s);
  std::string run(Resume how);
  std::string query(const std::string& p);
  std::string xfer(const std::string& object, const std::string& annex, const std::string& range);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool insert);
  std::string monitor(std::string_view hex);
  std::string vpacket(const std::string& p);
  void note(const std::string& line);

  Target& target_;
  Connection& conn_;
  std::ostream* log_;
  PacketReader reader_{kPacketSize};
  std::vector<PacketEvent> events_;
  std::size_t next_event_ = 0;
  bool ack_mode_ = true;
  bool gone_ = false;
  bool interrupt_ = false;
  bool end_ = false;
  End why_ = End::Disconnected;
  std::string last_sent_;
  unsigned naks_ = 0;
  std::string last_stop_ = "S05";
};

}  // namespace gcsim::gdb
