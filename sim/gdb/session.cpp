/*
 * Speaks the GDB remote protocol with one client and turns its packets into calls on the Target.
 * pump() reads the connection, deals with acknowledgements at once and queues the rest; serve()
 * takes events from that queue in order, lets handle() work out the reply text and sends it
 * framed. While the board runs, serve() is blocked inside run(), so the target calls back into
 * pump() to notice an interrupt or a lost client. Handlers end the session by setting end_ and
 * why_, which serve() acts on after the reply has gone out.
 */
#include "sim/gdb/session.hpp"

#include <cstdio>

#include "sim/gdb/target_xml.hpp"

namespace gcsim::gdb {

namespace {

constexpr unsigned kMaxNaks = 16;  // a client that rejects every copy is not listening to us

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "ADDR,LEN" with both in hex.
bool parse_addr_len(std::string_view s, std::uint64_t& addr, std::uint64_t& len) {
  auto comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = parse_hex(s.substr(0, comma));
  auto l = parse_hex(s.substr(comma + 1));
  // The address must fit 32 bits, but the length is not limited here, so callers bound it
  // themselves. On failure addr and len keep their old values.
  if (!a || !l || *a > 0xFFFFFFFFu) return false;
  addr = *a;
  len = *l;
  return true;
}

// Only the low byte is kept: 256 gives "00" and -1 gives "ff".
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

}  // namespace

Session::Session(Target& target, Connection& conn, std::ostream* log, std::function<bool()> ending)
    : target_(target), conn_(conn), log_(log), ending_(std::move(ending)) {}

void Session::note(const std::string& line) {
  if (log_) *log_ << "gdb: " << line << "\n" << std::flush;
}

// The framed bytes are kept so that pump() can repeat them when the client rejects them; each new
// packet starts with a fresh count of rejections.
bool Session::send_packet(const std::string& payload) {
  last_sent_ = frame(payload);
  naks_ = 0;
  return conn_.send(last_sent_);
}

// Returns false only when the connection is gone, which also sets gone_. True may mean that
// nothing arrived.
bool Session::pump(int timeout_ms) {
  char buf[4096];
  long n = conn_.receive(buf, sizeof buf, timeout_ms);
  if (n < 0) {
    gone_ = true;
    return false;
  }
  if (n == 0) return true;
  fresh_.clear();
  reader_.feed(buf, static_cast<std::size_t>(n), fresh_);
  for (PacketEvent& ev : fresh_) {
    switch (ev.kind) {
      case PacketEvent::Kind::Ack:
        naks_ = 0;
        ++acks_;
        break;
      case PacketEvent::Kind::Nak:
        // Repeats the last packet at most kMaxNaks times in a row; an acknowledgement or a new
        // packet restarts the count.
        if (!last_sent_.empty() && ++naks_ <= kMaxNaks) conn_.send(last_sent_);
        break;
      case PacketEvent::Kind::BadChecksum:
        if (ack_mode_) conn_.send("-");
        note("a packet with a bad checksum; asked for it again");
        break;
      case PacketEvent::Kind::Interrupt:
        // During a run this sets the flag that run()'s callback looks at, since serve() cannot
        // take events from the queue until the run is over.
        if (running_) {
          interrupt_ = true;
          break;
        }
        events_.push_back(std::move(ev));  // in order: it may follow a run packet still queued
        break;
      case PacketEvent::Kind::Packet:
      case PacketEvent::Kind::Oversized:
        // Handled events stay in the vector until it is drained, so the backlog is the size minus
        // next_event_. The limit applies only during a run, when nobody empties the queue, and the
        // note is written once per run.
        if (running_ && events_.size() - next_event_ >= kMaxQueued) {
          if (!dropped_) note("packets sent while the board runs are dropped beyond " + std::to_string(kMaxQueued));
          dropped_ = true;
          break;
        }
        events_.push_back(std::move(ev));
        break;
    }
  }
  return true;
}

Session::End Session::serve() {
  while (!end_) {
    // The vector is cleared only once every event in it has been taken, which keeps next_event_ a
    // valid index in between.
    if (next_event_ == events_.size()) {
      events_.clear();
      next_event_ = 0;
      if (ending_ && ending_()) {
        note("the board is ending; the session with it");
        end_ = true;
        why_ = End::Ended;
        break;
      }
      const bool background = target_.running_in_background();
      // With a board running in the background the read must not wait. Otherwise it wakes every
      // 100 ms if there is an ending_ to ask, and blocks until input comes if there is none.
      if (!pump(background ? 0 : ending_ ? 100 : -1)) {
        note("the client went away; the board stays halted");
        target_.detached();
        return End::Disconnected;
      }
      // The board gets its turn only when the read queued nothing, so a waiting packet is handled
      // first.
      if (background && next_event_ == events_.size()) target_.run_in_background();
      continue;
    }
    // Moved out rather than referenced: handle() can reach pump(), whose push_back may reallocate
    // events_.
    PacketEvent ev = std::move(events_[next_event_++]);
    switch (ev.kind) {
      case PacketEvent::Kind::Interrupt:
        // Halted already: the stop reply of the run it meant to stop is on its way or arrived.
        break;
      case PacketEvent::Kind::Oversized:
        if (ack_mode_) conn_.send("+");
        note("a packet longer than " + std::to_string(kPacketSize) + " bytes; refused");
        send_packet("E01");
        break;
      case PacketEvent::Kind::Packet: {
        // Acknowledged before it is handled, because a run packet may not produce its reply for a
        // long time.
        if (ack_mode_) conn_.send("+");
        bool was_ack = ack_mode_;
        std::string reply = handle(ev.payload);
        if (ev.payload == "k") break;  // no reply: gdb does not wait for one
        // handle() may have lost the client in a pump() of its own, during a run or between pieces
        // of monitor output, so there is nobody left to reply to.
        if (gone_) {
          note("the client went away while the board ran; the board stays halted");
          target_.detached();
          return End::Disconnected;
        }
        // The "+" for this request went out above under the old mode; packets after it are neither
        // acknowledged nor rejected.
        if (ev.payload == "QStartNoAckMode" && was_ack) {
          send_packet(reply);
          ack_mode_ = false;
          break;
        }
        send_packet(reply);
        break;
      }
      default: break;  // acks, naks and bad checksums were answered as they came
    }
  }
  // Done after the loop, so the client already has its "OK" when the target is told. A lost
  // connection has returned earlier with its own detached() call.
  if (why_ == End::Detached) target_.detached();
  if (why_ == End::Killed) target_.kill();
  return why_;
}

// Builds the stop packet and, outside extended mode, ends the session on exit. A software
// breakpoint with pc at 0x08000130 gives "T05thread:1;0f:30010008;swbreak:;".
std::string Session::stop_reply(const StopInfo& s) {
  std::string r;
  switch (s.why) {
    case StopInfo::Why::Exited:
      // In extended mode the session outlives the program, so that vRun can start it again.
      if (!extended_) {
        end_ = true;
        why_ = End::Exited;
      }
      return std::string("W").append(hex2(static_cast<unsigned>(s.code)));
    // Signal 02 is SIGINT, which gdb expects after its own interrupt; the other stops report 05,
    // SIGTRAP.
    case StopInfo::Why::Interrupt: r = "T02thread:1;"; break;
    default: r = "T05thread:1;"; break;
  }
  std::uint64_t pc = 0;
  // Sending the pc along saves gdb a request at each stop; it is left out when it cannot be read.
  if (target_.read_register(kRegPc, pc)) r += "0f:" + le_hex(pc, 4) + ";";
  switch (s.why) {
    case StopInfo::Why::Breakpoint: r += s.breakpoint == BreakKind::Software ? "swbreak:;" : "hwbreak:;"; break;
    case StopInfo::Why::Watchpoint: {
      const char* w = s.watch == WatchKind::Write ? "watch" : s.watch == WatchKind::Read ? "rwatch" : "awatch";
      char addr[16];
      // The watched address is written as a plain hex number, not in target byte order like the pc
      // above.
      std::snprintf(addr, sizeof addr, "%x", s.address);
      r += std::string(w) + ":" + addr + ";";
      break;
    }
    // Tells gdb that reverse execution has reached the start of the recorded history.
    case StopInfo::Why::HistoryBegin: r += "replaylog:begin;"; break;
    default: break;
  }
  return r;
}

// Runs the target until it stops and returns the stop reply. Packets that arrive meanwhile are
// queued for serve().
std::string Session::run(Resume how) {
  if ((how == Resume::ReverseContinue || how == Resume::ReverseStep) && !target_.can_reverse()) return "E01";
  // An interrupt that came right behind the run packet is meant for this run.
  interrupt_ = false;
  // The search starts at next_event_, so the erase never shifts events already handled. Only the
  // first interrupt is taken out, and it stops this run.
  for (std::size_t i = next_event_; i < events_.size(); ++i) {
    if (events_[i].kind != PacketEvent::Kind::Interrupt) continue;
    events_.erase(events_.begin() + static_cast<long>(i));
    interrupt_ = true;
    break;
  }
  running_ = true;
  dropped_ = false;
  // Asked by the target during the run; true means stop. pump(0) picks up input without waiting,
  // and a lost client stops the board as well.
  auto interrupted = [this] {
    if (interrupt_ || gone_) return true;
    if (!pump(0)) return true;
    return interrupt_ || (ending_ && ending_());
  };
  StopInfo s = target_.resume(how, interrupted);
  running_ = false;
  interrupt_ = false;
  // Kept for '?', with which gdb asks again why the board is halted.
  last_stop_ = stop_reply(s);
  return last_stop_;
}

// Returns the reply payload for one packet. An empty reply tells gdb that the packet is not
// supported.
std::string Session::handle(const std::string& p) {
  if (p.empty()) return "";
  switch (p[0]) {
    case '?': return last_stop_;
    case 'g': return read_registers();
    case 'G': return write_registers(std::string_view(p).substr(1));
    case 'p': {
      auto n = parse_hex(std::string_view(p).substr(1));
      std::uint64_t v = 0;
      if (!n || *n >= kNumRegisters) return "E01";
      // An unavailable register is sent as one 'x' per hex digit, eight for 32 bits.
      if (!target_.read_register(static_cast<unsigned>(*n), v)) return std::string(register_info(*n).bits / 4, 'x');
      return le_hex(v, register_info(*n).bits / 8);
    }
    // "Pf=30010008" writes register 15: the number is plain hex, the value is in target byte
    // order, so pc becomes 0x08000130.
    case 'P': {
      auto eq = p.find('=');
      if (eq == std::string::npos) return "E01";
      auto n = parse_hex(std::string_view(p).substr(1, eq - 1));
      if (!n || *n >= kNumRegisters) return "E01";
      auto v = parse_le_hex(std::string_view(p).substr(eq + 1), register_info(*n).bits / 8);
      if (!v) return "E01";
      return target_.write_register(static_cast<unsigned>(*n), *v) ? "OK" : "E01";
    }
    case 'm': return read_memory(std::string_view(p).substr(1));
    case 'M': return write_memory(std::string_view(p).substr(1), false);
    case 'X': return write_memory(std::string_view(p).substr(1), true);
    case 'c':
    case 's': {
      // An optional address moves the pc first; if that fails, the board is not started.
      if (p.size() > 1) {
        auto a = parse_hex(std::string_view(p).substr(1));
        if (!a || !target_.write_register(kRegPc, *a)) return "E01";
      }
      return run(p[0] == 'c' ? Resume::Continue : Resume::Step);
    }
    case 'b':
      if (p == "bc") return run(Resume::ReverseContinue);
      if (p == "bs") return run(Resume::ReverseStep);
      return "";
    case 'Z':
    case 'z': return breakpoint(std::string_view(p).substr(1), p[0] == 'Z');
    case 'D':
      note("the client detached; the board stays halted");
      // In extended mode the target is told here because the session goes on; otherwise serve()
      // does it once the loop has ended.
      if (extended_) {
        target_.detached();  // the connection stays, as gdb expects in extended mode
        return "OK";
      }
      end_ = true;
      why_ = End::Detached;
      return "OK";
    case 'k':
      if (extended_) return "";  // the board stays, for the next `run`
      end_ = true;
      why_ = End::Killed;
      // serve() sends no reply to this packet, so the empty text does not reach gdb.
      return "";
    case '!': extended_ = true; return "OK";
    // There is only one thread, so there is nothing to select.
    case 'H': return "OK";
    case 'T': return p == "T1" || p == "T01" ? "OK" : "E01";
    case 'q':
    case 'Q': return query(p);
    case 'v': return vpacket(p);
    default: return "";
  }
}

std::string Session::query(const std::string& p) {
  if (starts_with(p, "qSupported")) {
    char size[16];
    // The protocol gives the packet size in hex.
    std::snprintf(size, sizeof size, "%zx", kPacketSize);
    std::string r = std::string("PacketSize=") + size +
                    ";qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+";
    // Without these gdb does not offer the reverse commands, in line with run() refusing them.
    if (target_.can_reverse()) r += ";ReverseStep+;ReverseContinue+";
    return r;
  }
  // Only the reply is made here; serve() switches the mode.
  if (p == "QStartNoAckMode") return "OK";
  // After extended mode's `run` the program is ours, so gdb ends it (vKill) rather than detaching.
  if (p == "qAttached" || starts_with(p, "qAttached:")) return started_ ? "0" : "1";
  if (p == "qC") return "QC1";
  // The thread list is read in two steps: "m1" names thread 1 and the next query gets "l", the end
  // of the list.
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts_with(p, "qSymbol")) return "OK";
  if (starts_with(p, "qRcmd,")) return monitor(std::string_view(p).substr(6));
  if (starts_with(p, "qXfer:")) {
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    std::string rest = p.substr(6);
    // For "features:read:target.xml:0,3fb" this finds 8: the object is "features", the annex
    // "target.xml" and the range "0,3fb". Anything but a read gets the empty reply.
    auto c1 = rest.find(':');
    if (c1 == std::string::npos || rest.compare(c1, 6, ":read:") != 0) return "";
    std::string object = rest.substr(0, c1);
    std::string tail = rest.substr(c1 + 6);
    auto c2 = tail.find(':');
    if (c2 == std::string::npos) return "E01";
    return xfer(object, tail.substr(0, c2), tail.substr(c2 + 1));
  }
  return "";
}

// gdb fetches a document in pieces, moving the offset on until a reply starts with "l"; "m" means
// there is more. An unknown annex is an error, an unknown object is unsupported.
std::string Session::xfer(const std::string& object, const std::string& annex, const std::string& range) {
  std::string doc;
  if (object == "features") {
    const std::string* d = target_description(annex);
    if (d == nullptr) return "E00";
    doc = *d;
  } else if (object == "memory-map") {
    if (!annex.empty()) return "E00";
    doc = target_.memory_map_xml();
  } else {
    return "";
  }
  std::uint64_t off = 0, len = 0;
  if (!parse_addr_len(range, off, len)) return "E01";
  if (off >= doc.size()) return "l";
  // Escaping can double the size: keep the reply inside the packet limit.
  len = std::min<std::uint64_t>(len, kPacketSize / 2 - 8);
  // Offset and length count bytes of the document itself, so the piece is cut before it is
  // escaped.
  std::string part = doc.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  bool last = off + part.size() >= doc.size();
  return std::string(last ? "l" : "m").append(escape_binary(part));
}

// gdb finds a register by its position in the reply, so the order is fixed and an unreadable one
// is filled with 'x' at its full width.
std::string Session::read_registers() {
  std::string r;
  for (unsigned n = 0; n < kNumRegisters; ++n) {
    std::uint64_t v = 0;
    unsigned bytes = register_info(n).bits / 8;
    if (target_.read_register(n, v))
      r += le_hex(v, bytes);
    else
      r += std::string(2 * bytes, 'x');
  }
  return r;
}

std::string Session::write_registers(std::string_view hex) {
  // Every field is read before any is written: a packet that fails changes nothing.
  std::vector<std::pair<unsigned, std::uint64_t>> values;
  std::size_t pos = 0;
  // A packet may stop early at a register boundary, and the registers after that keep their
  // values.
  for (unsigned n = 0; n < kNumRegisters && pos < hex.size(); ++n) {
    unsigned bytes = register_info(n).bits / 8;
    if (pos + 2 * bytes > hex.size()) return "E01";
    std::string_view field = hex.substr(pos, 2 * bytes);
    pos += 2 * bytes;
    if (field.find('x') != std::string_view::npos) continue;  // unavailable: left alone
    auto v = parse_le_hex(field, bytes);
    if (!v) return "E01";
    values.emplace_back(n, *v);
  }
  // Digits left over after the last register make the packet invalid.
  if (pos != hex.size()) return "E01";
  for (const auto& [n, v] : values)
    if (!target_.write_register(n, v)) return "E01";
  return "OK";
}

std::string Session::read_memory(std::string_view args) {
  std::uint64_t addr = 0, len = 0;
  if (!parse_addr_len(args, addr, len)) return "E01";
  // Each byte becomes two hex digits, so half the packet size is the most that fits.
  len = std::min<std::uint64_t>(len, kPacketSize / 2);
  // Clipped at the end of the 32-bit address space: 0x20 bytes from 0xFFFFFFF0 become 0x10.
  if (addr + len > 0x100000000ull) len = 0x100000000ull - addr;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  std::size_t got = target_.read_memory(static_cast<std::uint32_t>(addr), buf.data(), buf.size());
  // A read that stops partway returns the bytes it got; gdb accepts a shorter reply. Only a read
  // that gets nothing is an error.
  if (got == 0 && len > 0) return "E01";
  return to_hex(buf.data(), got);
}

std::string Session::write_memory(std::string_view args, bool binary) {
  auto colon = args.find(':');
  if (colon == std::string_view::npos) return "E01";
  std::uint64_t addr = 0, len = 0;
  if (!parse_addr_len(args.substr(0, colon), addr, len)) return "E01";
  std::optional<std::string> data = binary ? unescape_binary(args.substr(colon + 1)) : from_hex(args.substr(colon + 1));
  // The decoded size has to match the announced length, which also bounds len before it is added
  // to addr below.
  if (!data || data->size() != len) return "E01";
  // gdb sends an empty X packet to find out whether binary writes are supported, so this must
  // succeed without touching memory.
  if (len == 0) return "OK";
  if (addr + len > 0x100000000ull) return "E01";
  return target_.write_memory(static_cast<std::uint32_t>(addr), reinterpret_cast<const std::uint8_t*>(data->data()),
                              data->size())
             ? "OK"
             : "E01";
}

// "Z2,20000010,4" watches writes to the 4 bytes at 0x20000010. For types 0 and 1 the last number
// is parsed but not used.
std::string Session::breakpoint(std::string_view args, bool insert) {
  // TYPE,ADDR,KIND[;cond...]: conditions are not announced, so gdb evaluates them itself.
  auto semi = args.find(';');
  if (semi != std::string_view::npos) args = args.substr(0, semi);
  auto c1 = args.find(',');
  if (c1 == std::string_view::npos) return "E01";
  auto type = parse_hex(args.substr(0, c1));
  std::uint64_t addr = 0, kind = 0;
  if (!type || !parse_addr_len(args.substr(c1 + 1), addr, kind)) return "E01";
  auto a = static_cast<std::uint32_t>(addr);
  bool ok = false;
  switch (*type) {
    case 0:
    case 1: {
      BreakKind k = *type == 0 ? BreakKind::Software : BreakKind::Hardware;
      ok = insert ? target_.insert_breakpoint(k, a) : target_.remove_breakpoint(k, a);
      break;
    }
    case 2:
    case 3:
    case 4: {
      // For a watchpoint this number is its length in bytes, accepted from 1 to 65536.
      if (kind == 0 || kind > 0x10000) return "E01";
      WatchKind k = *type == 2 ? WatchKind::Write : *type == 3 ? WatchKind::Read : WatchKind::Access;
      auto n = static_cast<std::uint32_t>(kind);
      ok = insert ? target_.insert_watchpoint(k, a, n) : target_.remove_watchpoint(k, a, n);
      break;
    }
    default: return "";
  }
  return ok ? "OK" : "E01";
}

std::string Session::monitor(std::string_view hex) {
  auto line = from_hex(hex);
  if (!line) return "E01";
  std::string out = target_.monitor(*line);
  // The output travels as O packets (hex text, shown by gdb as it comes), then the final OK.
  for (std::size_t i = 0; i < out.size(); i += kPacketSize / 4) {
    // A quarter of the packet size doubles to half of it as hex, which leaves room for the "O" and
    // the framing.
    std::string chunk = out.substr(i, kPacketSize / 4);
    send_packet(std::string("O").append(to_hex(chunk)));
    if (ack_mode_) {
      // Wait for the client's `+` so the output arrives in order before the final reply.
      const unsigned want = acks_ + 1;
      // Waits up to 50 times 100 ms for the count in pump() to move. Other packets read meanwhile
      // stay queued until this command has been answered.
      for (int tries = 0; tries < 50 && !gone_ && acks_ < want; ++tries)
        if (!pump(100)) break;
    }
  }
  return "OK";
}

std::string Session::vpacket(const std::string& p) {
  // gdb uses vCont only when all four actions are offered, so C and S are listed too; run() gets
  // no signal number from them.
  if (p == "vCont?") return "vCont;c;C;s;S";
  if (starts_with(p, "vCont;")) {
    // The first action that applies to our one thread (no thread id, 1 or -1) decides.
    std::string_view rest = std::string_view(p).substr(6);
    // For "vCont;s:1;c" the first action names thread 1, so the board steps and the "c" is not
    // looked at.
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view action = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto colon = action.find(':');
      std::string_view thread = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
      if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
      char a = action.empty() ? ' ' : action[0];
      if (a == 'c' || a == 'C') return run(Resume::Continue);
      if (a == 's' || a == 'S') return run(Resume::Step);
      return "E01";
    }
    return "E01";
  }
  if (starts_with(p, "vFlashErase:")) {
    std::uint64_t addr = 0, len = 0;
    // The length is checked against 32 bits here because parse_addr_len() leaves it open and the
    // cast would cut it.
    if (!parse_addr_len(std::string_view(p).substr(12), addr, len) || len > 0xFFFFFFFFu) return "E01";
    return target_.erase_flash(static_cast<std::uint32_t>(addr), static_cast<std::uint32_t>(len)) ? "OK" : "E01";
  }
  if (starts_with(p, "vFlashWrite:")) {
    std::string_view rest = std::string_view(p).substr(12);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return "E01";
    auto addr = parse_hex(rest.substr(0, colon));
    // This packet carries no length: everything after the second colon is data, in the binary
    // escaping.
    auto data = unescape_binary(rest.substr(colon + 1));
    if (!addr || !data || *addr > 0xFFFFFFFFu) return "E01";
    return target_.program_flash(static_cast<std::uint32_t>(*addr), reinterpret_cast<const std::uint8_t*>(data->data()),
                                 data->size())
               ? "OK"
               : "E01";
  }
  // The program name and arguments are ignored, since restart() takes none. The reply is an
  // ordinary "T05" stop, and started_ changes the answer to qAttached.
  if (extended_ && starts_with(p, "vRun;")) {
    if (!target_.restart()) return "E01";
    started_ = true;
    last_stop_ = stop_reply(StopInfo{StopInfo::Why::Step});
    return last_stop_;
  }
  if (extended_ && starts_with(p, "vKill;")) {
    started_ = false;
    return "OK";  // the board stays, halted, for the next `run`
  }
  // Each erase and write was passed to the target when its packet came, so nothing is left to do
  // here.
  if (p == "vFlashDone") return "OK";
  return "";
}

}  // namespace gcsim::gdb
