/*
 * Streams JSON text without building a document in memory. A stack with one frame per open
 * container decides where commas and line breaks go, and calls made in an impossible order throw
 * std::logic_error. Scalars pass through raw() and containers through their begin and end methods,
 * and both use before_value() to separate array elements and use up an object's pending key.
 */
#include "sim/trace/json.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace gcsim {
namespace {

void escape_byte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

// Returns false when nothing was appended, leaving the byte to the caller. Bytes from 0x80 up
// always take that path, because the two string functions treat them differently.
bool escape_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    escape_byte(out, c);
    return true;
  }
  return false;
}

// Length of the valid UTF-8 sequence starting at s[i], 0 if it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  // The length test comes before the loop so that a sequence cut off by the end of the string is
  // refused without reading past it.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  // F0 followed by less than 90 would encode a value below U+10000, which fits in three bytes; F4
  // followed by 90 or more would start at U+110000.
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!escape_ascii(out, c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) {
      static const char* hex = "0123456789abcdef";
      out += "\\udc";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

std::string json_bytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (escape_ascii(out, c)) continue;
    if (c >= 0x80)
      escape_byte(out, c);
    else
      out += ch;
  }
  return out + "\"";
}

void JsonWriter::newline(std::size_t depth) {
  if (indent_ <= 0) return;
  out_ << '\n' << std::string(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
  if (stack_.empty()) {
    if (done_) throw std::logic_error("JSON: a second top-level value");
    return;
  }
  Frame& f = stack_.back();
  // Inside an object, key() has already written the comma and the line break, so only the pending
  // key is cleared here.
  if (f.object) {
    if (!f.have_key) throw std::logic_error("JSON: value inside an object without a key");
    f.have_key = false;
    return;
  }
  if (!f.empty) out_ << ',';
  f.empty = false;
  newline(stack_.size());
}

// The token is written unchecked, so callers must pass complete, valid JSON. done_ is set only at
// top level, which makes a second root value throw.
JsonWriter& JsonWriter::raw(std::string_view token) {
  before_value();
  out_ << token;
  if (stack_.empty()) done_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object) throw std::logic_error("JSON: key outside an object");
  Frame& f = stack_.back();
  if (f.have_key) throw std::logic_error("JSON: two keys in a row");
  if (!f.empty) out_ << ',';
  f.empty = false;
  newline(stack_.size());
  out_ << json_string(k) << (indent_ > 0 ? ": " : ":");
  f.have_key = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ << '{';
  // Pushed after before_value(), so that the comma and indentation are worked out for the parent
  // container.
  stack_.push_back(Frame{true});
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ << '[';
  stack_.push_back(Frame{false});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key)
    throw std::logic_error("JSON: end_object without a matching begin_object");
  // Read before the pop destroys the frame. The closing brace then lines up with the parent's
  // depth, and an empty object stays {} on one line.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_ << '}';
  if (stack_.empty()) done_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (stack_.empty() || stack_.back().object) throw std::logic_error("JSON: end_array without a matching begin_array");
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_ << ']';
  if (stack_.empty()) done_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) { return raw(json_string(s)); }
JsonWriter& JsonWriter::bytes(std::string_view s) { return raw(json_bytes(s)); }
JsonWriter& JsonWriter::value(bool b) { return raw(b ? "true" : "false"); }

// Writes the caller's digits unchanged, so 1.50 keeps its trailing zero. In "01" the scan stops
// after the 0 and the leftover digit throws; "1." fails for want of a digit after the point.
JsonWriter& JsonWriter::number(std::string_view t) {
  // JSON's grammar without the exponent: -?(0|[1-9][0-9]*)(\.[0-9]+)?
  auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  bool ok = digit(i);
  if (ok && t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (ok && i < t.size() && t[i] == '.') {
    ok = digit(++i);
    while (digit(i)) ++i;
  }
  if (!ok || i != t.size()) throw std::logic_error("JSON: '" + std::string(t) + "' is not a number");
  return raw(t);
}

JsonWriter& JsonWriter::value(double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) return null();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // std::to_chars gives the shortest text that reads back as the same double. It may contain an
  // exponent, which number() would reject, so the text goes straight to raw().
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace gcsim
