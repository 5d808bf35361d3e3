/*
 * Turns value changes reported in any time order into a time-ordered VCD text stream. Every change
 * passes through push(), which only buffers it; write_until() later takes the due ones, sorts
 * them, reduces each time step to one final value per wire and prints what differs from the wire's
 * last written state. The first write also emits the header, after which wires, comments and the
 * timescale are frozen. flush_until() and close() drive the writing, and open_from_ marks the
 * boundary behind which time can no longer be changed.
 */
#include "sim/trace/vcd.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "sim/core/text.hpp"

namespace gcsim {
namespace {

// Identifier codes: printable ASCII 33..126, little-endian base 94.
std::string code_for(std::size_t n) {
  std::string s;
  // The do-while gives wire 0 a code too: 0 becomes "!", 93 becomes "~", and 94 becomes the two
  // characters "!" and '"'.
  do {
    s += static_cast<char>(33 + n % 94);
    n /= 94;
  } while (n != 0);
  return s;
}

std::string clean_name(const std::string& n) {
  std::string s = n;
  for (char& c : s)
    if (c == ' ' || c == '\t' || c == '$') c = '_';
  return s.empty() ? "_" : s;
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out) : out_(out) {}

// out_ refers to the stream inside file_, so file_ must stay declared before out_ in the class:
// members are initialised in declaration order.
VcdWriter::VcdWriter(const std::string& path)
    : file_(std::make_unique<OutputFile>(path, "waveform")), out_(file_->stream()) {}

std::string VcdWriter::error() const {
  if (file_) return file_->error();
  return out_.fail() ? std::string("the waveform stream failed") : std::string();
}

VcdWriter::~VcdWriter() {
  // A file of its own never closed is left to OutputFile, which removes it: a run abandoned before
  // its end does not replace the waveform at the path.
  if (!closed_ && !file_) {
    // Ending at the latest buffered time keeps close() from dropping changes that were never
    // flushed.
    Picos end = open_from_;
    for (const auto& c : pending_) end = std::max(end, c.t);
    close(end);
  }
}

int VcdWriter::add_wire(const std::string& name, unsigned width, std::optional<std::uint64_t> initial,
                        const std::string& scope) {
  if (header_done_) throw std::logic_error("VCD wire \"" + name + "\" declared after the first change was written");
  if (width == 0 || width > 64) throw std::invalid_argument("VCD wire \"" + name + "\" needs a width of 1 to 64 bits");
  Wire w;
  w.name = clean_name(name);
  w.scope = clean_name(scope);
  w.code = code_for(wires_.size());
  w.width = width;
  // Bits above the width are cut off here and in push(), so comparisons with the last written
  // value see only bits the wire has. Width 64 is left out because shifting a 64-bit value by 64
  // is undefined.
  if (initial && width < 64) *initial &= (std::uint64_t{1} << width) - 1;
  w.initial = initial;
  wires_.push_back(std::move(w));
  return static_cast<int>(wires_.size() - 1);
}

void VcdWriter::push(int id, bool unknown, std::uint64_t value, Picos t) {
  if (closed_) throw std::logic_error("VCD change after close");
  if (id < 0 || static_cast<std::size_t>(id) >= wires_.size()) throw std::out_of_range("VCD wire id out of range");
  const Wire& w = wires_[static_cast<std::size_t>(id)];
  if (w.width < 64) value &= (std::uint64_t{1} << w.width) - 1;
  if (t < open_from_) {
    ++late_;
    t = open_from_;
  }
  // The sequence number keeps arrival order among equal times, including late changes moved up:
  // after flush_until(500), a change for 480 is stored at 500, behind those already buffered
  // there.
  pending_.push_back(Change{t, seq_++, id, unknown, value});
}

void VcdWriter::change(int id, std::uint64_t value, Picos t) { push(id, false, value, t); }
void VcdWriter::change_unknown(int id, Picos t) { push(id, true, 0, t); }

std::string VcdWriter::value_text(const Wire& w, bool unknown, std::uint64_t v) const {
  // One-bit values are joined to the code ("1!"), while wider ones need the b prefix and a space
  // ("b0101 !"). A single x is enough for a whole vector, as VCD readers extend it to the left.
  if (w.width == 1) return std::string(unknown ? "x" : (v ? "1" : "0")) + w.code;
  std::string bits;
  if (unknown) {
    bits = "x";
  } else {
    for (int b = static_cast<int>(w.width) - 1; b >= 0; --b) bits += (v >> b & 1) ? '1' : '0';
  }
  return "b" + bits + " " + w.code;
}

void VcdWriter::add_comment(const std::string& text) {
  if (header_done_) throw std::logic_error("VCD comment added after the first change was written");
  comments_.push_back(text);
}

void VcdWriter::write_header() {
  header_done_ = true;
  out_ << "$version gatecount-sim $end\n";
  // "$end" inside a comment would end it early.
  for (std::string c : comments_) {
    // Dropping the "$" can form a new "$end" from what precedes it ("$$end" becomes "$end"), so
    // the search restarts until none is left.
    for (std::size_t at; (at = c.find("$end")) != std::string::npos;) c.replace(at, 1, "");
    out_ << "$comment\n  " << c << "\n$end\n";
  }
  const char* step = step_ == 1 ? "1ps" : step_ == 1000 ? "1ns" : "10ns";
  if (step_ > 1)
    out_ << "$comment\n  Written in steps of " << (step_ == 1000 ? "1 ns" : "10 ns")
         << ": a pulse shorter than a step is not shown, as a logic analyser sampling once a step would "
         << "miss it; the run's summary counts those hidden.\n$end\n";
  out_ << "$timescale " << step << " $end\n";
  std::vector<std::string> scopes;
  for (const auto& w : wires_)
    if (std::find(scopes.begin(), scopes.end(), w.scope) == scopes.end()) scopes.push_back(w.scope);
  for (const auto& s : scopes) {
    out_ << "$scope module " << s << " $end\n";
    for (const auto& w : wires_)
      if (w.scope == s) out_ << "$var wire " << w.width << " " << w.code << " " << w.name << " $end\n";
    out_ << "$upscope $end\n";
  }
  out_ << "$enddefinitions $end\n";
  out_ << "#0\n$dumpvars\n";
  // Recording the initial values as already written lets write_until() skip a first change that
  // merely repeats them.
  for (auto& w : wires_) {
    out_ << value_text(w, !w.initial, w.initial.value_or(0)) << "\n";
    w.known = w.initial.has_value();
    w.last = w.initial.value_or(0);
  }
  out_ << "$end\n";
  last_stamp_ = 0;
}

void VcdWriter::write_until(Picos t, bool inclusive) {
  if (!header_done_) write_header();
  auto due = [&](const Change& c) { return inclusive ? c.t <= t : c.t < t; };
  // std::partition does not keep order, so the sort below has to restore it from time and sequence
  // number.
  auto split = std::partition(pending_.begin(), pending_.end(), due);
  std::vector<Change> now(pending_.begin(), split);
  pending_.erase(pending_.begin(), split);
  std::sort(now.begin(), now.end(),
            [](const Change& a, const Change& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });
  for (std::size_t i = 0; i < now.size();) {
    Picos stamp = now[i].t / step_;
    // The final change of each wire in this step, and how often its value changed on the way.
    struct Seen {
      const Change* last;
      bool known;
      std::uint64_t value;
      unsigned changes;
    };
    std::map<int, Seen> last;
    for (; i < now.size() && now[i].t / step_ == stamp; ++i) {
      const Change& c = now[i];
      const Wire& w = wires_[static_cast<std::size_t>(c.id)];
      // A wire's first change in the step is compared with its last written state, later ones with
      // the change before them.
      Seen& s = last.try_emplace(c.id, Seen{&c, w.known, w.last, 0}).first->second;
      if (c.unknown ? s.known : (!s.known || s.value != c.value)) ++s.changes;
      s = Seen{&c, !c.unknown, c.value, s.changes};
    }
    // A flush can end in the middle of a step; the next call then continues under the stamp
    // already printed.
    bool stamped = last_stamp_ && *last_stamp_ == stamp;
    for (const auto& [id, seen] : last) {
      const Change* c = seen.last;
      Wire& w = wires_[static_cast<std::size_t>(id)];
      bool same = c->unknown ? !w.known : (w.known && w.last == c->value);
      // One change is expected when the step ends on a new value, none when it ends where it
      // began. A low wire going 1 then 0 has two changes and no net one, so it counts as hidden;
      // this must come before the skip below. A wire adds at most one per step here, however often
      // it toggled.
      if (step_ > 1 && seen.changes > (same ? 0u : 1u)) {
        if (hidden_++ == 0) {
          first_hidden_ = c->t;
          first_hidden_wire_ = id;
        }
      }
      if (same) continue;
      if (!stamped) {
        out_ << "#" << stamp << "\n";
        last_stamp_ = stamp;
        stamped = true;
      }
      out_ << value_text(w, c->unknown, c->value) << "\n";
      w.known = !c->unknown;
      w.last = c->value;
      ++written_;
    }
  }
  // After an inclusive write t itself is closed, so the earliest open time is t + 1; the maximum
  // keeps the boundary from moving back.
  open_from_ = std::max(open_from_, inclusive ? t + 1 : t);
}

void VcdWriter::set_timescale(Picos step) {
  if (header_done_) throw std::logic_error("VCD timescale set after the first change was written");
  if (step != 1 && step != 1000 && step != 10'000)
    throw std::invalid_argument("VCD timescale of " + std::to_string(step) + " ps (use 1 ps, 1 ns or 10 ns)");
  step_ = step;
}

// Changes at exactly t stay buffered, since others for the same instant may still arrive. Even
// with nothing due, the first call writes the header and so ends the declarations.
void VcdWriter::flush_until(Picos t) {
  if (closed_) return;
  write_until(t, false);
}

void VcdWriter::close(Picos end) {
  if (closed_) return;
  write_until(end, true);
  // Changes later than the end are discarded.
  pending_.clear();
  // The closing stamp carries the last values up to the end; it is left out when that step is
  // already stamped, as stamps must increase.
  if (!last_stamp_ || *last_stamp_ < end / step_) out_ << "#" << end / step_ << "\n";
  out_.flush();
  if (file_) file_->close();
  closed_ = true;
}

std::string VcdWriter::hidden_note() const {
  // Past this point the step is 1 ns or 10 ns, because nothing is counted as hidden at 1 ps.
  if (hidden_ == 0) return {};
  return std::to_string(hidden_) + (hidden_ == 1 ? " pulse" : " pulses") + " shorter than the " +
         (step_ == 1000 ? "1 ns" : "10 ns") + " step of the waveform not shown, the first on " +
         wires_[static_cast<std::size_t>(first_hidden_wire_)].name + " at " + seconds_text(first_hidden_);
}

bool draw_edges(VcdWriter& vcd, int id, const EdgeSource& src, Picos t0, Picos t1, std::uint64_t max_changes) {
  if (t1 <= t0) return true;
  std::uint64_t rises = src.rising_edges(t0, t1);
  // Each pulse has two level changes, so counting rises rejects a fast input before any edge is
  // walked: with max_changes 1000, 501 rises mark the wire unknown and 500 are drawn.
  if (rises > max_changes / 2) {
    vcd.change_unknown(id, t0);
    return false;
  }
  // The starting level ends an unknown stretch left by an earlier interval; if the wire already
  // has that level, write_until() drops the repeat.
  vcd.change(id, src.level(t0), t0);
  std::uint64_t n = 0;
  for (Picos c = src.next_change(t0); c <= t1 && n < max_changes; c = src.next_change(c), ++n)
    vcd.change(id, src.level(c), c);
  return true;
}

}  // namespace gcsim
