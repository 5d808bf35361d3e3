/*
 * Joins a simulated microcontroller to an HD44780 display, a signal generator and a set of probes.
 * Port listeners carry pin levels to the display and the probes, and the display passes its text
 * on to the screen log. The run loop advances the processor in slices, then brings the screen log
 * and the probes up to the same time. Reports are all built from one record of facts gathered from
 * these parts. Checkpoints save and restore the parts together, and are refused once an access
 * trace is attached.
 */
#include "sim/board/board.hpp"

#include <stdexcept>

#include "sim/core/text.hpp"
#include "sim/trace/access_trace.hpp"
#include "sim/trace/summary.hpp"

namespace gcsim {

namespace {

// Pins of the board's wiring: the signal generator on PA15, the LCD bus on port D, the gate on
// PB1, the marker on PE8.
constexpr unsigned kSignalPin = 15;
// Together the masks cover 0x00CF, so a change on PD4 alone (0x0010) reaches the display but not
// the probes.
constexpr unsigned kLcdData = 0x000F, kLcdE = 1u << 6, kLcdRs = 1u << 7;
constexpr unsigned kPb1 = 1u << 1, kPe8 = 1u << 8;

}  // namespace

namespace {
// The supply choice replaces the whole timing set, so the clock has to be applied after it.
Hd44780Timing lcd_timing(const BoardConfig& cfg) {
  Hd44780Timing t = cfg.lcd_5v ? Hd44780Timing::supply_5v() : Hd44780Timing{};
  t.set_clock(cfg.lcd_clock);
  return t;
}
}  // namespace

// The port keeps the address of signal_ and the callbacks capture this, so a Board must stay where
// it was built.
Board::Board(const BoardConfig& cfg)
    : chip(sched, diag, {.rcc = RccOptions{.crystal = cfg.crystal, .crystal_ppm = cfg.ppm}, .cpu = cfg.cpu}),
      lcd(diag, {}, lcd_timing(cfg)),
      signal_(cfg.signal),
      screens_(kSettle, cfg.value_field),
      probes_(signal_) {
  if (cfg.lcd_warm) lcd.start_warm();
  lcd_clock_ = cfg.lcd_clock;
  ppm_ = cfg.ppm;

  bus.add_observer([this](const BusAccess& a) { on_access(a); });

  chip.gpioa.connect_input(kSignalPin, &signal_);
  chip.gpiod.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    lcd.on_port(levels, driven, now);
    if (changed & (kLcdData | kLcdE | kLcdRs)) probes_.lcd_bus(levels & kLcdData, levels & kLcdE, levels & kLcdRs, now);
  });
  chip.gpiob.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    // A level change counts as a gate edge only while the port drives PB1; changed = 0x0002 with
    // driven = 0 is ignored.
    if ((changed & kPb1) && (driven & kPb1)) probes_.gate_pin(levels & kPb1, now);
  });
  chip.gpioe.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    if ((changed & kPe8) && (driven & kPe8)) probes_.marker_pin(levels & kPe8, now);
  });

  lcd.subscribe([this](Picos t, const std::string& r1, const std::string& r2) { screens_.text_changed(t, r1, r2); });
}

std::string Board::pending_cause(unsigned exception) const { return chip.pending_cause(exception); }

Board::~Board() = default;

void Board::load(const std::string& elf_path) {
  load(ElfImage::load(elf_path, stm32f407::cpu_memory_map().loadable()));
}

// The board keeps its own copy, because symbol and facts go on reading it after the caller's image
// may be gone.
void Board::load(const ElfImage& image) {
  image_ = std::make_unique<ElfImage>(image);
  cpu.load(*image_);
}

// Throws the same exception whether the name is unknown or no image has been loaded.
std::uint32_t Board::symbol(const std::string& name) const {
  if (image_) {
    if (auto a = image_->symbol(name)) return *a;
  }
  throw std::out_of_range("the firmware has no symbol '" + name + "'");
}

void Board::on_access(const BusAccess& a) {
  if (record_accesses_) accesses_.push_back(a);
  if (trace_) trace_->record(a);
}

void Board::attach_vcd(const std::string& path, Picos timescale, bool bus_vector) {
  probes_.attach_vcd(path, timescale, bus_vector);
}

void Board::attach_trace(const std::string& path) {
  trace_file_ = std::make_unique<OutputFile>(path, "access trace");
  trace_ = std::make_unique<AccessTraceWriter>(trace_file_->stream(), &bus);
  trace_->set_symbolizer([this](std::uint32_t pc) { return cpu.describe(pc); });
}

void Board::run_until(Picos t) {
  // Slices keep the waveform's buffer small, let the input be drawn as the run goes, and show
  // each screen soon after it has settled.
  const Picos slice = probes_.writes_vcd() ? 10 * kPsPerMs : 50 * kPsPerMs;
  while (now() < t) {
    // The time left is compared before anything is added, so now() + slice is formed only when it
    // cannot pass t. From 0 to 120 ms without a waveform, the slices end at 50, 100 and 120 ms.
    Picos end = (slice == kNever || t - now() < slice) ? t : now() + slice;
    cpu.run_until(end);
    screens_.settle(now());
    probes_.advance(now());
    // Checked after the screens and probes have caught up, so an early stop still leaves them at
    // the processor's time.
    if (cpu.stop_requested() || now() < end) break;  // stopped from a callback
  }
  if (trace_file_) trace_file_->flush();
}

// Splices next in at `from`, its times counted from there. With segments at 0 and 5 ms, from = 3
// ms and a next that starts at 0, the result has segments at 0 and 3 ms. One starting exactly at
// `from` is dropped too, and earlier ones stay so that past edges still count the same.
void Board::change_signal(Picos from, const SignalGenerator& next) {
  std::vector<SignalSegment> segs;
  for (const SignalSegment& s : signal_.segments())
    if (s.start < from) segs.push_back(s);
  for (const SignalSegment& s : next.segments()) segs.push_back({from + s.start, s.wave});
  // Assigned in place, since the port holds a pointer to this object, and before input_changed,
  // which makes the port's users read the new schedule.
  signal_ = SignalGenerator(std::move(segs));
  // What sees the input (TIM2's ETR, when PA15 is routed to it) counts what it saw up to `from`,
  // then reads the new schedule.
  chip.gpioa.input_changed(kSignalPin, from);
}

// Returns one message for each output that reported an error; an empty list means none did. The
// probes are closed before their error is read, so a failure on closing is included.
std::vector<std::string> Board::close_outputs() {
  screens_.settle(now(), true);
  probes_.close(now());
  std::vector<std::string> lost;
  if (auto e = probes_.vcd_error(); !e.empty()) lost.push_back(e);
  if (trace_file_ && !trace_file_->close()) lost.push_back(trace_file_->error());
  return lost;
}

// The bus is asked first; the processor supplies the word only when the bus does not answer for
// the address.
std::uint32_t Board::peek(std::uint32_t address) {
  std::uint32_t v = 0;
  return bus.peek(address, now(), v) ? v : cpu.read_word(address);
}

std::optional<std::string> Board::stuck_reason() const { return chip.stuck_reason(); }

RunFacts Board::facts(double wall_seconds) const {
  static const std::string kNoImage;
  std::vector<Picos> data_writes;
  // Only accepted transfers with RS high can mark a display update; commands and refused transfers
  // are left out.
  for (const LcdTransfer& t : lcd.transfers())
    if (t.rs && t.accepted) data_writes.push_back(t.time);
  const ScreenLog::Updates updates = screens_.updates(data_writes);
  // The first segment with jitter gives the seed; without jitter it stays unset, even if a segment
  // carries a seed value.
  std::optional<std::uint64_t> seed;
  for (const SignalSegment& s : signal_.segments())
    if (!seed && s.wave.faults.jitter_rms != 0) seed = s.wave.faults.seed;
  return RunFacts{.firmware = image_ ? image_->name() : kNoImage,
                  .device_time = now(),
                  .wall_seconds = wall_seconds,
                  .instructions = cpu.stats().instructions,
                  .screens = screens_.screens(),
                  .values = screens_.values(),
                  .display_updates = updates.all,
                  .count_updates = updates.with_count,
                  .diag = diag,
                  .row1 = lcd.row1(),
                  .row2 = lcd.row2(),
                  .shown_value = shown_value(),
                  .stuck = stuck_reason(),
                  .input_not_drawn = probes_.input_not_drawn(),

                  .processor_timing = timing_name(cpu.timing()),
                  .lcd_clock = name_of(kLcdClockNames, lcd_clock_),
                  .value_field = screens_.field(),
                  .value_lost = screens_.value_lost(),
                  .input = signal_.describe(),
                  .input_seed = seed,
                  .ppm = ppm_,
                  .firmware_sha256 = image_ ? image_->sha256() : std::string(),
                  .closed_form = cpu.stats().closed_form};
}

Timeline Board::timeline(double wall_seconds) const { return make_timeline(facts(wall_seconds)); }

std::string Board::summary(double wall_seconds) const { return summary_text(facts(wall_seconds)); }

namespace {
// Holds only the length of the access list, not a copy: on_access just appends, so cutting back to
// that length undoes later entries.
struct SavedBoard final : snapshot::Saved {
  std::unique_ptr<snapshot::Saved> chip, lcd, screens, probes, own;
  std::size_t accesses = 0;
  std::size_t bytes() const override {
    return sizeof *this + chip->bytes() + lcd->bytes() + screens->bytes() + probes->bytes() + own->bytes();
  }
};
}  // namespace

std::unique_ptr<snapshot::Saved> Board::save() const {
  if (trace_) throw std::logic_error("a checkpoint cannot take back an access trace already written");
  auto s = std::make_unique<SavedBoard>();
  s->chip = chip.save();
  s->lcd = lcd.save();
  s->screens = screens_.save();
  s->probes = probes_.save();
  // restore must name the same members in the same order. diag is shared by the chip and the
  // display, so it is saved once, here.
  s->own = snapshot::capture(std::tie(diag, signal_, lcd_clock_, ppm_));
  s->accesses = accesses_.size();
  return s;
}

void Board::restore(const snapshot::Saved& saved) {
  // A snapshot of another type throws std::bad_cast here, before any part has been changed.
  const auto& s = dynamic_cast<const SavedBoard&>(saved);
  chip.restore(*s.chip);
  lcd.restore(*s.lcd);
  screens_.restore(*s.screens);
  probes_.restore(*s.probes);
  snapshot::put(std::tie(diag, signal_, lcd_clock_, ppm_), *s.own);
  // With 1000 accesses at the save and 1250 now, the last 250 are removed.
  if (s.accesses < accesses_.size())
    accesses_.erase(accesses_.begin() + static_cast<std::ptrdiff_t>(s.accesses), accesses_.end());
}

}  // namespace gcsim
