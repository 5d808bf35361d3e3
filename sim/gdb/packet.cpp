/*
 * Builds outgoing packets and takes incoming bytes apart one at a time. The encoders and decoders
 * keep no state, share one digit table and one digit parser, and on malformed input the decoders
 * return nullopt rather than a partial result. PacketReader::feed keeps its place in members
 * between calls, so a packet may be split across reads at any byte. The checksum covers the
 * payload as sent, escapes included, so it is checked before anything is unescaped.
 */
#include "sim/gdb/packet.hpp"

namespace gcsim::gdb {

namespace {

// Anything else gives -1, so callers test the sign before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  std::uint8_t s = 0;
  for (char c : payload) s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(c));
  return s;
}

std::string frame(std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 4);
  f += '$';
  f += payload;
  f += '#';
  // Summed over the payload alone, without `$` and `#`: "OK" is 0x4F + 0x4B = 0x9A, framed as
  // "$OK#9a".
  std::uint8_t s = checksum(payload);
  f += kDigits[s >> 4];
  f += kDigits[s & 15];
  return f;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      // The XOR flips a single bit, so unescape_binary undoes it with the same operation; `}`
      // (0x7D) travels as 0x7D 0x5D.
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out += data[i];
      continue;
    }
    if (++i == data.size()) return std::nullopt;
    out += static_cast<char>(data[i] ^ 0x20);
  }
  return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view hex) {
  // Sixteen digits fill 64 bits, so the shift below never pushes a set bit out. Leading zeros
  // count towards the limit too.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : hex) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

std::string le_hex(std::uint64_t value, unsigned width) {
  std::string s;
  for (unsigned i = 0; i < width; ++i) {
    // With width 4, 0x20000100 comes out as "00010020". The width must not exceed 8, as a shift by
    // 64 is undefined.
    unsigned b = (value >> (8 * i)) & 0xFF;
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::optional<std::uint64_t> parse_le_hex(std::string_view hex, unsigned width) {
  if (hex.size() != 2 * width) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  std::uint64_t v = 0;
  // The cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended over the
  // higher bytes.
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{static_cast<std::uint8_t>((*bytes)[i])} << (8 * i);
  return v;
}

void PacketReader::feed(const char* data, std::size_t n, std::vector<PacketEvent>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    char c = data[i];
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == '+') {
          out.push_back({PacketEvent::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({PacketEvent::Kind::Nak, {}});
        } else if (c == '\x03') {
          out.push_back({PacketEvent::Kind::Interrupt, {}});
        }
        break;
      // Inside a packet `+`, `-` and 0x03 are ordinary payload bytes, not events.
      case State::Payload:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // A packet restarted before the last one ended: the earlier one was cut short.
          payload_.clear();
          too_long_ = false;
          sum_ = 0;
        } else {
          // Bytes past the limit are still summed but not stored, so memory stays bounded while
          // the reader looks for the `#`.
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          if (payload_.size() < max_)
            payload_ += c;
          else
            too_long_ = true;
        }
        break;
      case State::Check1:
        // A bad digit is kept as -1 and judged only after the second one, so both check characters
        // are consumed either way.
        check_hi_ = hex_digit(c);
        state_ = State::Check2;
        break;
      case State::Check2: {
        int lo = hex_digit(c);
        state_ = State::Idle;
        // Tested before the checksum: a packet that is too long is reported as Oversized even if
        // its checksum is also wrong.
        if (too_long_) {
          out.push_back({PacketEvent::Kind::Oversized, {}});
        } else if (check_hi_ < 0 || lo < 0 || (check_hi_ << 4 | lo) != sum_) {
          out.push_back({PacketEvent::Kind::BadChecksum, {}});
        } else {
          out.push_back({PacketEvent::Kind::Packet, std::move(payload_)});
        }
        // A moved-from string has an unspecified value; clearing makes it empty again.
        payload_.clear();
        break;
      }
    }
  }
}

}  // namespace gcsim::gdb
