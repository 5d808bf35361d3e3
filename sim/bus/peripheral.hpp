#pragma once
// A memory-mapped peripheral and the register table that most models are written as.
//
// Each register is declared once, as a row of the manual's register table: offset, reset value,
// which bits software can write, which status bits are cleared by writing 0 (rc_w0) or 1 (rc_w1),
// and optional read and write handlers for the behaviour that a plain table cannot express.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  virtual std::string poll_hint(std::uint32_t offset) const {
    (void)offset;
    return {};
  }
};

struct RegisterDef {
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0xFFFFFFFFu;  // bits a plain write stores
  std::uint32_t clear_on_0 = 0;          // rc_w0: writing 0 clears, writing 1 leaves alone
  std::uint32_t clear_on_1 = 0;          // rc_w1: writing 1 clears, writing 0 leaves alone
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

  // Direct access for the model itself (no handlers run, no masks applied).
  std::uint32_t& raw(std::uint32_t offset);
  std::uint32_t raw(std::uint32_t offset) const;

 private:
  struct Slot {
    RegisterDef def;
    std::uint32_t value = 0;
  };
  Slot* find(std::uint32_t offset) const;
  std::string name_;
  std::deque<Slot> slots_;    // stable addresses: define() hands out references
  std::vector<Slot*> index_;  // by offset / 4
};

}  // namespace gcsim
