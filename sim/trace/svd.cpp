/*
 * Picks the register banks out of the bus's mappings and streams each as an XML peripheral with
 * its interrupt lines, registers and fields. write_svd drives this; the helpers before it check
 * names, reduce the model's access kinds to SVD's words and look a bank up in the chip's map.
 * Names are checked while text is already going out, so an exception leaves an unfinished document
 * in the stream. The returned counts cover what was written, not what the tables declare.
 */
#include "sim/trace/svd.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sim/bus/peripheral.hpp"
#include "sim/stm32f407/map.hpp"

namespace gcsim {

namespace {

// `digits` is a minimum width, padded with zeros, never a cut: 0x400 gives "0x00000400" with the
// default 8 and "0x400" with 1.
std::string hex(std::uint32_t v, int digits = 8) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

// SVD names are C identifiers (a header generator makes struct members of them), so a name that
// is not one is a mistake in a register table, not text to escape.
std::string_view identifier(std::string_view s) {
  // The empty test must come first, since it guards s[0]. The casts matter because the ctype
  // functions are undefined for negative char values.
  bool ok = !s.empty() && !std::isdigit(static_cast<unsigned char>(s[0]));
  for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw std::logic_error("svd: '" + std::string(s) + "' is not a register, field or block name");
  return s;
}

// The two clearing kinds fall to read-write here; write_svd adds the element that tells them
// apart. Reserved would land there too, but write_svd drops those fields first.
const char* svd_access(Access a) {
  switch (a) {
    case Access::ReadOnly: return "read-only";
    case Access::Trigger: return "write-only";
    default: return "read-write";
  }
}

// A register is read-only or write-only only when every field it declares is.
const char* register_access(const RegisterDef& r) {
  // Without fields the masks decide: a register whose bits can only be cleared by a write still
  // counts as read-write.
  if (r.fields.empty()) return r.writable == 0 && r.clear_on_0 == 0 && r.clear_on_1 == 0 ? "read-only" : "read-write";
  // One read-only field beside a trigger field turns both flags false, which gives read-write; so
  // does a single clearing flag. With nothing but reserved fields both stay true, and read-only
  // wins because it is tested first.
  bool all_r = true, all_w = true;
  for (const Field& f : r.fields) {
    if (f.access == Access::Reserved) continue;
    all_r = all_r && f.access == Access::ReadOnly;
    all_w = all_w && f.access == Access::Trigger;
  }
  return all_r ? "read-only" : all_w ? "write-only" : "read-write";
}

// The map's row of a bank mapped at `base` under its name, if the chip has one.
const stm32f407::Block* row_of(const std::string& name, std::uint32_t base) {
  // Base and name must both match. A null result only means that the peripheral is written without
  // interrupt elements.
  for (const stm32f407::Block* row : stm32f407::kBlocks)
    if (row->base == base && row->name == name) return row;
  return nullptr;
}

}  // namespace

SvdCounts write_svd(std::ostream& out, const Bus& bus, const std::string& device) {
  std::vector<const Bus::Mapping*> banks;
  // This filter is what makes the unchecked static_cast below valid. The list holds addresses of
  // the bus's own mapping entries, so they must stay in place until the last bank is written.
  for (const Bus::Mapping& m : bus.mappings())
    if (dynamic_cast<const RegisterBank*>(m.p) != nullptr) banks.push_back(&m);
  std::sort(banks.begin(), banks.end(), [](const auto* a, const auto* b) { return a->base < b->base; });

  SvdCounts n;
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
      << "  <name>" << identifier(device) << "</name>\n"
      << "  <version>1.0</version>\n"
      << "  <description>" << device
      << " as the virtual board models it: only the modelled registers and fields</description>\n"
         "  <cpu>\n"
         "    <name>CM4</name>\n"
         "    <revision>r0p1</revision>\n"
         "    <endian>little</endian>\n"
         "    <mpuPresent>true</mpuPresent>\n"
         "    <fpuPresent>true</fpuPresent>\n"
         "    <nvicPrioBits>4</nvicPrioBits>\n"
         "    <vendorSystickConfig>false</vendorSystickConfig>\n"
         "  </cpu>\n"
         "  <addressUnitBits>8</addressUnitBits>\n"
         "  <width>32</width>\n"
         "  <size>32</size>\n"
         "  <peripherals>\n";
  for (const Bus::Mapping* m : banks) {
    const auto& bank = static_cast<const RegisterBank&>(*m->p);
    ++n.peripherals;
    out << "    <peripheral>\n"
        << "      <name>" << identifier(bank.name()) << "</name>\n"
        << "      <baseAddress>" << hex(m->base) << "</baseAddress>\n"
        << "      <addressBlock>\n"
        << "        <offset>0x0</offset>\n"
        << "        <size>" << hex(m->size, 1) << "</size>\n"
        << "        <usage>registers</usage>\n"
        << "      </addressBlock>\n";
    // Its interrupt lines as the NVIC numbers them, so that an IDE names the pending ones.
    if (const stm32f407::Block* row = row_of(bank.name(), m->base)) {
      // k counts the lines present, not the slots: a row with only irq2 set gets the plain name,
      // and the "_2" suffix appears only when both lines exist.
      int k = 0;
      for (int irq : {row->irq, row->irq2}) {
        if (irq == stm32f407::kNoIrq) continue;
        ++n.interrupts;
        const std::string name = std::string(identifier(bank.name())) + (k++ == 0 ? "" : "_2");
        out << "      <interrupt>\n"
            << "        <name>" << name << "</name>\n"
            << "        <description>" << bank.name() << " interrupt line, NVIC IRQ " << irq << "</description>\n"
            << "        <value>" << irq << "</value>\n"
            << "      </interrupt>\n";
      }
    }
    out << "      <registers>\n";
    for (const RegisterDef* r : bank.registers()) {
      if (r->offset >= m->size) continue;  // outside the window the bus gives the bank
      ++n.registers;
      out << "        <register>\n"
          << "          <name>" << identifier(r->name) << "</name>\n"
          << "          <addressOffset>" << hex(r->offset, 1) << "</addressOffset>\n"
          << "          <size>32</size>\n"
          << "          <access>" << register_access(*r) << "</access>\n"
          << "          <resetValue>" << hex(r->reset) << "</resetValue>\n";
      // Pointers let the fields be filtered and put in bit order without touching the bank's const
      // table.
      std::vector<const Field*> fields;
      for (const Field& f : r->fields)
        if (f.access != Access::Reserved) fields.push_back(&f);
      std::sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) { return a->pos < b->pos; });
      // A register left with no fields after the filter gets no <fields> element at all, rather
      // than an empty one.
      if (!fields.empty()) {
        out << "          <fields>\n";
        for (const Field* f : fields) {
          ++n.fields;
          // The conversions to unsigned make the stream print numbers even where pos and width
          // have a char-sized type.
          out << "            <field><name>" << identifier(f->name) << "</name><bitOffset>" << unsigned(f->pos)
              << "</bitOffset><bitWidth>" << unsigned(f->width) << "</bitWidth><access>" << svd_access(f->access)
              << "</access>";
          if (f->access == Access::ClearOn0) out << "<modifiedWriteValues>zeroToClear</modifiedWriteValues>";
          if (f->access == Access::ClearOn1) out << "<modifiedWriteValues>oneToClear</modifiedWriteValues>";
          out << "</field>\n";
        }
        out << "          </fields>\n";
      }
      out << "        </register>\n";
    }
    out << "      </registers>\n"
        << "    </peripheral>\n";
  }
  out << "  </peripherals>\n"
         "</device>\n";
  return n;
}

}  // namespace gcsim
