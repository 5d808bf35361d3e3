#pragma once
// One debugging session: the packets of the GDB remote protocol between one client and a Target.
//
// All-stop mode with one thread. Packets: qSupported, ?, g/G, p/P, m/M/X, c/s and vCont (c, s),
// bc/bs (reverse, when the target can), Z0-Z4/z0-z4, qXfer (features, memory-map), qRcmd
// (monitor), vFlashErase/vFlashWrite/vFlashDone (gdb's `load` into flash), D, k, qAttached, qC,
// qfThreadInfo/qsThreadInfo, H, T, QStartNoAckMode, and extended mode (`!`, vRun, vKill). Anything
// else gets the empty reply, which tells gdb the packet is not supported.
//
// Extended mode (`target extended-remote`) behaves as a probe's server does: `kill` and the end of
// the run leave the board and the connection, `run` starts it again from reset, `detach` keeps
// the connection.
//
// While the target runs, the connection is polled between slices of the run: 0x03 stops it, and a
// client that goes away stops it too (the target then stays halted for the next client). One
// 0x03 gives one stop reply, the run's own: an interrupt that arrives while the target is halted
// answers a run whose stop reply is already on its way, so it gets none (a second reply would
// put every later answer one packet late). Acknowledgements are acted on as they arrive and
// packets that come while the target runs are kept up to kMaxQueued, so a client that keeps
// sending cannot grow the server's memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/gdb/packet.hpp"
#include "sim/gdb/target.hpp"

namespace gcsim::gdb {

constexpr std::size_t kPacketSize = 0x4000;  // the largest packet we accept, announced to gdb
constexpr std::size_t kMaxQueued = 64;       // packets kept while the target runs; more are dropped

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
  enum class End { Detached, Killed, Disconnected, Exited, Ended };
  // `log` (optional) gets one line per notable thing: protocol errors, the end of the session.
  // `ending` (optional) is polled about ten times a second while the client is idle and between
  // slices of a run: true ends the session (End::Ended), as a signal to the board does.
  Session(Target& target, Connection& conn, std::ostream* log = nullptr, std::function<bool()> ending = {});
  End serve();

  // The reply to one packet payload, as sent (before framing); exposed for tests. A run command
  // runs the target; `end_` tells whether the packet ends the session.
  std::string handle(const std::string& payload);

 private:
  bool send_packet(const std::string& payload);
  // Reads what has arrived: acks, naks and bad checksums are answered at once, an interrupt while
  // running is noted in interrupt_, the rest is queued in events_. False when the client is gone.
  bool pump(int timeout_ms);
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
  std::vector<PacketEvent> fresh_;  // what one read completed
  std::size_t next_event_ = 0;
  bool ack_mode_ = true;
  bool gone_ = false;
  bool interrupt_ = false;
  bool running_ = false;
  bool dropped_ = false;  // packets were dropped during this run (said once in the log)
  unsigned acks_ = 0;     // acknowledgements received, for monitor output that waits for them
  bool end_ = false;
  bool extended_ = false;  // `!`: extended-remote
  bool started_ = false;   // the program was started by vRun
  std::function<bool()> ending_;
  End why_ = End::Disconnected;
  std::string last_sent_;
  unsigned naks_ = 0;
  std::string last_stop_ = "S05";
};

}  // namespace gcsim::gdb
