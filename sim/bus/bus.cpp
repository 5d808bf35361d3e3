/*
 * Dispatches reads and writes to the peripheral model whose window holds the address. An access
 * runs in a fixed order: sync, lookup, clock gate, model, error checks and last the observers,
 * which therefore see the finished result. A debugger's peek goes from the lookup through the
 * clock gate to the model and skips the rest.
 */
#include "sim/bus/bus.hpp"

#include <stdexcept>

#include "sim/core/text.hpp"

namespace gcsim {

void Bus::map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate) {
  for (const Mapping& m : maps_) {
    // Windows are half-open, so one that ends at 0x400 and one that starts there do not overlap.
    // The bus keeps only a pointer to p, which must outlive it.
    if (base < m.base + m.size && m.base < base + size)
      throw std::logic_error("bus: " + p.name() + " overlaps " + m.p->name());
  }
  maps_.push_back(Mapping{base, size, &p, std::move(gate)});
}

const Bus::Mapping* Bus::lookup(std::uint32_t address) const {
  // The unsigned difference tests both ends at once: with base 0x40000400, address 0x400003FC
  // wraps to 0xFFFFFFFC and fails against a size of 0x400.
  for (const Mapping& m : maps_)
    if (address - m.base < m.size) return &m;
  return nullptr;
}

const Peripheral* Bus::peripheral_at(std::uint32_t address) const {
  const Mapping* m = lookup(address);
  return m ? m->p : nullptr;
}

std::string Bus::describe(std::uint32_t address) const {
  const Mapping* m = lookup(address);
  if (m == nullptr) return hex(address);
  std::string reg = m->p->register_name(address - m->base);
  return m->p->name() + "." + (reg.empty() ? hex(address) : reg);
}

bool Bus::peek(std::uint32_t address, Picos now, std::uint32_t& value) const {
  const Mapping* m = lookup(address);
  if (m == nullptr) return false;
  value = (m->gate && !m->gate()) ? 0 : m->p->peek((address - m->base) & ~3u, now);
  return true;
}

bool Bus::read(std::uint32_t address, unsigned size, Picos now, std::uint32_t pc, std::uint32_t& value) {
  if (sync_) sync_(now);
  const Mapping* m = lookup(address);
  BusAccess a{now, pc, address, 0, size, false, nullptr, false};
  if (m == nullptr) {
    notify(a);
    return false;
  }
  a.target = m->p;
  if (m->gate && !m->gate()) {
    a.clock_off = true;
    value = 0;
  } else {
    value = m->p->read(address - m->base, size, now);
    // A reserved mask of 0 tells guest_error that the offset itself is what to report.
    if (guest_errors_ && !m->p->decodes((address - m->base) & ~3u)) guest_error(*m, a, 0);
    if (time_dependent_read_ && m->p->varies_with_time(address - m->base)) time_dependent_read_();
  }
  a.value = value;
  notify(a);
  return true;
}

bool Bus::write(std::uint32_t address, std::uint32_t value, unsigned size, Picos now, std::uint32_t pc) {
  if (sync_) sync_(now);
  const Mapping* m = lookup(address);
  BusAccess a{now, pc, address, value, size, true, nullptr, false};
  if (m == nullptr) {
    notify(a);
    return false;
  }
  a.target = m->p;
  if (m->gate && !m->gate())
    a.clock_off = true;
  else {
    const std::uint32_t offset = address - m->base;
    m->p->write(offset, value, size, now);
    if (guest_errors_) {
      const std::uint32_t word = offset & ~3u;
      const unsigned shift = (offset & 3u) * 8;
      // The bits of the word that the write covers: one byte at offset 2 gives shift 16 and lanes
      // 0x00FF0000. A full word is handled apart because shifting a 32-bit value by 32 is
      // undefined.
      const std::uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : (((1u << (size * 8)) - 1u) << shift);
      const std::uint32_t reserved = m->p->reserved_changed(word, value << shift, lanes);
      if (reserved != 0 || !m->p->decodes(word)) guest_error(*m, a, reserved);
    }
  }
  notify(a);
  return true;
}

void Bus::guest_error(const Mapping& m, const BusAccess& a, std::uint32_t reserved) {
  const std::uint32_t word = (a.address - m.base) & ~3u;
  // The set refuses a second entry for the same register and direction, so a polling loop cannot
  // flood the log. Callers must have checked that guest_errors_ is set.
  if (!reported_.emplace(m.p, word, a.write).second) return;
  const std::string at = " (PC " + hex(a.pc) + ")";
  if (reserved == 0) {
    guest_errors_->report(a.time, Severity::Warning, m.p->name(), "undecoded-offset",
                          std::string(a.write ? "write of " + hex(a.value) + " to " : "read of ") + m.p->name() + "+" +
                              hex(word, 3) + ", where no register is: " + (a.write ? "ignored" : "reads 0") + at);
    return;
  }
  guest_errors_->report(a.time, Severity::Warning, m.p->name(), "reserved-bits",
                        "write of " + hex(a.value) + " to " + describe(a.address) + " changes reserved bits " +
                            hex(reserved) + ", which keep their reset value" + at);
}

}  // namespace gcsim
