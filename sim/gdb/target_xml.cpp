/*
 * Turns one register table into the XML documents gdb reads to learn the target's registers. The
 * table also answers register_info, so names and widths there cannot differ from those sent to
 * gdb. The documents are built together on the first request and afterwards only looked up by
 * annex name.
 */
#include "sim/gdb/target_xml.hpp"

#include <map>

#include "sim/gdb/target.hpp"

namespace gcsim::gdb {

namespace {

// The position in this table is the gdb register number, so entries must stay in step with the
// kReg constants: msp at 17, d0 at 23, fpscr at 39. An entry inserted in the middle would renumber
// all that follow.
const RegisterInfo kRegisters[kNumRegisters] = {
    {"r0", 32},        {"r1", 32},      {"r2", 32},   {"r3", 32},  {"r4", 32},    {"r5", 32},      {"r6", 32},
    {"r7", 32},        {"r8", 32},      {"r9", 32},   {"r10", 32}, {"r11", 32},   {"r12", 32},     {"sp", 32},
    {"lr", 32},        {"pc", 32},      {"xpsr", 32}, {"msp", 32}, {"psp", 32},   {"primask", 32}, {"basepri", 32},
    {"faultmask", 32}, {"control", 32}, {"d0", 64},   {"d1", 64},  {"d2", 64},    {"d3", 64},      {"d4", 64},
    {"d5", 64},        {"d6", 64},      {"d7", 64},   {"d8", 64},  {"d9", 64},    {"d10", 64},     {"d11", 64},
    {"d12", 64},       {"d13", 64},     {"d14", 64},  {"d15", 64}, {"fpscr", 32},
};

std::string reg_line(unsigned n, const char* type, const char* group = nullptr) {
  const RegisterInfo& r = kRegisters[n];
  std::string s = "  <reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bits) + "\" regnum=\"" +
                  std::to_string(n) + "\"";
  if (type) s += " type=\"" + std::string(type) + "\"";
  if (group) s += " group=\"" + std::string(group) + "\"";
  return s + "/>\n";
}

// Each key must equal the href that target.xml gives for it, since gdb asks for an included file
// by that name.
std::map<std::string, std::string> build() {
  std::map<std::string, std::string> files;
  const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n";
  files["target.xml"] =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <xi:include href=\"arm-m-profile.xml\"/>\n"
      "  <xi:include href=\"arm-m-system.xml\"/>\n"
      "  <xi:include href=\"arm-vfpv2.xml\"/>\n"
      "</target>\n";
  std::string core = head + "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (unsigned n = 0; n <= 12; ++n) core += reg_line(n, "uint32");
  core += reg_line(13, "data_ptr") + reg_line(14, "int") + reg_line(15, "code_ptr") + reg_line(16, "int");
  files["arm-m-profile.xml"] = core + "</feature>\n";
  std::string sys = head + "<feature name=\"org.gnu.gdb.arm.m-system\">\n";
  sys += reg_line(kRegMsp, "data_ptr") + reg_line(kRegPsp, "data_ptr");
  // This relies on primask to control being consecutive numbers, 19 to 22.
  for (unsigned n = kRegPrimask; n <= kRegControl; ++n) sys += reg_line(n, "uint32");
  files["arm-m-system.xml"] = sys + "</feature>\n";
  std::string vfp = head + "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (unsigned n = kRegD0; n < kRegD0 + 16; ++n) vfp += reg_line(n, "ieee_double", "float");
  vfp += reg_line(kRegFpscr, "int", "float");
  files["arm-vfpv2.xml"] = vfp + "</feature>\n";
  return files;
}

}  // namespace

const RegisterInfo& register_info(unsigned regno) { return kRegisters[regno]; }

const std::string* target_description(const std::string& annex) {
  // Static and const, so the returned pointers stay valid after the call.
  static const std::map<std::string, std::string> files = build();
  auto it = files.find(annex);
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace gcsim::gdb
