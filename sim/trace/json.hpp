#pragma once
// A small streaming JSON emitter without dependencies: objects, arrays, strings, integers,
// doubles, booleans and null, with commas and indentation handled by the writer.
//
// Strings: value() takes UTF-8 text; '"', '\\' and control bytes are escaped (\n, \t, ... or
// \u00XX), and a byte that is not part of valid UTF-8 (a file name in another encoding) is
// written \uDCXX, the lone low surrogate that stands for byte XX (Python's "surrogateescape":
// os.fsencode gives the name's bytes back; other readers see one replacement character). Read
// as Latin-1 instead, the name would look valid and be another file's.
// bytes() is for raw display codes: every byte outside printable ASCII 0x20..0x7E becomes \u00XX,
// so a script reading the JSON gets code point = character code.
// Doubles are written in their shortest round-trip form; NaN and infinities as null.
// number() writes a number given as its decimal text ("50.00003", "440.0000", "-3"), digit for
// digit, so that a number known exactly is not passed through a double; text that is not a JSON
// number throws std::logic_error.
// Misuse (a value without a key inside an object, a key outside one, unbalanced ends) throws
// std::logic_error.
#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace gcsim {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out, int indent = 2) : out_(out), indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view utf8);
  JsonWriter& value(const char* utf8) { return value(std::string_view(utf8)); }
  JsonWriter& value(const std::string& utf8) { return value(std::string_view(utf8)); }
  JsonWriter& bytes(std::string_view raw);
  JsonWriter& value(bool b);
  JsonWriter& value(double d);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) JsonWriter& value(T v) { return raw(std::to_string(v)); }
  JsonWriter& null() { return raw("null"); }
  JsonWriter& number(std::string_view decimal_text);

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // True once the top-level value is complete.
  bool complete() const { return done_ && stack_.empty(); }

 private:
  struct Frame {
    bool object;
    bool empty = true;
    bool have_key = false;
  };
  JsonWriter& raw(std::string_view token);
  void before_value();
  void newline(std::size_t depth);
  std::ostream& out_;
  int indent_;
  std::vector<Frame> stack_;
  bool done_ = false;
};

// The quoted, escaped JSON string of UTF-8 text / of raw bytes (rules above).
std::string json_string(std::string_view utf8);
std::string json_bytes(std::string_view raw);

}  // namespace gcsim
