/*
 * Holds a peripheral's registers as a table of definitions and stored values, and applies the
 * access rules to reads and writes. define() turns field descriptions into bit masks once, and
 * write() later uses these masks to work out the new value. Hooks in a definition let the model
 * compute what a read returns and react to a write. Offsets reach the table through find(), which
 * works on whole words.
 */
#include "sim/bus/peripheral.hpp"

#include <stdexcept>

namespace gcsim {

std::vector<Field> field_array(const std::string_view* names, unsigned count, unsigned width, Access a,
                               unsigned first) {
  // Fields lie side by side from bit first upwards: count 4, width 2 and first 8 give positions 8,
  // 10, 12 and 14.
  std::vector<Field> f;
  for (unsigned i = 0; i < count; ++i)
    f.push_back(Field{names[i], static_cast<std::uint8_t>(first + i * width), static_cast<std::uint8_t>(width), a});
  return f;
}

RegisterDef& RegisterBank::define(RegisterDef def) {
  if (def.offset % 4 != 0 || find(def.offset) != nullptr)
    throw std::logic_error(name_ + ": bad or duplicate register offset for " + def.name);
  std::uint32_t reserved = 0;
  // With fields given, the masks come from them and replace those in def; without fields, def's
  // own masks stand and no bit counts as reserved.
  if (!def.fields.empty()) {
    std::uint32_t covered = 0, rw = 0, c0 = 0, c1 = 0;
    for (const Field& f : def.fields) {
      if (f.width == 0 || f.pos + f.width > 32 || (covered & f.mask()))
        throw std::logic_error(name_ + "_" + def.name + ": field " + std::string(f.name) + " overlaps or overflows");
      covered |= f.mask();
      switch (f.access) {
        case Access::ReadWrite: rw |= f.mask(); break;
        case Access::ClearOn0: c0 |= f.mask(); break;
        case Access::ClearOn1: c1 |= f.mask(); break;
        case Access::Reserved: reserved |= f.mask(); break;
        // These bits get no mask, so a write does not store them; on_write still sees them in its
        // written value.
        case Access::ReadOnly:
        case Access::Trigger: break;
      }
    }
    reserved |= ~covered;
    // A register of rc_w0 flags is cleared by writing the complement of the flag (TIMx_SR =
    // ~CC4IF): the manual's own idiom sets its reserved bits, which the device ignores.
    if (c0 != 0) reserved = 0;
    def.writable = rw;
    def.clear_on_0 = c0;
    def.clear_on_1 = c1;
  }
  slots_.push_back(Slot{std::move(def), 0, reserved});
  Slot& s = slots_.back();
  s.value = s.def.reset;
  std::size_t i = s.def.offset >> 2;
  // Indexed by word, so offset 0x24 is entry 9 and gaps stay null. The entries point into slots_,
  // which must therefore not move its elements as it grows.
  if (index_.size() <= i) index_.resize(i + 1, nullptr);
  index_[i] = &s;
  return s.def;
}

std::vector<const RegisterDef*> RegisterBank::registers() const {
  // Walking the index gives the registers in order of offset, whatever order they were defined in.
  std::vector<const RegisterDef*> out;
  for (const Slot* s : index_)
    if (s != nullptr) out.push_back(&s->def);
  return out;
}

void RegisterBank::reset() {
  // Only stored values go back; no hook runs, so a model must reset its other state itself.
  for (Slot& s : slots_) s.value = s.def.reset;
}

namespace {
// Values are kept in the order of definition and carry no offsets, so they fit only the same
// table. own is the model's additional state and may be null.
struct SavedBank final : snapshot::Saved {
  std::vector<std::uint32_t> values;
  std::unique_ptr<snapshot::Saved> own;
  std::size_t bytes() const override {
    return sizeof *this + values.capacity() * sizeof(std::uint32_t) + (own ? own->bytes() : 0);
  }
};
}  // namespace

std::unique_ptr<snapshot::Saved> RegisterBank::save_with(std::unique_ptr<snapshot::Saved> own) const {
  auto s = std::make_unique<SavedBank>();
  s->values.reserve(slots_.size());
  for (const Slot& slot : slots_) s->values.push_back(slot.value);
  s->own = std::move(own);
  return s;
}

const snapshot::Saved* RegisterBank::restore_registers(const snapshot::Saved& saved) {
  // A checkpoint of another type throws std::bad_cast here. The pointer returned below still
  // belongs to saved and is valid only as long as it is.
  const auto& s = dynamic_cast<const SavedBank&>(saved);
  if (s.values.size() != slots_.size()) throw std::logic_error(name_ + ": a checkpoint of another register table");
  std::size_t i = 0;
  for (Slot& slot : slots_) slot.value = s.values[i++];
  return s.own.get();
}

RegisterBank::Slot* RegisterBank::find(std::uint32_t offset) const {
  // Dropping the low two bits lets a byte or halfword access inside a register find it.
  std::size_t i = offset >> 2;
  return i < index_.size() ? index_[i] : nullptr;
}

std::uint32_t RegisterBank::read(std::uint32_t offset, unsigned size, Picos now) {
  Slot* s = find(offset);
  if (s == nullptr) return 0;
  // The hook works on the whole word and the accessed part is cut out afterwards: 0x12345678 read
  // as one byte at offset 2 gives 0x34.
  std::uint32_t v = s->def.on_read ? s->def.on_read(s->value, now) : s->value;
  unsigned shift = (offset & 3u) * 8;
  std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1u);
  return (v >> shift) & mask;
}

std::uint32_t RegisterBank::peek(std::uint32_t offset, Picos now) {
  Slot* s = find(offset);
  if (s == nullptr) return 0;
  // Without on_peek the read hook runs, so a register whose on_read has side effects needs an
  // on_peek.
  if (s->def.on_peek) return s->def.on_peek(s->value, now);
  return s->def.on_read ? s->def.on_read(s->value, now) : s->value;
}

void RegisterBank::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  Slot* s = find(offset);
  if (s == nullptr) return;
  unsigned shift = (offset & 3u) * 8;
  std::uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : (((1u << (size * 8)) - 1u) << shift);
  std::uint32_t w = (value << shift) & lanes;
  const RegisterDef& d = s->def;
  std::uint32_t old = s->value;
  // The clear masks take precedence over writable, so writing can clear such a flag but not set
  // it. With clear_on_0 covering 0x11 and old 0x11, writing 0xFFFFFFEF clears bit 4 and leaves
  // 0x01.
  std::uint32_t plain = d.writable & ~d.clear_on_0 & ~d.clear_on_1 & lanes;
  std::uint32_t nv = (old & ~plain) | (w & plain);
  nv &= ~(d.clear_on_0 & lanes & ~w);
  nv &= ~(d.clear_on_1 & lanes & w);
  s->value = nv;
  // The new value is stored before the hook runs, so code it calls finds the register up to date.
  if (d.on_write) d.on_write(old, nv, w, now);
}

std::string RegisterBank::register_name(std::uint32_t offset) const {
  const Slot* s = find(offset);
  return s ? s->def.name : std::string();
}

bool RegisterBank::decodes(std::uint32_t offset) const { return find(offset) != nullptr; }

std::uint32_t RegisterBank::reserved_changed(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) const {
  const Slot* s = find(offset);
  // The comparison is with the reset value, not the current contents; value must already be
  // shifted into its lanes.
  return s ? (value ^ s->def.reset) & lanes & s->reserved : 0;
}

std::string RegisterBank::field_text(std::uint32_t offset, std::uint32_t value) const {
  const Slot* s = find(offset);
  if (s == nullptr) return {};
  std::string out;
  for (const Field& f : s->def.fields) {
    // Terse registers list only fields that are not zero, and show "all 0" when none is left.
    if (f.access == Access::Reserved || (s->def.terse && f.get(value) == 0)) continue;
    if (!out.empty()) out += ' ';
    out.append(f.name).append("=").append(std::to_string(f.get(value)));
  }
  return out.empty() && s->def.terse ? "all 0" : out;
}

const std::vector<Field>& RegisterBank::fields(std::uint32_t offset) const {
  const Slot* s = find(offset);
  if (s == nullptr) throw std::logic_error(name_ + ": no register at offset");
  return s->def.fields;
}

bool RegisterBank::varies_with_time(std::uint32_t offset) const {
  const Slot* s = find(offset);
  return s != nullptr && s->def.varies_with_time;
}

// Gives the model direct access to the stored value, past masks and hooks, for example to raise a
// flag that a write can only clear.
std::uint32_t& RegisterBank::raw(std::uint32_t offset) {
  Slot* s = find(offset);
  if (s == nullptr) throw std::logic_error(name_ + ": no register at offset");
  return s->value;
}

std::uint32_t RegisterBank::raw(std::uint32_t offset) const {
  const Slot* s = find(offset);
  if (s == nullptr) throw std::logic_error(name_ + ": no register at offset");
  return s->value;
}

}  // namespace gcsim
