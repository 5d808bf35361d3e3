/*
 * Models one GPIO port as a bank of registers whose write handlers recompute what the pins do. A
 * configuration write first undoes changes to locked pins, then publishes the driven pads to the
 * output listeners and tells alternate-function inputs if what they see has changed. Pad levels
 * are not stored: they are worked out on demand from the registers, the connected wires and the
 * outside signals. The last published outputs and each input's last view are kept, so that only
 * differences are passed on. Locking takes three writes to LCKR followed by a read of it.
 */
#include "sim/periph/gpio.hpp"

#include <stdexcept>
#include <string>

namespace gcsim {

namespace {

struct PortResets {
  std::uint32_t moder = 0, ospeedr = 0, pupdr = 0;
};

// Out of reset the debug port owns its pins: PA13 SWDIO (pull-up, very high speed), PA14 SWCLK
// (pull-down), PA15 JTDI (pull-up), PB3 JTDO/SWO (very high speed), PB4 NJTRST (pull-up), all in
// alternate function 0 (RM0090 8.4.1-8.4.4).
PortResets resets_for(char port) {
  switch (port) {
    // Two bits per pin, so pin 13 sits at bits 27:26. MODER 0xA8000000 holds 10 (alternate) for
    // pins 15, 14 and 13; PUPDR 0x64000000 holds 01, 10, 01, which is up, down, up for the same
    // pins.
    case 'A': return {0xA8000000u, 0x0C000000u, 0x64000000u};
    case 'B': return {0x00000280u, 0x000000C0u, 0x00000100u};
    default: return {};
  }
}

// The debugger shows a port's registers pin by pin: "P12=1 P13=1".
constexpr std::string_view kPinNames[16] = {"P0", "P1", "P2",  "P3",  "P4",  "P5",  "P6",  "P7",
                                            "P8", "P9", "P10", "P11", "P12", "P13", "P14", "P15"};
std::vector<Field> per_pin(unsigned width, Access a = Access::ReadWrite, unsigned first_pin = 0) {
  // One-bit fields would give 32 entries, so the count is capped at the 16 pins. Four-bit fields
  // give 8, which is why AFRH passes first_pin = 8 to be labelled P8 to P15.
  return field_array(kPinNames + first_pin, 32 / width < 16 ? 32 / width : 16, width, a);
}

// Spreads a 16-bit pin mask to a mask of fields `bits` wide, starting at pin `first`.
std::uint32_t field_mask(std::uint16_t pins, unsigned bits, unsigned first) {
  // For example pins = 0x0300, bits = 4, first = 8 gives 0xFF: pins 8 and 9 own the two lowest
  // fields of AFRH. With one-bit fields the loop runs past pin 15, where the shifted mask yields
  // only zeros.
  std::uint32_t m = 0;
  unsigned per_reg = 32 / bits;
  for (unsigned i = 0; i < per_reg; ++i)
    if ((pins >> (first + i)) & 1u) m |= ((1u << bits) - 1u) << (i * bits);
  return m;
}

}  // namespace

GpioPort::GpioPort(char port) : RegisterBank(std::string("GPIO") + port), port_(port) {
  if (port < 'A' || port > 'K') throw std::invalid_argument(std::string("GPIO port ") + port + " does not exist");
  PortResets r = resets_for(port);
  // Builds the write handler shared by the configuration registers. The lock must be applied
  // first, because publish and route_inputs read the registers back and would otherwise act on a
  // value that a locked pin refuses.
  auto config = [this](std::uint32_t offset, unsigned bits, unsigned first) {
    return [this, offset, bits, first](std::uint32_t old_value, std::uint32_t, std::uint32_t, Picos now) {
      protect_locked(offset, old_value, bits, first);
      publish(now);
      route_inputs(now);
    };
  };
  using A = Access;
  define({.name = "MODER",
          .offset = MODER,
          .reset = r.moder,
          .fields = per_pin(2),
          .terse = true,
          .on_write = config(MODER, 2, 0)});
  define({.name = "OTYPER", .offset = OTYPER, .fields = per_pin(1), .terse = true, .on_write = config(OTYPER, 1, 0)});
  define({.name = "OSPEEDR",
          .offset = OSPEEDR,
          .reset = r.ospeedr,
          .fields = per_pin(2),
          .terse = true,
          .on_write = config(OSPEEDR, 2, 0)});
  define({.name = "PUPDR",
          .offset = PUPDR,
          .reset = r.pupdr,
          .fields = per_pin(2),
          .terse = true,
          .on_write = config(PUPDR, 2, 0)});
  define({.name = "IDR",
          .offset = IDR,
          .fields = per_pin(1, A::ReadOnly),
          .terse = true,
          .on_read = [this](std::uint32_t, Picos now) { return static_cast<std::uint32_t>(pad_levels(now)); }});
  // ODR and BSRR writes only publish: what an alternate-function input sees depends on mode,
  // function, pull and outside signal, not on the output data.
  define({.name = "ODR",
          .offset = ODR,
          .fields = per_pin(1),
          .terse = true,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) { publish(now); }});
  // BSRR is write-only: bits 15:0 set, bits 31:16 reset, and a pin named in both is set.
  static constexpr std::string_view kSet[16] = {"BS0", "BS1", "BS2",  "BS3",  "BS4",  "BS5",  "BS6",  "BS7",
                                                "BS8", "BS9", "BS10", "BS11", "BS12", "BS13", "BS14", "BS15"};
  static constexpr std::string_view kReset[16] = {"BR0", "BR1", "BR2",  "BR3",  "BR4",  "BR5",  "BR6",  "BR7",
                                                  "BR8", "BR9", "BR10", "BR11", "BR12", "BR13", "BR14", "BR15"};
  std::vector<Field> bsrr = field_array(kSet, 16, 1, A::Trigger);
  for (const Field& f : field_array(kReset, 16, 1, A::Trigger, BSRR_BR_Pos)) bsrr.push_back(f);
  define({.name = "BSRR",
          .offset = BSRR,
          .fields = std::move(bsrr),
          .terse = true,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written, Picos now) {
            std::uint32_t& odr = raw(ODR);
            // Clearing before setting gives set priority: writing 0x00010001 clears bit 0 and then
            // sets it again. The final mask drops the reset half, which the OR also brought in.
            odr = ((odr & ~(written >> BSRR_BR_Pos)) | written) & kPins;
            publish(now);
          }});
  // LCKR takes its bits only through the key sequence (on_lckr_write), never as a plain store.
  std::vector<Field> lckr = per_pin(1, A::ReadOnly);
  lckr.push_back({"LCKK", 16, 1, A::ReadOnly});
  define({.name = "LCKR",
          .offset = LCKR,
          .fields = std::move(lckr),
          .terse = true,
          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written, Picos) { on_lckr_write(written); }});
  define({.name = "AFRL", .offset = AFRL, .fields = per_pin(4), .terse = true, .on_write = config(AFRL, 4, 0)});
  define({.name = "AFRH",
          .offset = AFRH,
          .fields = per_pin(4, A::ReadWrite, 8),
          .terse = true,
          .on_write = config(AFRH, 4, 8)});
}

unsigned GpioPort::alternate(unsigned pin) const {
  std::uint32_t afr = pin < 8 ? raw(AFRL) : raw(AFRH);
  return (afr >> (4 * (pin & 7u))) & 0xFu;
}

// The port keeps only the pointer, so the source must outlive the connection. Reconnecting the
// same source delivers nothing; input_changed is the call for a new schedule on an unchanged
// source.
void GpioPort::connect_input(unsigned pin, const EdgeSource* source, Picos now) {
  if (pin > 15) throw std::out_of_range(name() + ": pin " + std::to_string(pin) + " does not exist");
  inputs_[pin] = source;
  route_inputs(now);
}

void GpioPort::input_changed(unsigned pin, Picos from) { route_inputs(from, static_cast<int>(pin)); }

void GpioPort::connect_alternate_input(unsigned pin, unsigned af, InputSink deliver) {
  if (pin > 15 || af > 15)
    throw std::out_of_range(name() + ": no pin " + std::to_string(pin) + " AF" + std::to_string(af));
  alt_in_.push_back(AltIn{pin, af, std::move(deliver), nullptr});
  AltIn& a = alt_in_.back();
  // The view is recorded before it is delivered, so a later route_inputs has the right value to
  // compare with. The first delivery carries time 0.
  a.seen = seen_by(a);
  a.deliver(a.seen, 0);
}

const EdgeSource* GpioPort::seen_by(const AltIn& a) const {
  if (!is_alternate(a.pin, a.af)) return nullptr;
  if (inputs_[a.pin] != nullptr) return inputs_[a.pin];
  // Only a pull-up reads high; no pull, pull-down and the reserved encoding all give the low
  // level.
  return pull(a.pin) == Pull::Up ? &high_ : &low_;
}

void GpioPort::route_inputs(Picos now, int pin) {
  for (AltIn& a : alt_in_) {
    const EdgeSource* s = seen_by(a);
    // An unchanged pointer is normally skipped. The exception is the pin named by input_changed:
    // its source is the same object but its schedule has moved, so inputs that see it must be told
    // again. The default pin of -1 matches no pin.
    if (s == a.seen && !(static_cast<int>(a.pin) == pin && s == inputs_[a.pin] && s != nullptr)) continue;
    a.seen = s;
    a.deliver(s, now);
  }
}

void GpioPort::connect_alternate_output(unsigned pin, unsigned af, Wire& wire) {
  if (pin > 15 || af > 15)
    throw std::out_of_range(name() + ": no pin " + std::to_string(pin) + " AF" + std::to_string(af));
  alt_.push_back(AltOut{pin, af, &wire});
  // The subscription stays for good, so the selection is tested at every change of the wire; while
  // another mode or function is selected, its changes publish nothing.
  wire.subscribe([this, pin, af](bool, Picos t) {
    if (is_alternate(pin, af)) publish(t);
  });
}

const Wire* GpioPort::alt_wire(unsigned pin) const {
  unsigned af = alternate(pin);
  // If two wires are connected to the same pin and function, the first one connected wins.
  for (const AltOut& a : alt_)
    if (a.pin == pin && a.af == af) return a.wire;
  return nullptr;
}

bool GpioPort::drives(unsigned pin, bool& level) const {
  bool open_drain = (raw(OTYPER) >> pin) & 1u;
  bool out;
  switch (mode(pin)) {
    case Mode::Output: out = (raw(ODR) >> pin) & 1u; break;
    case Mode::Alternate: {
      const Wire* w = alt_wire(pin);
      // An alternate function with no connected wire leaves the pad undriven, so the outside
      // signal or the pull decides its level.
      if (w == nullptr) return false;
      out = w->level();
      break;
    }
    default: return false;
  }
  // An open-drain driver only pulls low; its high level is left to the pull-up or the outside.
  if (open_drain && out) return false;
  level = out;
  return true;
}

std::uint16_t GpioPort::driven() const {
  std::uint16_t d = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    bool level;
    if (drives(pin, level)) d |= static_cast<std::uint16_t>(1u << pin);
  }
  return d;
}

std::uint16_t GpioPort::pad_levels(Picos now) const {
  std::uint16_t v = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (mode(pin) == Mode::Analog) continue;  // the Schmitt trigger is off: IDR reads 0
    bool level = false;
    // A level driven by the port takes precedence over the outside signal, and the pull counts
    // only when neither is present.
    if (!drives(pin, level)) level = inputs_[pin] ? inputs_[pin]->level(now) : pull(pin) == Pull::Up;
    if (level) v |= static_cast<std::uint16_t>(1u << pin);
  }
  return v;
}

void GpioPort::publish(Picos now) {
  std::uint16_t d = driven();
  std::uint16_t levels = pad_levels(now);
  std::uint16_t out = levels & d;
  // The first term catches level changes on pins driven both before and now, the second pins that
  // started or stopped being driven. A pin that begins driving low is thus reported although its
  // output bit stays 0.
  std::uint16_t changed = static_cast<std::uint16_t>(((out ^ last_out_) & d & last_driven_) | (d ^ last_driven_));
  if (changed == 0) return;
  // The new state is stored before the listeners run, so a publish triggered from inside a
  // callback compares against it.
  last_out_ = out;
  last_driven_ = d;
  for (auto& l : listeners_) l(levels, d, changed, now);
}

void GpioPort::protect_locked(std::uint32_t offset, std::uint32_t old_value, unsigned bits_per_pin,
                              unsigned first_pin) {
  if (!locked_) return;
  std::uint32_t frozen = field_mask(lock_bits_, bits_per_pin, first_pin);
  std::uint32_t& v = raw(offset);
  // With pin 5 locked, MODER's frozen mask is 0xC00: bits 11:10 return to the old value while the
  // other pins keep what was just written.
  v = (v & ~frozen) | (old_value & frozen);
}

// The lock key sequence (RM0090 8.4.8): write LCKK=1, LCKK=0, LCKK=1, each with the same
// LCK[15:0], then read LCKR. A write that breaks the sequence aborts it. Once locked, the
// configuration of the locked pins and LCKR itself stay frozen until the next reset.
void GpioPort::on_lckr_write(std::uint32_t written) {
  if (locked_) return;
  bool key = written & LCKR_LCKK;
  std::uint16_t bits = static_cast<std::uint16_t>(written & kPins);
  // LCKK is dropped here, so it reads 0 until the lock takes effect.
  raw(LCKR) = bits;
  bool same = bits == lock_bits_;
  // To lock pin 5, write 0x10020 (step 1), 0x00020 (step 2) and 0x10020 (step 3). Any further
  // write at step 3 falls to the default case and loses the pending lock.
  switch (lock_step_) {
    case 1: lock_step_ = (!key && same) ? 2 : 0; break;
    case 2: lock_step_ = (key && same) ? 3 : 0; break;
    default: lock_step_ = 0; break;
  }
  // A write that breaks the sequence but has LCKK set counts as the first write of a new one, with
  // its own pin mask.
  if (lock_step_ == 0 && key) {
    lock_step_ = 1;
    lock_bits_ = bits;
  }
}

void GpioPort::reset() {
  RegisterBank::reset();
  lock_step_ = 0;
  lock_bits_ = 0;
  locked_ = false;
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size, Picos now) {
  // The lock is taken before the base class reads the register, so this same read already returns
  // LCKK = 1. Masking the offset lets a byte or halfword read within LCKR complete the sequence
  // too.
  if ((offset & ~3u) == LCKR && lock_step_ == 3 && !locked_) {
    locked_ = true;
    raw(LCKR) = lock_bits_ | LCKR_LCKK;
  }
  return RegisterBank::read(offset, size, now);
}

bool GpioPort::varies_with_time(std::uint32_t offset) const {
  if (offset != IDR) return false;
  for (const EdgeSource* in : inputs_)
    if (in != nullptr) return true;
  return false;
}

namespace {
// Holds the port's own state and each alternate input's view. The views are borrowed pointers,
// some to this port's own pull levels, so they mean something only to the port that saved them.
struct SavedPort final : snapshot::Saved {
  std::unique_ptr<snapshot::Saved> own;
  std::vector<const EdgeSource*> seen;
  std::size_t bytes() const override { return sizeof *this + own->bytes() + seen.capacity() * sizeof(void*); }
};
}  // namespace

std::unique_ptr<snapshot::Saved> GpioPort::save() const {
  auto s = std::make_unique<SavedPort>();
  s->own = snapshot::capture(state(*this));
  for (const AltIn& a : alt_in_) s->seen.push_back(a.seen);
  return save_with(std::move(s));
}

void GpioPort::restore(const snapshot::Saved& saved) {
  const auto& s = dynamic_cast<const SavedPort&>(*restore_registers(saved));
  snapshot::put(state(*this), *s.own);
  if (s.seen.size() != alt_in_.size())
    throw std::logic_error("GPIO" + std::string(1, port_) + ": a checkpoint of another wiring");
  // Views are matched by position, so connections must have been made in the same order. They are
  // put back without calling deliver.
  for (std::size_t i = 0; i < alt_in_.size(); ++i) alt_in_[i].seen = s.seen[i];
}

}  // namespace gcsim
