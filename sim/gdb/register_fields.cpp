/*
 * Turns a raw register value into a line of `NAME=value` pairs in decimal. decode_fields hands
 * blocks whose name starts with GPIO to gpio(), which works out the fields from a width per pin;
 * the others are looked up in kTables, where the first entry matching block and register decides.
 * An empty string means the register is not known here. The functions work only on the value
 * passed in and never access the board.
 */
#include "sim/gdb/register_fields.hpp"

#include <initializer_list>
#include <string_view>

namespace gcsim::gdb {

namespace {

struct Field {
  const char* name;
  // The field covers bits lsb to lsb + width - 1: PLLN, at 6 with width 9, is bits 6 to 14.
  unsigned lsb, width;
};

struct Table {
  const char* block;  // name prefix: "TIM" covers TIM2 and TIM3
  const char* reg;
  // The list does not own its elements. They last as long as the program because kTables is
  // initialised in place at namespace scope; a list copied out of a temporary Table would dangle.
  std::initializer_list<Field> fields;
};

// RM0090's field names and positions for the registers the firmware writes.
const Table kTables[] = {
    {"TIM",
     "CR1",
     {{"CEN", 0, 1},
      {"UDIS", 1, 1},
      {"URS", 2, 1},
      {"OPM", 3, 1},
      {"DIR", 4, 1},
      {"CMS", 5, 2},
      {"ARPE", 7, 1},
      {"CKD", 8, 2}}},
    {"TIM", "CR2", {{"CCDS", 3, 1}, {"MMS", 4, 3}, {"TI1S", 7, 1}}},
    {"TIM",
     "SMCR",
     {{"SMS", 0, 3}, {"TS", 4, 3}, {"MSM", 7, 1}, {"ETF", 8, 4}, {"ETPS", 12, 2}, {"ECE", 14, 1}, {"ETP", 15, 1}}},
    {"TIM", "DIER", {{"UIE", 0, 1}, {"CC1IE", 1, 1}, {"CC2IE", 2, 1}, {"CC3IE", 3, 1}, {"CC4IE", 4, 1}, {"TIE", 6, 1}}},
    {"TIM",
     "SR",
     {{"UIF", 0, 1},
      {"CC1IF", 1, 1},
      {"CC2IF", 2, 1},
      {"CC3IF", 3, 1},
      {"CC4IF", 4, 1},
      {"TIF", 6, 1},
      {"CC1OF", 9, 1},
      {"CC2OF", 10, 1},
      {"CC3OF", 11, 1},
      {"CC4OF", 12, 1}}},
    {"TIM",
     "CCMR1",
     {{"CC1S", 0, 2},
      {"OC1FE", 2, 1},
      {"OC1PE", 3, 1},
      {"OC1M", 4, 3},
      {"OC1CE", 7, 1},
      {"CC2S", 8, 2},
      {"OC2FE", 10, 1},
      {"OC2PE", 11, 1},
      {"OC2M", 12, 3},
      {"OC2CE", 15, 1}}},
    {"TIM",
     "CCMR2",
     {{"CC3S", 0, 2},
      {"OC3FE", 2, 1},
      {"OC3PE", 3, 1},
      {"OC3M", 4, 3},
      {"OC3CE", 7, 1},
      {"CC4S", 8, 2},
      {"OC4FE", 10, 1},
      {"OC4PE", 11, 1},
      {"OC4M", 12, 3},
      {"OC4CE", 15, 1}}},
    {"TIM",
     "CCER",
     {{"CC1E", 0, 1},
      {"CC1P", 1, 1},
      {"CC1NP", 3, 1},
      {"CC2E", 4, 1},
      {"CC2P", 5, 1},
      {"CC2NP", 7, 1},
      {"CC3E", 8, 1},
      {"CC3P", 9, 1},
      {"CC3NP", 11, 1},
      {"CC4E", 12, 1},
      {"CC4P", 13, 1},
      {"CC4NP", 15, 1}}},
    {"RCC",
     "CR",
     {{"HSION", 0, 1},
      {"HSIRDY", 1, 1},
      {"HSITRIM", 3, 5},
      {"HSICAL", 8, 8},
      {"HSEON", 16, 1},
      {"HSERDY", 17, 1},
      {"HSEBYP", 18, 1},
      {"CSSON", 19, 1},
      {"PLLON", 24, 1},
      {"PLLRDY", 25, 1}}},
    {"RCC", "PLLCFGR", {{"PLLM", 0, 6}, {"PLLN", 6, 9}, {"PLLP", 16, 2}, {"PLLSRC", 22, 1}, {"PLLQ", 24, 4}}},
    {"RCC", "CFGR", {{"SW", 0, 2}, {"SWS", 2, 2}, {"HPRE", 4, 4}, {"PPRE1", 10, 3}, {"PPRE2", 13, 3}}},
    {"FLASH", "ACR", {{"LATENCY", 0, 4}, {"PRFTEN", 8, 1}, {"ICEN", 9, 1}, {"DCEN", 10, 1}}},
    {"PWR", "CR", {{"VOS", 14, 1}}},
    {"SysTick", "CTRL", {{"ENABLE", 0, 1}, {"TICKINT", 1, 1}, {"CLKSOURCE", 2, 1}, {"COUNTFLAG", 16, 1}}},
};

// MODER, OSPEEDR, PUPDR: two bits a pin; AFRL/AFRH: four bits a pin; OTYPER, IDR, ODR: one.
std::string gpio(const std::string& reg, std::uint32_t v) {
  // `first` is the pin held in the lowest bits: AFRH starts at pin 8, so 0x70 there reads as
  // "P9=7".
  unsigned width = 0, first = 0;
  if (reg == "MODER" || reg == "OSPEEDR" || reg == "PUPDR")
    width = 2;
  else if (reg == "AFRL")
    width = 4;
  else if (reg == "AFRH")
    width = 4, first = 8;
  else if (reg == "OTYPER" || reg == "IDR" || reg == "ODR")
    width = 1;
  else
    return "";
  std::string out;
  // Four-bit fields run out of register after 8 pins; one-bit fields stop at 16, which leaves the
  // upper half unread. MODER = 0x28 gives "P1=2 P2=2".
  for (unsigned pin = 0; pin * width < 32 && pin < 16; ++pin) {
    std::uint32_t f = (v >> (pin * width)) & ((1u << width) - 1u);
    if (f == 0) continue;  // the reset value of most pins: only the others are worth reading
    if (!out.empty()) out += ' ';
    out += 'P';
    out += std::to_string(first + pin);
    out += '=';
    out += std::to_string(f);
  }
  // Keeps a known register with nothing set apart from an unknown one, which returns an empty
  // string.
  return out.empty() ? "all 0" : out;
}

}  // namespace

std::string decode_fields(const std::string& block, const std::string& reg, std::uint32_t value) {
  if (block.rfind("GPIO", 0) == 0) return gpio(reg, value);
  for (const Table& t : kTables) {
    // The block matches by prefix but the register by its whole name, so "CR" does not pick up
    // "CR1".
    if (block.rfind(t.block, 0) != 0 || reg != t.reg) continue;
    std::string out;
    for (const Field& f : t.fields) {
      // Shifting a 32-bit 1 by 32 is undefined, hence the separate mask for a full-width field.
      // For PLLCFGR = 0x5400, PLLN is 0x5400 >> 6 = 336. Unlike in gpio(), fields that are 0 are
      // printed as well.
      std::uint32_t v = (value >> f.lsb) & (f.width >= 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1u));
      if (!out.empty()) out += ' ';
      out += f.name;
      out += '=';
      out += std::to_string(v);
    }
    return out;
  }
  return "";
}

}  // namespace gcsim::gdb
