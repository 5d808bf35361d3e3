#include "sim/board/board.hpp"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "sim/trace/access_trace.hpp"
#include "sim/trace/vcd.hpp"

namespace gcsim {

namespace {

constexpr unsigned kLcdData = 0x000F, kLcdE = 1u << 6, kLcdRs = 1u << 7;
constexpr unsigned kPb1 = 1u << 1, kPe8 = 1u << 8;

// The input is drawn edge by edge in the waveform only while that stays readable and small: up
// to 100 kHz in the 10 ms slices the board runs in while it writes a waveform.
constexpr std::uint64_t kMaxDrawnChanges = 2'000;

std::string fmt_seconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", to_seconds(t));
  return buf;
}

}  // namespace

Board::Board(const BoardConfig& cfg)
    : rcc(sched, diag, RccOptions{.crystal = cfg.crystal, .crystal_ppm = cfg.ppm}),
      flash(diag, rcc.hclk),
      cpu(bus, sched, rcc.hclk, diag, cfg.cpu),
      tim2(std::string(stm32f407::kTim2.name), 32, stm32f407::kTim2.irq, sched, diag, rcc.tim_apb1, &cpu.irq_sink()),
      tim3(std::string(stm32f407::kTim3.name), 16, stm32f407::kTim3.irq, sched, diag, rcc.tim_apb1, &cpu.irq_sink()),
      lcd(diag, {}, cfg.lcd_5v ? Hd44780Timing::supply_5v() : Hd44780Timing{}),
      signal_(cfg.signal),
      etr_(gpioa, signal_) {
  map_peripherals();
  if (cfg.lcd_warm) lcd.start_warm();

  // A model catches up its own state lazily, but another model's events that drive its inputs
  // (TIM3's gate into TIM2) must have fired before it is accessed.
  bus.set_sync([this](Picos now) { sched.run_due(now); });
  bus.add_observer([this](const BusAccess& a) { on_access(a); });

  flash.add_listener([this](const FlashConfig& c, Picos) { cpu.set_flash_config(c.latency, c.prefetch, c.icache); });

  tim2.connect_itr(2, tim3.trgo());
  tim2.connect_etr(&etr_);
  gpioa.connect_input(15, &signal_);
  gpiob.connect_alternate_output(1, 2, tim3.oc(4));

  gpiod.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    lcd.on_port(levels, driven, now);
    if (vcd_ && (changed & (kLcdData | kLcdE | kLcdRs))) {
      vcd_->change(vcd_data_, levels & kLcdData, now);
      vcd_->change(vcd_e_, (levels & kLcdE) ? 1 : 0, now);
      vcd_->change(vcd_rs_, (levels & kLcdRs) ? 1 : 0, now);
    }
  });
  gpiob.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    if (!(changed & kPb1) || !(driven & kPb1)) return;
    bool level = levels & kPb1;
    if (!pb1_.empty() && pb1_.back().level == level) return;
    pb1_.push_back({now, level});
    if (vcd_) vcd_->change(vcd_pb1_, level, now);
  });
  gpioe.add_output_listener([this](std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now) {
    if (!(changed & kPe8) || !(driven & kPe8)) return;
    bool level = levels & kPe8;
    pe8_.push_back({now, level});
    if (vcd_) vcd_->change(vcd_pe8_, level, now);
  });

  lcd.subscribe([this](Picos t, const std::string& r1, const std::string& r2) {
    settle(t);
    changes_.push_back({t, r1, r2});
    pending_ = LcdFrame{t, r1, r2};
  });
}

Board::~Board() = default;

void Board::attach(const stm32f407::Block& block, Peripheral& model) {
  Bus::ClockGate gate;
  if (block.gate.bus != stm32f407::ClockBus::None) gate = [this, g = block.gate] { return rcc.clock_enabled(g); };
  bus.map(block.base, block.size, model, std::move(gate));
}

void Board::map_peripherals() {
  namespace map = stm32f407;
  attach(map::kTim2, tim2);
  attach(map::kTim3, tim3);
  attach(map::kPwr, pwr);
  for (GpioPort* port : {&gpioa, &gpiob, &gpioc, &gpiod, &gpioe, &gpioh}) attach(map::gpio(port->port()), *port);
  attach(map::kRcc, rcc);
  attach(map::kFlashInterface, flash);
}

void Board::load(const std::string& elf_path) { load(ElfImage::load(elf_path)); }

void Board::load(const ElfImage& image) {
  image_ = std::make_unique<ElfImage>(image);
  cpu.load(*image_);
}

std::uint32_t Board::symbol(const std::string& name) const {
  if (image_) {
    if (auto a = image_->symbol(name)) return *a;
  }
  throw std::out_of_range("the firmware has no symbol '" + name + "'");
}

void Board::on_access(const BusAccess& a) {
  // A value that moves with time alone, without an event, means the polling loop that reads it is
  // not idle: the timers' counters and input pins that follow the signal generator.
  if (!a.write && a.target != nullptr) {
    std::uint32_t off = a.address & (stm32f407::kWindow - 1);
    if (((a.target == &tim2 || a.target == &tim3) && off == GpTimer::CNT) ||
        (a.target == &gpioa && off == GpioPort::IDR))
      cpu.time_dependent_read();
  }
  if (record_accesses_) accesses_.push_back(a);
  if (trace_) trace_->record(a);
}

void Board::attach_vcd(const std::string& path) {
  vcd_ = std::make_unique<VcdWriter>(path);
  vcd_pb1_ = vcd_->add_wire("PB1_gate", 1);
  vcd_pa15_ = vcd_->add_wire("PA15_input", 1, signal_.level(0) ? 1 : 0);
  vcd_data_ = vcd_->add_wire("LCD_D7_D4", 4);
  vcd_e_ = vcd_->add_wire("LCD_E", 1);
  vcd_rs_ = vcd_->add_wire("LCD_RS", 1);
  vcd_pe8_ = vcd_->add_wire("PE8_marker", 1);
  vcd_input_drawn_ = 0;
}

void Board::attach_trace(const std::string& path) {
  trace_file_ = std::make_unique<OutputFile>(path, "access trace");
  trace_ = std::make_unique<AccessTraceWriter>(trace_file_->stream(), &bus);
  trace_->set_symbolizer([this](std::uint32_t pc) { return cpu.describe(pc); });
}

void Board::draw_input_until(Picos t) {
  if (!vcd_ || t <= vcd_input_drawn_) return;
  draw_edges(*vcd_, vcd_pa15_, signal_, vcd_input_drawn_, t, kMaxDrawnChanges);
  vcd_input_drawn_ = t;
}

void Board::settle(Picos now, bool force) {
  if (!pending_ || (!force && now - pending_->time < kSettle)) return;
  LcdFrame f = std::move(*pending_);
  pending_.reset();
  if (!screens_.empty() && screens_.back().row1 == f.row1 && screens_.back().row2 == f.row2) return;
  if (auto v = parse_value(f.row2)) values_.push_back({f.time, *v});
  screens_.push_back(f);
  for (auto& l : screen_listeners_) l(screens_.back());
}

void Board::run_until(Picos t) {
  // Slices keep the waveform's buffer small, let the input be drawn as the run goes, and show
  // each screen soon after it has settled.
  const Picos slice = vcd_ ? 10 * kPsPerMs : 50 * kPsPerMs;
  while (now() < t) {
    Picos end = (slice == kNever || t - now() < slice) ? t : now() + slice;
    cpu.run_until(end);
    settle(now());
    if (vcd_) {
      draw_input_until(now());
      vcd_->flush_until(now() > kPsPerMs ? now() - kPsPerMs : 0);
    }
    if (cpu.stop_requested() || now() < end) break;  // stopped from a callback
  }
  if (trace_file_) trace_file_->flush();
}

std::vector<std::string> Board::close_outputs() {
  settle(now(), true);
  std::vector<std::string> lost;
  if (vcd_) {
    if (!vcd_->closed()) {
      draw_input_until(now());
      vcd_->close(now());
    }
    if (auto e = vcd_->error(); !e.empty()) lost.push_back(e);
  }
  if (trace_file_ && !trace_file_->close()) lost.push_back(trace_file_->error());
  return lost;
}

std::uint32_t Board::peek(std::uint32_t address) {
  for (const Bus::Mapping& m : bus.mappings()) {
    if (address - m.base < m.size) {
      if (m.gate && !m.gate()) return 0;
      return m.p->read(address - m.base, 4, now());
    }
  }
  return cpu.read_word(address);
}

std::optional<std::int64_t> Board::parse_value(const std::string& row) {
  std::size_t b = row.find_first_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = row.find_last_not_of(' ');
  std::int64_t v = 0;
  for (std::size_t i = b; i <= e; ++i) {
    if (row[i] < '0' || row[i] > '9') return std::nullopt;
    v = v * 10 + (row[i] - '0');
    if (v > 9'999'999'999LL) return std::nullopt;
  }
  return v;
}

std::optional<std::string> Board::stuck_reason() const {
  if (const auto& h = cpu.halted_in()) return "the processor loops in " + *h;
  if (cpu.idle() && sched.next_time() == kNever) {
    if (auto a = cpu.idle_poll_address()) {
      std::string what = bus.describe(*a);
      if (*a == stm32f407::kRcc.address(Rcc::CR) && (rcc.raw(Rcc::CR) & (Rcc::CR_HSEON | Rcc::CR_HSERDY)) == Rcc::CR_HSEON)
        what += " for HSERDY" + std::string(rcc.options().crystal ? "" : " (no crystal is fitted)");
      return "the processor waits on " + what + ", which nothing will change";
    }
  }
  return std::nullopt;
}

Timeline Board::timeline(double wall_seconds) const {
  Timeline t;
  t.lcd = screens_;
  t.values = values_;
  t.diagnostics = diag.items();
  t.set("firmware", image_ ? image_->name() : std::string());
  t.set("device_seconds", to_seconds(now()));
  t.set("wall_seconds", wall_seconds);
  t.set("instructions", cpu.stats().instructions);
  t.set("violations", static_cast<std::uint64_t>(diag.count(Severity::Violation)));
  t.set("warnings", static_cast<std::uint64_t>(diag.count(Severity::Warning)));
  t.set("faults", static_cast<std::uint64_t>(diag.count(Severity::Fault)));
  t.set("row1", LcdCodes{lcd.row1()});
  t.set("row2", LcdCodes{lcd.row2()});
  if (auto v = shown_value()) t.set("shown_value", static_cast<std::int64_t>(*v));
  if (auto s = stuck_reason()) t.set("stuck", *s);
  return t;
}

std::string Board::summary(double wall_seconds) const {
  std::ostringstream o;
  o << "Summary\n";
  char line[160];
  double dev = to_seconds(now());
  // Two significant digits below 10x, so a run slower than real time reads 0.23x rather than 0x.
  double speed = wall_seconds > 0 ? dev / wall_seconds : 0.0;
  std::snprintf(line, sizeof line, speed >= 10 ? "  device time       %.6f s in %.3f s of wall time (%.0fx real time)\n"
                                               : "  device time       %.6f s in %.3f s of wall time (%.2gx real time)\n",
                dev, wall_seconds, speed);
  o << line;
  std::snprintf(line, sizeof line, "  instructions      %" PRIu64 "\n", cpu.stats().instructions);
  o << line;

  // Displayed values with how often each run of the same value lasted.
  o << "  displayed values  ";
  if (values_.empty()) {
    o << "none";
  } else {
    std::size_t shown = 0;
    for (std::size_t i = 0; i < values_.size() && shown < 12; ++shown) {
      std::size_t j = i;
      while (j < values_.size() && values_[j].value == values_[i].value) ++j;
      o << (shown ? ", " : "") << values_[i].value << " at " << fmt_seconds(values_[i].time);
      i = j;
    }
    if (shown == 12) o << ", ...";
  }
  o << "\n";

  auto list = [&](Severity s, const char* title) {
    std::size_t n = diag.count(s);
    o << "  " << title << std::string(18 - std::string(title).size(), ' ') << n << "\n";
    std::map<std::string, std::size_t> seen;
    for (const Diagnostic& d : diag.items()) {
      if (d.severity != s || seen[d.source + d.code]++ >= 3) continue;
      o << "    " << fmt_seconds(d.time) << "  " << d.source << ": " << d.message << "\n";
    }
    for (const auto& [k, count] : seen)
      if (count > 3) o << "    (" << count - 3 << " more of " << k << ")\n";
  };
  list(Severity::Violation, "timing violations");
  list(Severity::Fault, "faults");
  list(Severity::Warning, "warnings");
  if (auto s = stuck_reason()) o << "  stuck             " << *s << "\n";
  return o.str();
}

}  // namespace gcsim
