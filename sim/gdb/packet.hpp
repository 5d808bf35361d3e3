#pragma once
// The byte level of the GDB remote serial protocol: packets `$payload#cc` with a two-digit modulo-256
// checksum, acknowledgements `+` and `-`, the out-of-band interrupt byte 0x03, the `}` escape of
// binary data (the escaped byte follows XOR 0x20), and the hex encodings most packets use.
//
// PacketReader is a push parser: bytes go in as they arrive from the socket, whole events come
// out. A packet longer than its limit is still read to its end (so the stream stays in step) and
// reported as Oversized; bytes outside a packet other than `+`, `-` and 0x03 are noise a client
// may send (a stray newline, a `telnet` user) and are skipped. Run-length encoding (`*`) is only
// ever produced by a stub, never by gdb, so the reader treats `*` as an ordinary byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gcsim::gdb {

std::uint8_t checksum(std::string_view payload);
// "$payload#cc"; the payload must already be escaped where it carries binary data.
std::string frame(std::string_view payload);
// Escapes `$`, `#`, `}` and `*` for a binary reply (qXfer data).
std::string escape_binary(std::string_view data);
// Undoes the `}` escape of an X packet's data; nullopt when the data ends inside an escape.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
// nullopt for an odd length or a character that is not a hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A whole hex number (no sign, no prefix); nullopt when empty, not hex, or wider than 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view hex);
// `width` bytes of `value`, least significant first, as hex: how registers travel.
std::string le_hex(std::uint64_t value, unsigned width);
// The inverse of le_hex; nullopt unless `hex` is exactly 2 * width hex digits.
std::optional<std::uint64_t> parse_le_hex(std::string_view hex, unsigned width);

struct PacketEvent {
  enum class Kind {
    Packet,       // a packet with a good checksum: payload (still escaped)
    BadChecksum,  // the checksum did not match: the sender expects `-` and retransmits
    Oversized,    // longer than the limit: payload is empty
    Ack,          // `+`
    Nak,          // `-`: retransmit the last packet
    Interrupt,    // 0x03 outside a packet
  };
  Kind kind;
  std::string payload;
};

class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload) : max_(max_payload) {}
  // Consumes `n` bytes and appends the events they complete.
  void feed(const char* data, std::size_t n, std::vector<PacketEvent>& out);
  // A packet has begun and not ended yet.
  bool inside_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  std::size_t max_;
  State state_ = State::Idle;
  std::string payload_;
  bool too_long_ = false;
  std::uint8_t sum_ = 0;
  int check_hi_ = 0;
};

}  // namespace gcsim::gdb
