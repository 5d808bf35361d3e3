#pragma once
// HD44780 dot-matrix LCD controller on a write-only 4-bit bus (R/W tied low), as the board wires
// it to port D: D4-D7 = PD0-PD3, E = PD6, RS = PD7.
//
// The controller latches RS and D7-D4 on the falling edge of E. Time 0 is power-on: the display
// and the processor come up on one supply, and until the power-on wait has passed (40 ms after VCC
// reaches 2.7 V, 15 ms after 4.5 V) the controller is busy in its internal reset and ignores the
// bus. The reset leaves it in the 8-bit interface mode, 1 line, 5x8 font, display, cursor and
// blink off, entry mode increment without shift, DDRAM filled with spaces. With only D4-D7 wired,
// D3-D0 float and the controller's pull-ups make them read 1, so in that mode every strobe is one
// byte whose low nibble is 0xF. A function set with DL = 0 switches to 4-bit transfers: from then
// on every byte is two strobes, the high nibble first. A warm start (the display powered before
// the processor's reset) has the internal reset over at time 0.
//
// Timing rules of the datasheet are checked and reported through Diagnostics (source "HD44780"):
//   busy          a byte that arrives while the previous instruction still executes; the
//                 controller IGNORES it (the firmware cannot read the busy flag). In 4-bit mode a
//                 byte is judged by its first nibble and both of its nibbles are dropped, so the
//                 nibble pairing stays intact.
//   init-wait     during initialisation by instruction the busy flag cannot be checked: the second
//                 function set must come more than 4.1 ms after the first and the third more than
//                 100 us after the second. Those waits are the execution times of the first two
//                 function sets here, so a transfer inside them is ignored too.
//   e-pulse       E high shorter than PWEH.
//   e-cycle       E rising edges closer than tcycE.
//   setup         RS changing less than tAS before E rises or while E is high; D7-D4 changing
//                 less than tDSW before E falls.
//   hold          D7-D4 changing less than tH, RS less than tAH, after E falls.
//   power-on-reset a strobe before the power-on wait is over: the internal reset ignores it.
//   ddram-address (a Warning) a set-DDRAM-address instruction for an address the current line
//                 mode does not have; data written there is lost.
// Bus timing defaults are the datasheet's write-cycle minimums for VCC = 2.7 to 4.5 V: the display
// runs from the board's 3.3 V supply, so its inputs need no level shifting from the port pins.
// Execution times are those at fosc = 270 kHz.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/bounded_log.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/enum_names.hpp"
#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

struct Hd44780Pins {
  unsigned d4 = 0, d5 = 1, d6 = 2, d7 = 3;  // port bit numbers
  unsigned e = 6;
  unsigned rs = 7;
};

struct Hd44780Timing {
  // Write-cycle bus timing, VCC = 2.7 to 4.5 V.
  Picos e_cycle = 1000'000;      // tcycE, 1000 ns
  Picos e_pulse = 450'000;       // PWEH, 450 ns
  Picos address_setup = 60'000;  // tAS, RS before E rises, 60 ns
  Picos address_hold = 20'000;   // tAH, RS after E falls, 20 ns
  Picos data_setup = 195'000;    // tDSW, data before E falls, 195 ns
  Picos data_hold = 10'000;      // tH, data after E falls, 10 ns
  // Execution times at fosc = 270 kHz.
  Picos exec = 37 * kPsPerUs;           // most instructions
  Picos exec_data = 43 * kPsPerUs;      // data write: 37 us + tADD 4 us
  Picos exec_clear = 1'520 * kPsPerUs;  // clear display, return home
  // Initialisation by instruction.
  Picos power_on = 40 * kPsPerMs;       // internal reset after VCC reaches 2.7 V (15 ms after 4.5 V)
  Picos init_first = 4'100 * kPsPerUs;  // after the first function set (8-bit)
  Picos init_second = 100 * kPsPerUs;   // after the second

  // The VCC = 4.5 to 5.5 V column of the datasheet.
  static Hd44780Timing supply_5v();

  // The execution times above are those of the controller's own oscillator at 270 kHz; across parts,
  // supply and temperature it runs from 190 to 350 kHz (datasheet, fosc with the specified Rf), and
  // every execution time scales with its period. The bus timing and the power-on and initialisation
  // waits are given in absolute time and stay.
  enum class Clock { Typical, Slowest, Fastest };
  static constexpr double kOscillatorKhz[] = {270.0, 190.0, 350.0};
  void set_clock(Clock c) {
    const double scale = kOscillatorKhz[0] / kOscillatorKhz[static_cast<int>(c)];
    for (Picos* p : {&exec, &exec_data, &exec_clear}) *p = static_cast<Picos>(static_cast<double>(*p) * scale + 0.5);
  }
};

inline constexpr EnumName<Hd44780Timing::Clock> kLcdClockNames[] = {
    {Hd44780Timing::Clock::Typical, "typical", "270 kHz"},
    {Hd44780Timing::Clock::Slowest, "slowest", "190 kHz: execution times x1.42"},
    {Hd44780Timing::Clock::Fastest, "fastest", "350 kHz"}};

// One transfer on the bus, as the controller received it.
struct LcdTransfer {
  Picos time = 0;          // falling edge of E that completed it
  bool rs = false;         // false: instruction, true: data
  bool eight_bit = false;  // a single strobe in 8-bit interface mode: value is the nibble on D7-D4
  std::uint8_t value = 0;  // eight_bit ? nibble (0..15) : the byte (high nibble sent first)
  bool accepted = true;    // false: ignored because the controller was busy or in its reset
  // The byte the controller decoded (in 8-bit mode the nibble with the pulled-up D3-D0 = 1).
  std::uint8_t byte() const { return eight_bit ? static_cast<std::uint8_t>(value << 4 | 0x0F) : value; }
  bool operator==(const LcdTransfer&) const = default;
};

class Hd44780 {
 public:
  static constexpr unsigned kColumns = 16;
  // Visible text changes: the two rows as raw character codes, 16 bytes each.
  using TextListener = std::function<void(Picos t, const std::string& row1, const std::string& row2)>;

  explicit Hd44780(Diagnostics& diag, Hd44780Pins pins = {}, Hd44780Timing timing = {});

  // The port's output listener: output levels and the mask of pins driven as outputs. An undriven
  // data or RS line reads high (the controller's pull-ups); an undriven E reads low.
  void on_port(std::uint16_t levels, std::uint16_t driven, Picos now);

  void subscribe(TextListener l) { listeners_.push_back(std::move(l)); }

  // A warm start: the display was powered before the processor's reset, so its internal reset is
  // over at time 0. Call before the first transfer.
  void start_warm() { reset_end_ = 0; }
  // End of the internal reset after power-on.
  Picos reset_end() const { return reset_end_; }

  // Visible text: 16 raw character codes per row from the current display shift. With the display
  // off both rows are spaces; in 1-line mode row 2 is spaces.
  const std::string& row1() const { return rows_[0]; }
  const std::string& row2() const { return rows_[1]; }

  // The first kTransferLimit transfers (an image that toggles E at full speed makes millions a
  // second); transfer_count() includes the rest.
  static constexpr std::size_t kTransferLimit = 100'000;
  const std::vector<LcdTransfer>& transfers() const { return transfers_.items(); }
  std::uint64_t transfer_count() const { return transfers_.total(); }

  // Controller state.
  std::uint8_t ddram(std::uint8_t address) const;  // 0x20 for an address the line mode lacks
  std::uint8_t cgram(std::uint8_t address) const { return cgram_[address & 0x3F]; }
  std::uint8_t address_counter() const { return cgram_mode_ ? acg_ : ac_; }
  bool addressing_cgram() const { return cgram_mode_; }
  bool eight_bit_interface() const { return eight_bit_; }
  bool two_lines() const { return two_lines_; }
  bool font_5x10() const { return font_5x10_; }
  bool display_on() const { return display_on_; }
  bool cursor_on() const { return cursor_on_; }
  bool blink_on() const { return blink_on_; }
  bool increment() const { return increment_; }
  bool shift_on_write() const { return shift_on_write_; }
  unsigned display_shift() const { return shift_; }  // columns the display has moved left
  Picos busy_until() const { return busy_until_; }

  // Checkpoints (sim/core/snapshot.hpp): the bus's last levels, the controller and its memories.
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);

 private:
  void strobe(std::uint8_t nibble, bool rs, Picos now);
  bool reject_if_busy(const std::string& what, Picos now);
  void accept(std::uint8_t byte, bool rs, LcdTransfer record);
  Picos execute(std::uint8_t byte, bool rs, Picos now);
  void write_data(std::uint8_t byte);
  std::uint8_t next_address(std::uint8_t a, bool up) const;
  int ddram_index(std::uint8_t a) const;
  unsigned shift_span() const { return two_lines_ ? 40 : 80; }
  void refresh(Picos now);
  template <class MakeMessage>
  void violation(Picos t, const char* code, MakeMessage&& message);

  Diagnostics& diag_;
  Hd44780Pins pins_;
  Hd44780Timing timing_;

  // Bus sampling.
  bool e_ = false, rs_ = true;
  std::uint8_t data_ = 0x0F;
  Picos data_changed_ = 0, rs_changed_ = 0;
  Picos e_rise_ = 0, e_fall_ = 0;
  bool seen_rise_ = false, seen_fall_ = false, rs_moved_while_high_ = false;

  // Interface.
  bool eight_bit_ = true;
  bool have_high_ = false, high_ignored_ = false;
  std::uint8_t high_ = 0;
  Picos reset_end_ = 0;  // the internal reset after power-on ignores the bus until then
  Picos busy_until_ = 0;
  std::string last_name_;  // what made the controller busy
  Picos last_start_ = 0;
  int init_stage_ = 0;  // 0: none yet, 1/2: after the first/second function set (8-bit), 3: done

  // Controller.
  std::array<std::uint8_t, 80> ddram_{};
  std::array<std::uint8_t, 64> cgram_{};
  std::uint8_t ac_ = 0, acg_ = 0;
  bool cgram_mode_ = false;
  bool two_lines_ = false, font_5x10_ = false;
  bool display_on_ = false, cursor_on_ = false, blink_on_ = false;
  bool increment_ = true, shift_on_write_ = false;
  unsigned shift_ = 0;

  std::array<std::string, 2> rows_;
  BoundedLog<LcdTransfer> transfers_{kTransferLimit};
  std::vector<TextListener> listeners_;

  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.e_, s.rs_, s.data_, s.data_changed_, s.rs_changed_, s.e_rise_, s.e_fall_, s.seen_rise_,
                    s.seen_fall_, s.rs_moved_while_high_, s.eight_bit_, s.have_high_, s.high_ignored_, s.high_,
                    s.reset_end_, s.busy_until_, s.last_name_, s.last_start_, s.init_stage_, s.ddram_, s.cgram_, s.ac_,
                    s.acg_, s.cgram_mode_, s.two_lines_, s.font_5x10_, s.display_on_, s.cursor_on_, s.blink_on_,
                    s.increment_, s.shift_on_write_, s.shift_, s.rows_, s.transfers_);
  }
};

// Name of an instruction or data byte for messages: "clear display (0x01)", "data 0x41 'A'".
std::string hd44780_describe(std::uint8_t byte, bool rs);

}  // namespace gcsim
