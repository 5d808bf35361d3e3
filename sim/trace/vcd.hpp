#pragma once
// Value change dump (IEEE 1364 VCD) for GTKWave and PulseView, in steps of 1 ps by default. A
// coarser timescale (1 ns, 10 ns) suits viewers that turn it into a sample rate (sigrok's import
// samples at 1 / timescale); every change is then written at the step it falls in (rounded down),
// so a pulse shorter than a step may vanish, as it would for a logic analyser at that rate. The
// file says so in its header, and the run's summary counts the pulses that a step hid
// (hidden_pulses(), hidden_note()). The count is not written at the end of the file: viewers
// that read a coarse step (sigrok) expect only value changes after the header.
//
// Wires are declared first; the header is written when the first change is written. Changes may
// arrive out of time order from different sources (a timer's scheduled events and the CPU's port
// writes lag each other by up to one run slice), so they are buffered and written in time order
// by flush_until() and close(). A change for a time already written is written at the earliest
// time still open and counted in late_changes(). Within one picosecond the last change of a wire
// wins, and a change to the value a wire already has is not written.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim {

class VcdWriter {
 public:
  explicit VcdWriter(std::ostream& out);
  // Opens (truncates) a file through the checked writer; throws OutputError (a
  // std::runtime_error) naming the path and the reason when it cannot.
  explicit VcdWriter(const std::string& path);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // The time step of the dump, in ps: 1, 1000 (1 ns) or 10000 (10 ns); only before the first
  // change is written (std::invalid_argument for another value).
  void set_timescale(Picos step);
  Picos timescale() const { return step_; }

  // Declares a wire of `width` bits (1..64) in module `scope`; the value before its first change
  // is `initial`, or unknown (x) without one. Only before the first change is written.
  int add_wire(const std::string& name, unsigned width = 1, std::optional<std::uint64_t> initial = std::nullopt,
               const std::string& scope = "board");

  // A note for the reader of the file, written as a $comment in the header. Only before the first
  // change is written.
  void add_comment(const std::string& text);

  void change(int id, std::uint64_t value, Picos t);
  void change_unknown(int id, Picos t);  // x: the level is not drawn (e.g. an input too fast to show)

  // Writes every buffered change before t; changes that arrive later must not be earlier than t.
  void flush_until(Picos t);
  // Writes everything up to `end`, ends the dump at `end` and flushes the stream.
  void close(Picos end);
  bool closed() const { return closed_; }
  // Empty while every byte has reached the file (or the stream is still good); else one line
  // naming the file and the reason ("cannot write the waveform 'x.vcd': No space left on device").
  std::string error() const;

  std::uint64_t late_changes() const { return late_; }
  // Pulses that fell within one step and so are not in the file (none at 1 ps).
  std::uint64_t hidden_pulses() const { return hidden_; }
  // "3 pulses shorter than the 10 ns step are not shown, the first on PA15_input at 0.001000 s";
  // empty when none was hidden.
  std::string hidden_note() const;
  std::uint64_t written_changes() const { return written_; }

 private:
  struct Wire {
    std::string name, scope, code;
    unsigned width;
    std::optional<std::uint64_t> initial;
    bool known = false;  // what was last written
    std::uint64_t last = 0;
  };
  struct Change {
    Picos t;
    std::uint64_t seq;
    int id;
    bool unknown;
    std::uint64_t value;
  };
  void push(int id, bool unknown, std::uint64_t value, Picos t);
  void write_header();
  void write_until(Picos t, bool inclusive);
  std::string value_text(const Wire& w, bool unknown, std::uint64_t v) const;

  std::unique_ptr<OutputFile> file_;
  std::ostream& out_;
  std::vector<Wire> wires_;
  std::vector<std::string> comments_;
  std::vector<Change> pending_;
  std::uint64_t seq_ = 0, late_ = 0, written_ = 0, hidden_ = 0;
  Picos first_hidden_ = 0;
  int first_hidden_wire_ = -1;
  Picos open_from_ = 0;  // every time before this has been written
  Picos step_ = 1;
  std::optional<Picos> last_stamp_;
  bool header_done_ = false, closed_ = false;
};

// Draws an input's level changes over (t0, t1] on a 1-bit wire if there are at most `max_changes`
// of them; otherwise marks the wire unknown from t0 (too fast to draw) and returns false.
bool draw_edges(VcdWriter& vcd, int id, const EdgeSource& src, Picos t0, Picos t1, std::uint64_t max_changes);

}  // namespace gcsim
