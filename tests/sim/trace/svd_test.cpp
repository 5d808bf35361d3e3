// The register description IDEs load, read back as XML and held against the models it comes from.
#include "sim/trace/svd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "sim/bus/peripheral.hpp"
#include "sim/stm32f407/chip.hpp"
#include "tests/sim/trace/xml_tree.hpp"

namespace gcsim {
namespace {

namespace map = stm32f407;
using test::Element;

// Renders the chip's register description through write_svd once per test, parses the text back
// with parse_xml and compares the tree with the live models and map rows behind it. A lookup that
// finds nothing yields 0xDEADBEEF, "(absent)" or null, so a comparison fails with a readable
// value. The tests that walk the tree assert an empty doc.error first, because a failed parse
// leaves doc.root null and peripheral() dereferences it. The last test compares the raw text with
// the file from the build.
std::uint32_t number(const Element* e) { return e == nullptr ? 0xDEADBEEFu : std::stoul(e->text, nullptr, 0); }
std::string text(const Element* e) { return e == nullptr ? "(absent)" : e->text; }

// Searches the whole subtree for the element but reads the name from its direct child, so a match
// may lie several levels below parent. The first in document order wins; null means none.
const Element* named(const Element& parent, const std::string& element, const std::string& name) {
  for (const Element* e : parent.all(element))
    if (text(e->child("name")) == name) return e;
  return nullptr;
}

struct Svd : ::testing::Test {
  Svd() {
    std::ostringstream out;
    counts = write_svd(out, chip.bus, "STM32F407");
    xml = out.str();
    doc = test::parse_xml(xml);
  }
  const Element* peripheral(const std::string& name) const { return named(*doc.root, "peripheral", name); }

  // Members are built in this order: chip takes sched and diag, so both must come before it and
  // outlive it.
  Scheduler sched;
  Diagnostics diag;
  Stm32f407 chip{sched, diag};
  // What write_svd reports having written; the tests hold it against their own tallies of the XML.
  SvdCounts counts;
  std::string xml;
  test::Document doc;
};

// Every row of the map that the chip serves with a register table is in the file at the row's
// base, with as many registers as the model declares.
TEST_F(Svd, EveryModelledBlockOfTheMapIsDescribedAtItsBase) {
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  EXPECT_EQ(text(doc.root->child("name")), "STM32F407");
  std::size_t described = 0;
  for (const map::Block* row : map::kBlocks) {
    const auto* bank = dynamic_cast<const RegisterBank*>(chip.bus.peripheral_at(row->base));
    // A null from peripheral_at, a model that is not a RegisterBank and a bank of another name all
    // end here, and the row is not expected in the file.
    if (bank == nullptr || bank->name() != row->name) continue;
    ++described;
    const Element* p = peripheral(std::string(row->name));
    ASSERT_NE(p, nullptr) << row->name << " is missing";
    EXPECT_EQ(number(p->child("baseAddress")), row->base) << row->name;
    std::size_t in_window = 0;
    // The comparison adds 0 or 1, so a register declared at or past the row's size is not expected
    // in the file. In a row of size 0x400, offset 0x3FC would count and 0x400 would not.
    for (const RegisterDef* r : bank->registers()) in_window += r->offset < row->size;
    EXPECT_EQ(p->all("register").size(), in_window) << row->name;
  }
  // Equal totals rule out peripherals in the file that no served row accounts for, which the loop
  // over the rows cannot notice.
  EXPECT_EQ(doc.root->all("peripheral").size(), described);
  EXPECT_EQ(counts.peripherals, described);
  for (const Peripheral* m : chip.models()) EXPECT_NE(peripheral(m->name()), nullptr) << m->name() << " is missing";
}

// The interrupt lines of the modelled blocks, as the NVIC numbers them: TIM3's is the gate end.
TEST_F(Svd, ModelledBlocksCarryTheirInterruptLines) {
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  std::size_t lines = 0;
  for (const Peripheral* m : chip.models()) {
    const map::Block* row = nullptr;
    for (const map::Block* r : map::kBlocks)
      if (r->name == m->name()) row = r;
    ASSERT_NE(row, nullptr) << m->name();
    const Element* p = peripheral(m->name());
    ASSERT_NE(p, nullptr) << m->name();
    const auto irqs = p->all("interrupt");
    if (row->irq == map::kNoIrq) {
      EXPECT_TRUE(irqs.empty()) << m->name() << " has no interrupt line";
      continue;
    }
    ASSERT_EQ(irqs.size(), row->irq2 == map::kNoIrq ? 1u : 2u) << m->name();
    // The line named after the block has to come first. A second line is checked by its presence
    // alone.
    EXPECT_EQ(text(irqs[0]->child("name")), m->name());
    EXPECT_EQ(number(irqs[0]->child("value")), static_cast<std::uint32_t>(row->irq)) << m->name();
    lines += irqs.size();
  }
  // The literal 29 does not come from the map, so a wrong number there, which would agree with
  // itself in the loop above, still fails here.
  EXPECT_EQ(number(named(*peripheral("TIM3"), "interrupt", "TIM3")->child("value")), 29u);
  EXPECT_EQ(counts.interrupts, lines);
}

// Registers and fields an IDE user looks at first, as the manual gives them.
TEST_F(Svd, KnownRegistersAndFieldsHaveTheirOffsetsWidthsAndAccess) {
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  struct Case {
    const char *block, *reg;
    std::uint32_t offset, reset, reset_mask;  // RCC_CR's HSICAL is the factory's, not the manual's
    const char *reg_access, *field;
    unsigned bit, width;
    const char *access, *modified;  // "" when the write is plain
  } cases[] = {
      {"TIM2", "CR1", 0x00, 0, ~0u, "read-write", "CEN", 0, 1, "read-write", ""},
      {"TIM2", "CR1", 0x00, 0, ~0u, "read-write", "CKD", 8, 2, "read-write", ""},
      {"TIM3", "SR", 0x10, 0, ~0u, "read-write", "CC4IF", 4, 1, "read-write", "zeroToClear"},
      {"TIM3", "EGR", 0x14, 0, ~0u, "write-only", "UG", 0, 1, "write-only", ""},
      {"RCC", "CR", 0x00, 0x83, 0xFFu, "read-write", "HSERDY", 17, 1, "read-only", ""},
      {"GPIOA", "MODER", 0x00, 0xA8000000u, ~0u, "read-write", "P15", 30, 2, "read-write", ""},
      {"GPIOB", "MODER", 0x00, 0x00000280u, ~0u, "read-write", "P1", 2, 2, "read-write", ""},
      {"FLASH", "SR", 0x0C, 0, ~0u, "read-write", "EOP", 0, 1, "read-write", "oneToClear"},
      {"FLASH", "KEYR", 0x04, 0, ~0u, "write-only", "KEY", 0, 32, "write-only", ""},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.block) + "_" + c.reg + "." + c.field;
    const Element* p = peripheral(c.block);
    ASSERT_NE(p, nullptr) << c.block;
    const Element* r = named(*p, "register", c.reg);
    ASSERT_NE(r, nullptr) << where;
    EXPECT_EQ(number(r->child("addressOffset")), c.offset) << where;
    EXPECT_EQ(number(r->child("size")), 32u) << where;
    EXPECT_EQ(text(r->child("access")), c.reg_access) << where;
    // For RCC_CR the mask 0xFF keeps the low byte, 0x83, and drops HSICAL in bits 8 to 15 with all
    // above it; rows with ~0u compare the whole word.
    EXPECT_EQ(number(r->child("resetValue")) & c.reset_mask, c.reset) << where;
    const Element* f = named(*r, "field", c.field);
    ASSERT_NE(f, nullptr) << where;
    EXPECT_EQ(number(f->child("bitOffset")), c.bit) << where;
    EXPECT_EQ(number(f->child("bitWidth")), c.width) << where;
    EXPECT_EQ(text(f->child("access")), c.access) << where;
    // A plain write has no such element, so null is read as the table's empty string.
    const Element* m = f->child("modifiedWriteValues");
    EXPECT_EQ(m == nullptr ? "" : m->text, c.modified) << where;
  }
}

// No two fields of a register share a bit, none reaches past bit 31, and no reserved field is
// described: what a register view draws is the model's fields and nothing else.
TEST_F(Svd, FieldsNeitherOverlapNorPassBit31NorIncludeReservedBits) {
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  std::size_t fields = 0;
  for (const Element* p : doc.root->all("peripheral")) {
    // The bank is looked up by the address in the XML, not by name, so the fields below are judged
    // against whatever really sits at the described base.
    const auto* bank = dynamic_cast<const RegisterBank*>(chip.bus.peripheral_at(number(p->child("baseAddress"))));
    ASSERT_NE(bank, nullptr) << text(p->child("name"));
    for (const Element* r : p->all("register")) {
      const std::string where = text(p->child("name")) + "_" + text(r->child("name"));
      std::map<std::string, Access> declared;
      // Reserved fields are entered too, so one that leaks into the file fails as reserved and not
      // as unknown.
      for (const Field& f : bank->fields(number(r->child("addressOffset")))) declared[std::string(f.name)] = f.access;
      std::uint64_t covered = 0;
      for (const Element* f : r->all("field")) {
        ++fields;
        const unsigned bit = number(f->child("bitOffset")), width = number(f->child("bitWidth"));
        // A width of 0 would give an empty mask that overlaps nothing and passes the checks below.
        ASSERT_GE(width, 1u) << where;
        EXPECT_LE(bit + width, 32u) << where << "." << text(f->child("name"));
        // Needs 64 bits: a field of width 32 such as KEY gives 0xFFFFFFFF, where shifting a 32-bit
        // one by 32 is undefined. Width 2 at bit 8 gives 3 << 8 = 0x300.
        const std::uint64_t mask = ((std::uint64_t{1} << width) - 1) << bit;
        EXPECT_EQ(covered & mask, 0u) << where << "." << text(f->child("name")) << " overlaps";
        covered |= mask;
        auto d = declared.find(text(f->child("name")));
        ASSERT_NE(d, declared.end()) << where << "." << text(f->child("name")) << " is not the model's";
        EXPECT_NE(d->second, Access::Reserved) << where << "." << d->first;
      }
    }
  }
  EXPECT_EQ(fields, counts.fields);
  // Keeps the test from passing on an empty walk, where the loops above would check nothing.
  EXPECT_GT(fields, 100u) << "the timers, ports and RCC alone declare more";
}

// The build writes the same description for the IDE configurations to point at.
TEST_F(Svd, TheBuildWritesThisDescription) {
  std::ifstream in(GCSIM_SVD_FILE);
  ASSERT_TRUE(in) << GCSIM_SVD_FILE << " was not written by the build";
  std::stringstream built;
  built << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps both whole documents out of the failure message.
  EXPECT_TRUE(built.str() == xml) << GCSIM_SVD_FILE << " differs from the models' description";
}

}  // namespace
}  // namespace gcsim
