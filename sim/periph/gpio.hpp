#pragma once
// One GPIO port of the STM32F405/407 (RM0090 chapter 8): the configuration registers, the
// input and output data registers, the bit set/reset register and the configuration lock.
//
// The port publishes its pad levels to the board's devices once per register write (or per
// change of an alternate-function output it routes), with every pin that changed in that one
// callback: a device strobed by one ODR write that moves several pins at once sees them move
// together, as it would on the board.
//
// Inputs reach a peripheral through the port, as on the device: a peripheral input behind an
// alternate function (a timer's ETR) sees the pin's signal only while the pin is in alternate
// mode with that function selected, and nothing (a low level) otherwise. The port tells the
// peripheral what it sees at the instant that changes: a write of MODER, AFRL/AFRH or PUPDR, or a
// new schedule of the signal outside the pin (input_changed); the peripheral then counts what it
// saw up to that instant and reads the new input from there, as it does for any other change of
// its input. An undriven pin gives the level of its pull; a change of pull is a step of that
// level, not an edge that is counted.
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus/peripheral.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

class GpioPort : public RegisterBank {
 public:
  static constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C;
  static constexpr std::uint32_t IDR = 0x10, ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24;
  static constexpr std::uint32_t LCKR_LCKK = 1u << 16;
  // One bit per pin (OTYPER, IDR, ODR, LCKR's LCK[15:0], BSRR's set half); BSRR's reset half above it.
  static constexpr std::uint32_t kPins = 0xFFFFu;
  static constexpr unsigned BSRR_BR_Pos = 16;

  enum class Mode : unsigned { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  enum class Pull : unsigned { None = 0, Up = 1, Down = 2, Reserved = 3 };

  // levels: the pad level of every pin; driven: the pins the port drives (push-pull outputs, the
  // low level of open-drain outputs, alternate-function outputs with a connected source);
  // changed: driven pins whose level changed and pins that started or stopped being driven.
  using OutputListener =
      std::function<void(std::uint16_t levels, std::uint16_t driven, std::uint16_t changed, Picos now)>;

  // port: 'A' ... 'K'. Ports A and B have their debug pins configured at reset.
  explicit GpioPort(char port);
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;

  char port() const { return port_; }

  void add_output_listener(OutputListener l) { listeners_.push_back(std::move(l)); }
  // The signal outside the pin (nullptr: nothing connected, the pin reads its pull), from `now` on.
  void connect_input(unsigned pin, const EdgeSource* source, Picos now = 0);
  // The signal connected to the pin changes its schedule from `from` on (not before the time of
  // the last access): the peripherals that see it are told at that instant.
  void input_changed(unsigned pin, Picos from);
  // A peripheral input behind alternate function `af` of the pin: `deliver` gets what the
  // peripheral sees from `now` on (nullptr: nothing, the pin is in another mode or function),
  // at once and whenever it changes.
  using InputSink = std::function<void(const EdgeSource* seen, Picos now)>;
  void connect_alternate_input(unsigned pin, unsigned af, InputSink deliver);
  // A peripheral output behind alternate function `af` of the pin; the pad follows it while the
  // pin is in alternate mode with that function selected.
  void connect_alternate_output(unsigned pin, unsigned af, Wire& wire);

  Mode mode(unsigned pin) const { return static_cast<Mode>((raw(MODER) >> (2 * pin)) & 3u); }
  Pull pull(unsigned pin) const { return static_cast<Pull>((raw(PUPDR) >> (2 * pin)) & 3u); }
  unsigned alternate(unsigned pin) const;
  bool is_alternate(unsigned pin, unsigned af) const { return mode(pin) == Mode::Alternate && alternate(pin) == af; }
  bool locked() const { return locked_; }
  std::uint16_t lock_mask() const { return locked_ ? lock_bits_ : 0; }

  // Pad levels as IDR reads them at `now` (analog pins read 0).
  std::uint16_t pad_levels(Picos now) const;
  std::uint16_t driven() const;

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  // IDR follows the signals connected to the pins, which move with time alone.
  bool varies_with_time(std::uint32_t offset) const override;
  std::unique_ptr<snapshot::Saved> save() const override;
  void restore(const snapshot::Saved& s) override;
  // Port reset (power-on or RCC_AHB1RSTR): also releases the configuration lock.
  void reset();

 private:
  struct AltOut {
    unsigned pin, af;
    Wire* wire;
  };
  struct AltIn {
    unsigned pin, af;
    InputSink deliver;
    const EdgeSource* seen;
  };
  // An undriven pin's level: its pull, constant.
  class Level : public EdgeSource {
   public:
    explicit Level(bool high) : high_(high) {}
    bool level(Picos) const override { return high_; }
    std::uint64_t rising_edges(Picos, Picos) const override { return 0; }
    std::uint64_t sampled_rising_edges(Picos, Picos, const ClockDomain&) const override { return 0; }
    Picos time_of_rising_edge(Picos, std::uint64_t) const override { return kNever; }
    Picos next_change(Picos) const override { return kNever; }
    MilliHz max_frequency(Picos, Picos) const override { return 0; }
    Picos narrowest_phase(Picos, Picos) const override { return kNever; }
    std::uint64_t filtered_rises(Picos, Picos, const ClockDomain&, unsigned) const override { return 0; }

   private:
    bool high_;
  };
  const EdgeSource* seen_by(const AltIn& a) const;
  // Tells each alternate-function input whose view changed (or, for `pin`, every one that sees
  // the pin's signal) what it sees from `now` on.
  void route_inputs(Picos now, int pin = -1);
  // Returns whether the pin is driven and sets `level` when it is.
  bool drives(unsigned pin, bool& level) const;
  const Wire* alt_wire(unsigned pin) const;
  void protect_locked(std::uint32_t offset, std::uint32_t old_value, unsigned bits_per_pin, unsigned first_pin);
  void on_lckr_write(std::uint32_t written);
  void publish(Picos now);

  char port_;
  std::vector<OutputListener> listeners_;
  const EdgeSource* inputs_[16] = {};
  std::vector<AltOut> alt_;
  std::vector<AltIn> alt_in_;
  Level low_{false}, high_{true};
  std::uint16_t last_out_ = 0, last_driven_ = 0;
  // LCKR key sequence: 0 idle, 1 after "LCKK=1", 2 after "LCKK=0", 3 after "LCKK=1" (read locks).
  unsigned lock_step_ = 0;
  std::uint16_t lock_bits_ = 0;
  bool locked_ = false;

  // What changes while the board runs: what each alternate-function input sees follows MODER and
  // AFR, the rest of the wiring is set once.
  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.last_out_, s.last_driven_, s.lock_step_, s.lock_bits_, s.locked_);
  }
};

}  // namespace gcsim
