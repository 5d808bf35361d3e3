#pragma once
// A memory-mapped peripheral and the register table that most models are written as.
//
// Each register is declared once, as a row of the manual's register table: its name, offset and
// reset value, its fields (name, position, width, access), and optional read and write handlers
// for the behaviour that a plain table cannot express. From the fields come the masks the write
// applies (which bits a write stores, which status bits a write of 0 or 1 clears), the bits that
// are reserved, the debugger's view of the register ("CEN=1 ARPE=1 CKD=0") and the names of the
// flags a model reports. A register declared without fields stores whatever `writable` allows
// and has no reserved bits.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const std::string& name() const = 0;
  // offset: byte offset inside the peripheral's window; size: 1, 2 or 4. Sub-word accesses carry
  // the value in the low bits.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) = 0;
  // The word at a word-aligned offset as a debugger sees it: what a read would return, without
  // what a read does (no flag cleared, no model advanced, no event fired).
  virtual std::uint32_t peek(std::uint32_t offset, Picos now) { return read(offset, 4, now); }
  // Name of the register at offset, or empty (for traces and fault reports).
  virtual std::string register_name(std::uint32_t offset) const = 0;
  // Whether offset decodes to a register (an undecoded offset reads 0 and ignores writes).
  virtual bool decodes(std::uint32_t offset) const = 0;
  // The register's fields with their values, for a debugger: "CEN=1 UDIS=0 ..."; empty for a
  // register without declared fields or an offset with no register.
  virtual std::string field_text(std::uint32_t offset, std::uint32_t value) const {
    (void)offset, (void)value;
    return {};
  }
  // Of a write of `value` to the byte lanes `lanes` of the register at a word offset, the bits
  // the manual reserves that the write moves off their reset value (software must keep them);
  // 0 where the model does not say.
  virtual std::uint32_t reserved_changed(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) const {
    (void)offset, (void)value, (void)lanes;
    return 0;
  }
  // Whether the value read at offset moves with time alone, with no event marking the change (a
  // free-running counter, an input pin that follows a signal). The bus tells the processor of
  // every such read, so that a loop polling it is not taken for an idle loop.
  virtual bool varies_with_time(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  // Why the block's interrupt line is high, in the manual's names ("TIM3_SR.CC4IF stays set"),
  // for the report of an interrupt that is entered again and again; empty when it is not.
  virtual std::string interrupt_cause() const { return {}; }
  // What a loop polling the register at offset waits for, when the model knows it will not come
  // (" for HSERDY (no crystal is fitted)", appended to the register's name); empty otherwise.
  // Checkpoints (sim/core/snapshot.hpp): everything the model changes while the board runs, put
  // back into the same model later. A register bank keeps its registers; a model with more state
  // keeps that as well (RegisterBank::save_with).
  virtual std::unique_ptr<snapshot::Saved> save() const = 0;
  virtual void restore(const snapshot::Saved& s) = 0;

  virtual std::string poll_hint(std::uint32_t offset) const {
    (void)offset;
    return {};
  }
};

// How software reaches a field (the manual's rw, r, rc_w0, rc_w1, w/t and Res.).
enum class Access : std::uint8_t {
  ReadWrite,
  ReadOnly,  // set by the hardware; a write leaves it alone
  ClearOn0,  // rc_w0: writing 0 clears, writing 1 leaves alone
  ClearOn1,  // rc_w1: writing 1 clears, writing 0 leaves alone
  Trigger,   // write-only: a 1 starts something (on_write sees it), nothing is stored, reads 0
  Reserved,  // must be kept at 0; a write of 1 is reported
};

struct Field {
  std::string_view name;
  std::uint8_t pos = 0;
  std::uint8_t width = 1;
  Access access = Access::ReadWrite;

  constexpr std::uint32_t mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << pos; }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> pos; }
};

// A field of `width` bits for each of `count` items (the pins of a port): names[i] at
// first + i * width.
std::vector<Field> field_array(const std::string_view* names, unsigned count, unsigned width,
                               Access a = Access::ReadWrite, unsigned first = 0);

struct RegisterDef {
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t reset = 0;
  // Without fields: the bits a plain write stores, and the rc_w0 / rc_w1 status bits.
  std::uint32_t writable = 0xFFFFFFFFu;
  std::uint32_t clear_on_0 = 0;
  std::uint32_t clear_on_1 = 0;
  // The register's fields, as the manual lists them. When given, they decide the three masks
  // above, and every bit no field covers is reserved (except in a register of rc_w0 flags, which
  // software clears by writing the complement of a flag, 1s in the reserved bits included).
  std::vector<Field> fields = {};
  // For the debugger's view of a register with a field per pin: only the fields not at 0.
  bool terse = false;
  // Computes the value to return; gets the stored value. Without it the stored value is returned.
  std::function<std::uint32_t(std::uint32_t stored, Picos now)> on_read = {};
  // Called after the stored value has changed by a write: old and new stored values, and the raw
  // value written (for write-only trigger bits such as EGR.UG, which are not stored).
  std::function<void(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written, Picos now)> on_write = {};
  // The value read moves with time alone (see Peripheral::varies_with_time).
  bool varies_with_time = false;
  // For a debugger's read when on_read has side effects (a flag cleared by reading): the same
  // value, without them. Without it, peek uses on_read, which must then be free of side effects.
  std::function<std::uint32_t(std::uint32_t stored, Picos now)> on_peek = {};
};

// Word registers at word-aligned offsets. A byte or half-word write changes only its own byte lanes.
class RegisterBank : public Peripheral {
 public:
  explicit RegisterBank(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

  // The reference stays valid for the bank's lifetime.
  RegisterDef& define(RegisterDef def);
  void reset();

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  std::uint32_t peek(std::uint32_t offset, Picos now) override;
  std::string register_name(std::uint32_t offset) const override;
  bool decodes(std::uint32_t offset) const override;
  bool varies_with_time(std::uint32_t offset) const override;
  std::string field_text(std::uint32_t offset, std::uint32_t value) const override;
  std::uint32_t reserved_changed(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) const override;

  // The fields of the register at offset (throws std::logic_error when there is none).
  const std::vector<Field>& fields(std::uint32_t offset) const;
  // Every register's declaration, by offset (for a description of the block a debugger loads).
  std::vector<const RegisterDef*> registers() const;

  // Direct access for the model itself (no handlers run, no masks applied).
  std::uint32_t& raw(std::uint32_t offset);
  std::uint32_t raw(std::uint32_t offset) const;

  // The registers' values; a model with state of its own overrides both and keeps it with them.
  std::unique_ptr<snapshot::Saved> save() const override { return save_with(nullptr); }
  void restore(const snapshot::Saved& s) override { restore_registers(s); }

 protected:
  // The registers and the model's own part (may be null), saved together.
  std::unique_ptr<snapshot::Saved> save_with(std::unique_ptr<snapshot::Saved> own) const;
  // Puts the registers back and returns the model's own part (null when it saved none).
  const snapshot::Saved* restore_registers(const snapshot::Saved& s);

 private:
  struct Slot {
    RegisterDef def;
    std::uint32_t value = 0;
    std::uint32_t reserved = 0;
  };
  Slot* find(std::uint32_t offset) const;
  std::string name_;
  std::deque<Slot> slots_;    // stable addresses: define() hands out references
  std::vector<Slot*> index_;  // by offset / 4
};

}  // namespace gcsim
