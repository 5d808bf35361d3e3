/*
 * Puts the host registers and the trace into a known state before a test, then turns the recorded
 * trace into text or LCD traffic. Register accesses and delays land in the global gchost::trace();
 * lcd_tokens rebuilds strobes and waits from them, lcd_bytes pairs strobes into bytes, and Screen
 * replays the bytes into display memory. For messages, name and describe map a register address to
 * a string through kBlocks. The decoders leave the trace unchanged, so a test can note its size
 * and decode just what follows; calling reset before decoding loses the events.
 */
#include "board.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace board {

namespace {

struct Block {
  const char* name;
  const void* base;
  std::size_t size;
  const char* const* regs;  // one name per word
  std::size_t nregs;
};

const char* const kGpio[] = {"MODER", "OTYPER", "OSPEEDR", "PUPDR", "IDR", "ODR", "BSRR", "LCKR", "AFRL", "AFRH"};
// The position is the key: index times 4 is the byte offset, so the RES entries must stay as
// placeholders. AHB1ENR is entry 12, hence offset 0x30.
const char* const kRcc[] = {"CR",       "PLLCFGR", "CFGR",     "CIR",      "AHB1RSTR", "AHB2RSTR",
                            "AHB3RSTR", "RES1C",   "APB1RSTR", "APB2RSTR", "RES28",    "RES2C",
                            "AHB1ENR",  "AHB2ENR", "AHB3ENR",  "RES3C",    "APB1ENR",  "APB2ENR"};
const char* const kTim[] = {"CR1", "CR2", "SMCR", "DIER", "SR",   "EGR",  "CCMR1", "CCMR2", "CCER", "CNT",
                            "PSC", "ARR", "RCR",  "CCR1", "CCR2", "CCR3", "CCR4",  "BDTR",  "DCR",  "DMAR"};
const char* const kFlash[] = {"ACR"};
const char* const kPwr[] = {"CR", "CSR"};
const char* const kSysTick[] = {"CTRL", "LOAD", "VAL", "CALIB"};
const char* const kScb[] = {"CPUID", "ICSR", "VTOR", "AIRCR", "SCR", "CCR"};

#define BLOCK(obj, label, table) \
  Block { label, &obj, sizeof obj, table, std::size(table) }

const Block kBlocks[] = {
    BLOCK(host_GPIOA, "GPIOA", kGpio), BLOCK(host_GPIOB, "GPIOB", kGpio),  BLOCK(host_GPIOC, "GPIOC", kGpio),
    BLOCK(host_GPIOD, "GPIOD", kGpio), BLOCK(host_GPIOE, "GPIOE", kGpio),  BLOCK(host_GPIOH, "GPIOH", kGpio),
    BLOCK(host_RCC, "RCC", kRcc),      BLOCK(host_FLASH, "FLASH", kFlash), BLOCK(host_PWR, "PWR", kPwr),
    BLOCK(host_TIM2, "TIM2", kTim),    BLOCK(host_TIM3, "TIM3", kTim),     BLOCK(host_SysTick, "SysTick", kSysTick),
    BLOCK(host_NVIC, "NVIC", kScb),    BLOCK(host_SCB, "SCB", kScb),
};

char hex[16];
// Returns one shared buffer that the next call overwrites, so copy the text into a std::string
// before calling again, and do not use two results in one expression.
const char* h(std::uint32_t v) {
  std::snprintf(hex, sizeof hex, "0x%08X", v);
  return hex;
}

template <class T>
void fill(T& block, std::uint32_t v = 0) {
  auto* regs = reinterpret_cast<gchost::Reg32*>(&block);
  for (std::size_t i = 0; i < sizeof block / 4; ++i) regs[i].poke(v);
}

}  // namespace

// Zeroes each block first and pokes the non-zero values afterwards, since a later fill would wipe
// them. The trace and its hook are cleared last, so neither events nor a callback from an earlier
// test reach the next one.
void reset() {
  for (auto* g : {&host_GPIOA, &host_GPIOB, &host_GPIOC, &host_GPIOD, &host_GPIOE, &host_GPIOH}) fill(*g);
  host_GPIOA.MODER.poke(0xA8000000u);
  host_GPIOA.OSPEEDR.poke(0x0C000000u);
  host_GPIOA.PUPDR.poke(0x64000000u);
  host_GPIOB.MODER.poke(0x00000280u);
  host_GPIOB.OSPEEDR.poke(0x000000C0u);
  host_GPIOB.PUPDR.poke(0x00000100u);
  fill(host_RCC);
  host_RCC.CR.poke(0x00000083u);
  host_RCC.PLLCFGR.poke(0x24003010u);
  host_RCC.AHB1ENR.poke(0x00100000u);
  fill(host_FLASH);
  fill(host_PWR);
  host_PWR.CR.poke(0x00004000u);
  fill(host_TIM2);
  fill(host_TIM3);
  fill(host_SysTick);
  fill(host_NVIC);
  // IP is declared as bytes rather than Reg32 words, so it is cleared as plain memory.
  std::memset(const_cast<std::uint8_t*>(host_NVIC.IP), 0, sizeof host_NVIC.IP);
  fill(host_SCB);
  host_SCB.CPUID.poke(0x410FC241u);
  host_SCB.AIRCR.poke(0xFA050000u);
  Tim2Flag = 0;
  Tim2Safe = 0;
  fw::forget_wide_value();
  gchost::trace().events.clear();
  gchost::trace().on_access = nullptr;
}

// Finds the block whose address range holds the pointer, then indexes its table by word. GPIOD
// plus 0x14 is word 5, "GPIOD->ODR"; a word past the table prints its decimal byte offset, so RCC
// plus 0x50 gives "RCC->+80". An address in no block gives "?".
std::string name(const void* reg) {
  auto p = static_cast<const char*>(reg);
  for (const Block& b : kBlocks) {
    auto base = static_cast<const char*>(b.base);
    if (p >= base && p < base + b.size) {
      std::size_t word = static_cast<std::size_t>(p - base) / 4;
      std::string r = word < b.nregs ? b.regs[word] : std::string("+").append(std::to_string(word * 4));
      return std::string(b.name) + "->" + r;
    }
  }
  return "?";
}

// Tests compare these strings literally, including the two spaces after "read", so a change of
// wording here breaks their expectations.
std::string describe(const gchost::Event& e) {
  switch (e.kind) {
    case gchost::Kind::Read: return "read  " + name(e.reg) + " = " + h(e.value);
    case gchost::Kind::Write: return "write " + name(e.reg) + " = " + h(e.value);
    case gchost::Kind::Delay: return "delay(" + std::to_string(e.requested) + ")";
  }
  return "";
}

std::string to_string(const Token& t) {
  if (t.type == Token::Wait) return "wait " + std::to_string(t.wait);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s nibble 0x%X (set-up %ld, E high %ld)", t.rs ? "data" : "instr", t.nib, t.setup,
                t.high);
  return buf;
}

void PrintTo(const Token& t, std::ostream* os) { *os << to_string(t); }
void PrintTo(const Byte& b, std::ostream* os) { *os << to_string(std::vector<Byte>{b}); }

std::string to_string(const std::vector<Token>& ts) {
  std::string s;
  for (const Token& t : ts) s += "  " + to_string(t) + "\n";
  return s;
}

// Follows E (bit 6 of ODR) from write to write. Delays after an E-low write count as set-up,
// delays while E is high count as high time, and others become Wait tokens. A strobe still open
// when the trace ends yields no token.
std::vector<Token> lcd_tokens(std::size_t from) {
  const auto& ev = gchost::trace().events;
  std::vector<Token> out;
  // The level before the first write: the firmware reads ODR before it writes it.
  std::uint32_t odr = 0;
  for (std::size_t i = from; i < ev.size(); ++i) {
    if (ev[i].reg == &host_GPIOD.ODR) {
      if (ev[i].kind == gchost::Kind::Read) odr = ev[i].value;
      break;
    }
  }
  enum { Idle, DataSet, EHigh } phase = Idle;
  Token cur{Token::Strobe};
  for (std::size_t i = from; i < ev.size(); ++i) {
    const auto& e = ev[i];
    if (e.kind == gchost::Kind::Delay) {
      if (phase == DataSet)
        cur.setup += e.requested;
      else if (phase == EHigh)
        cur.high += e.requested;
      else
        out.push_back(Token{Token::Wait, 0, 0, 0, 0, e.requested});
      continue;
    }
    if (e.reg != &host_GPIOD.ODR || e.kind != gchost::Kind::Write) continue;
    const std::uint32_t v = e.value;
    const bool e_was = odr & 0x40u, e_now = v & 0x40u;
    if (!e_was && !e_now) {
      // A wait between two writes that leave E low is a wait of its own, not a set-up time.
      if (phase == DataSet && cur.setup > 0) out.push_back(Token{Token::Wait, 0, 0, 0, 0, cur.setup});
      phase = DataSet;
      cur = Token{Token::Strobe};
    } else if (!e_was && e_now) {
      phase = EHigh;
    } else if (e_was && !e_now) {
      // RS is bit 7 and the nibble bits 0 to 3 of the write that drops E. Writes of 0x84, 0xC4,
      // 0x84 give one strobe with RS 1 and nibble 4.
      cur.rs = (v >> 7) & 1;
      cur.nib = static_cast<int>(v & 0x0F);
      out.push_back(cur);
      cur = Token{Token::Strobe};
      phase = Idle;
    }
    odr = v;
  }
  return out;
}

std::vector<Byte> lcd_bytes(std::size_t from, std::size_t skip) {
  std::vector<Byte> out;
  std::vector<Token> strobes;
  for (const Token& t : lcd_tokens(from))
    if (t.type == Token::Strobe) strobes.push_back(t);
  // Comparing i + 1 with the size copes with an empty list and leaves out an unpaired last nibble.
  // Nibbles 0xC and 0x5 make 0xC5, with RS taken from the first.
  for (std::size_t i = skip; i + 1 < strobes.size(); i += 2)
    out.push_back(Byte{strobes[i].rs, (strobes[i].nib << 4) | strobes[i + 1].nib});
  return out;
}

std::string to_string(const std::vector<Byte>& bs) {
  std::string s;
  char buf[16];
  for (const Byte& b : bs) {
    std::snprintf(buf, sizeof buf, "%s%02X ", b.rs ? "d:" : "i:", b.value);
    s += buf;
  }
  return s;
}

Screen::Screen() { std::memset(ddram, ' ', sizeof ddram); }

// Continues from the current address and contents, so traffic may be applied in portions. With RS
// 1 the byte is stored and the address advances, wrapping from 0x7F to 0; 0xC5 with RS 0 sets
// address 0x45. Instructions other than set-address and clear are ignored.
void Screen::apply(const std::vector<Byte>& bs) {
  for (const Byte& b : bs) {
    if (b.rs) {
      ddram[address & 0x7F] = static_cast<char>(b.value);
      address = (address + 1) & 0x7F;
    } else if (b.value & 0x80) {
      address = b.value & 0x7F;
    } else if (b.value == 0x01) {
      std::memset(ddram, ' ', sizeof ddram);
      address = 0;
    }
  }
}

std::string Screen::row(int r) const { return std::string(ddram + (r ? 0x40 : 0), 16); }

std::string Screen::show() const {
  auto vis = [](std::string s) {
    // The casts matter where char is signed: 0xEE would otherwise compare as a negative number.
    for (char& c : s)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return s;
  };
  return "\n+----------------+\n|" + vis(row(0)) + "|\n|" + vis(row(1)) + "|\n+----------------+\n";
}

// Requests of zero or less run no passes, so they are left out instead of lowering the sum.
long total_passes(std::size_t from) {
  long n = 0;
  const auto& ev = gchost::trace().events;
  for (std::size_t i = from; i < ev.size(); ++i)
    if (ev[i].kind == gchost::Kind::Delay && ev[i].requested > 0) n += ev[i].requested;
  return n;
}

}  // namespace board
