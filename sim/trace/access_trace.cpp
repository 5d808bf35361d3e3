/*
 * Turns each bus access into one line of padded text columns. format() only builds the string,
 * while record() writes it, puts the header before the first line and counts lines. format() and
 * header() repeat the same column widths, so a change to one must be made in the other.
 */
#include "sim/trace/access_trace.hpp"

#include "sim/core/text.hpp"

namespace gcsim {

// The lambda keeps the raw pointer, so the bus must outlive this writer unless the namer is
// replaced.
AccessTraceWriter::AccessTraceWriter(std::ostream& out, const Bus* bus) : out_(out) {
  if (bus) namer_ = [bus](std::uint32_t a) { return bus->describe(a); };
}

namespace {
// The column followed by enough spaces to reach `width`, and at least one.
std::string col(const std::string& s, std::size_t width) {
  return s + std::string(s.size() < width ? width - s.size() : 1, ' ');
}
}  // namespace

std::string AccessTraceWriter::format(const BusAccess& a) const {
  std::string sym = symbolizer_ ? symbolizer_(a.pc) : "";
  // Spaces inside a symbol would look like column breaks to a reader that splits on whitespace.
  for (char& c : sym)
    if (c == ' ') c = '_';
  if (sym.empty()) sym.push_back('-');
  std::string reg;
  if (a.target) reg = namer_ ? namer_(a.address) : a.target->name();
  if (reg.empty()) reg.push_back('-');
  unsigned digits = a.size == 1 ? 2 : a.size == 2 ? 4 : 8;
  std::string s = col(seconds_number(a.time), 18) + col(hex(a.pc, 8, HexCase::Lower), 12) + col(sym, 25) + col(a.write ? "W" : "R", 3) +
                  col(hex(a.address, 8, HexCase::Lower), 11) + col(hex(a.value, digits, HexCase::Lower), 12) + col(std::to_string(a.size), 5) + reg;
  if (!a.target)
    s += " unmapped";
  else if (a.clock_off)
    s += " clock-off";
  return s;
}

std::string AccessTraceWriter::header() {
  return col("# time_s", 18) + col("pc", 12) + col("symbol", 25) + col("op", 3) + col("address", 11) +
         col("value", 12) + col("size", 5) + "register [unmapped|clock-off]";
}

void AccessTraceWriter::record(const BusAccess& a) {
  if (!header_done_) {
    out_ << header() << "\n";
    header_done_ = true;
  }
  out_ << format(a) << "\n";
  ++lines_;
}

}  // namespace gcsim
