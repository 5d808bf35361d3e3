/*
 * Builds one simulated microcontroller by wiring the processor, bus, clock tree and peripheral
 * models together, then reports on and checkpoints the whole. Construction sets the event order,
 * maps the models and registers the callbacks through which clock and flash settings reach the
 * core. It also fills models_, in map order, and save() and restore() both walk that list, so a
 * part's position is its only identity in a checkpoint.
 */
#include "sim/stm32f407/chip.hpp"

#include <stdexcept>

#include "sim/core/text.hpp"

namespace gcsim {

namespace map = stm32f407;

namespace {
// TIM2_ETR and TIM2_CH1 (TI1) are alternate function 1 of PA15; TIM3_CH4 is alternate function 2 of PB1.
constexpr unsigned kEtrPin = 15, kEtrAf = 1, kOc4Pin = 1, kOc4Af = 2;
}  // namespace

// Members are built in the order the class declares them, not the order written here: bus and rcc
// must precede cpu, and cpu must precede the timers, which take its interrupt sink. Many callbacks
// below capture this, so the object has to stay at one address.
Stm32f407::Stm32f407(Scheduler& sched, Diagnostics& diag, const Stm32f407Config& cfg)
    : rcc(sched, diag, cfg.rcc),
      flash(diag, rcc.hclk),
      cpu(bus, sched, rcc.hclk, diag, map::cpu_memory_map(), cfg.cpu),
      tim2(std::string(map::kTim2.name), 32, map::kTim2.irq, sched, diag, rcc.tim_apb1, &cpu.irq_sink()),
      tim3(std::string(map::kTim3.name), 16, map::kTim3.irq, sched, diag, rcc.tim_apb1, &cpu.irq_sink()),
      sched_(sched) {
  int rank = 0;
  for (const char* source : {"RCC", "SysTick", "TIM2", "TIM3"}) sched.set_priority(source, rank++);

  map_models();

  // A model catches up its own state lazily, but another model's events that drive its inputs
  // (TIM3's gate into TIM2) must have fired before it is accessed.
  bus.set_sync([this](Picos now) { sched_.run_due(now); });
  bus.report_guest_errors(&diag);

  flash.add_listener(
      [this](const FlashConfig& c, Picos) { cpu.set_flash_config(c.latency, c.prefetch, c.icache, c.dcache); });
  flash.on_cache_reset([this](Picos) { cpu.reset_flash_caches(); });
  // A peripheral access waits for its bus, at the APB prescalers in force.
  for (ClockSignal* c : {&rcc.hclk, &rcc.pclk1, &rcc.pclk2})
    c->subscribe([this](MilliHz, MilliHz, Picos) {
      // Either ratio can change when any of the three clocks does, so both are recomputed each
      // time. With HCLK at 168 MHz, PCLK1 at 42 MHz and PCLK2 at 84 MHz, the core is given 4 and
      // 2.
      cpu.set_apb_prescalers(static_cast<unsigned>(rcc.hclk.frequency() / rcc.pclk1.frequency()),
                             static_cast<unsigned>(rcc.hclk.frequency() / rcc.pclk2.frequency()));
    });

  tim2.connect_itr(2, tim3.trgo());
  gpioa.connect_alternate_input(kEtrPin, kEtrAf,
                                [this](const EdgeSource* seen, Picos now) {
                                  tim2.connect_etr(seen, now);
                                  tim2.connect_ti(1, seen, now);
                                });
  gpiob.connect_alternate_output(kOc4Pin, kOc4Af, tim3.oc(4));

  cpu.set_pending_explainer([this](unsigned e) { return pending_cause(e); });
}

void Stm32f407::map_models() {
  Peripheral* const owned[] = {&tim2, &tim3, &pwr, &gpioa, &gpiob, &gpioc, &gpiod, &gpioe, &gpioh, &rcc, &flash};
  for (const map::Block* row : map::kBlocks) {
    Peripheral* model = nullptr;
    for (Peripheral* p : owned)
      if (p->name() == row->name) model = p;
    if (model == nullptr) continue;
    Bus::ClockGate gate;
    // The row's gate is copied, but the enable bit is looked up at each call, so a later clock
    // change takes effect without remapping. Rows on no clock bus, such as RCC, keep an empty
    // gate.
    if (row->gate.bus != ClockBus::None) gate = [this, g = row->gate] { return rcc.clock_enabled(g); };
    bus.map(row->base, row->size, *model, std::move(gate));
    models_.push_back(model);
  }
  // Rows and models are matched by name alone. All eleven must be found, or a misspelt name would
  // leave a model off the bus and out of checkpoints.
  if (models_.size() != std::size(owned)) throw std::logic_error("stm32f407: a model has no row in the map");
}

std::string Stm32f407::pending_cause(unsigned exception) const {
  if (exception < 16) return "";
  for (const map::Block* row : map::kBlocks) {
    // External interrupts start at exception 16, so exception 45 is IRQ 29, TIM3. Only a row's
    // first line is compared, not irq2.
    if (row->irq < 0 || exception - 16 != static_cast<unsigned>(row->irq)) continue;
    // The search goes on when a row has no model, since rows can share a line: TIM6 and DAC both
    // use 54.
    if (const Peripheral* p = bus.peripheral_at(row->base); p != nullptr && p->name() == row->name)
      return p->interrupt_cause();
  }
  return "";
}

std::optional<std::string> Stm32f407::stuck_reason() const {
  if (const auto& st = cpu.storm(); st && st->ongoing)
    return "thread mode starved: " + st->handler + " re-entered " + grouped(st->entries) + " times" +
           (st->cause.empty() ? std::string() : ": " + st->cause);
  if (const auto& h = cpu.halted_in()) return "the processor loops in " + *h;
  // An idle processor with no scheduled event cannot be woken from inside the simulation, which is
  // what justifies calling it stuck.
  if (cpu.idle() && sched_.next_time() == kNever) {
    if (auto a = cpu.idle_poll_address()) {
      std::string what = bus.describe(*a);
      for (const Bus::Mapping& m : bus.mappings())
        if (*a - m.base < m.size) what += m.p->poll_hint(*a - m.base);
      return "the processor waits on " + what + ", which nothing will change";
    }
  }
  return std::nullopt;
}

std::unique_ptr<snapshot::Saved> Stm32f407::save() const {
  auto s = std::make_unique<snapshot::SavedParts>();
  s->add(cpu.save());
  s->add(bus.save());
  for (const Peripheral* m : models_) s->add(m->save());
  return s;
}

void Stm32f407::restore(const snapshot::Saved& saved) {
  const auto& s = dynamic_cast<const snapshot::SavedParts&>(saved);
  // Slots 0 and 1 hold the processor and the bus, and the models follow. The count is checked
  // before anything is restored, so a mismatch leaves the chip unchanged.
  if (s.size() != models_.size() + 2) throw std::logic_error("stm32f407: a checkpoint of another chip");
  cpu.restore(s[0]);
  bus.restore(s[1]);
  for (std::size_t i = 0; i < models_.size(); ++i) models_[i]->restore(s[i + 2]);
}

}  // namespace gcsim
