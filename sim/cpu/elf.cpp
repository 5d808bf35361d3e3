/*
 * Turns a 32-bit little-endian ARM executable into segments to load and symbols to look up. load
 * reads a regular file of limited size and hands the bytes to parse, which checks the header, then
 * the loadable segments against the board's memories, then the symbol table if there is one, and
 * throws ElfError at the first fault. File offsets and sizes are checked against the length of the
 * input before the bytes behind them are used. The symbols end up sorted by address, which the
 * lookup by address depends on.
 */
#include "sim/cpu/elf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/core/sha256.hpp"
#include "sim/core/text.hpp"

namespace gcsim {
namespace {

// ELF32 field offsets (System V ABI, ELF header and program/section header tables).
constexpr std::size_t kEhdrSize = 52;
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kSymSize = 16;
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttObject = 1;
constexpr unsigned kSttFunc = 2;
constexpr std::uint16_t kShnUndef = 0;
constexpr std::uint16_t kShnLoReserve = 0xFF00;

// Bounds-checked view of the input. It owns neither the bytes nor the name, so both must outlive
// it. u16 and u32 check their own range, while at does not: callers must have covered the range
// with need first.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n, const std::string& name) : p_(p), n_(n), name_(name) {}
  // Written as a subtraction so that no sum can wrap, and off <= n_ is tested first so that n_ -
  // off cannot either. For a file of 100 bytes, 8 bytes at offset 96 fail because only 4 are left.
  bool has(std::uint64_t off, std::uint64_t len) const { return off <= n_ && len <= n_ - off; }
  std::uint16_t u16(std::uint64_t off) const {
    need(off, 2, "header");
    return static_cast<std::uint16_t>(p_[off] | (p_[off + 1] << 8));
  }
  std::uint32_t u32(std::uint64_t off) const {
    need(off, 4, "header");
    // Assembled byte by byte, so neither host byte order nor alignment matters. The casts keep a
    // top byte of 0x80 or more from being shifted into the sign bit of an int.
    return static_cast<std::uint32_t>(p_[off]) | (static_cast<std::uint32_t>(p_[off + 1]) << 8) |
           (static_cast<std::uint32_t>(p_[off + 2]) << 16) | (static_cast<std::uint32_t>(p_[off + 3]) << 24);
  }
  void need(std::uint64_t off, std::uint64_t len, const char* what) const {
    if (!has(off, len)) fail(std::string("truncated file (") + what + " extends past the end of the file)");
  }
  [[noreturn]] void fail(const std::string& why) const { throw ElfError(name_ + ": " + why); }
  const std::uint8_t* at(std::uint64_t off) const { return p_ + off; }
  std::size_t size() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  const std::string& name_;
};

bool placed(std::span<const MemoryRegion> memories, std::uint32_t addr, std::uint32_t size) {
  // Each region is asked about the whole range, so pieces held by different regions do not add up.
  return std::any_of(memories.begin(), memories.end(), [&](const MemoryRegion& r) { return r.holds(addr, size); });
}

// "flash, SRAM and CCM RAM"
std::string names_of(std::span<const MemoryRegion> memories) {
  std::string s;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (i > 0) s += i + 1 == memories.size() ? " and " : ", ";
    s += memories[i].name;
  }
  return s.empty() ? "no memory" : s;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path, std::span<const MemoryRegion> memories) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; such files are turned
  // away below by type.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ElfError(path + ": cannot open file (" + std::strerror(errno) + ")");
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the file examined is the one that is
  // read.
  if (::fstat(fd, &st) != 0) throw ElfError(path + ": cannot read file (" + std::strerror(errno) + ")");
  if (S_ISDIR(st.st_mode)) throw ElfError(path + ": is a directory, not an ELF file");
  if (!S_ISREG(st.st_mode)) throw ElfError(path + ": not a regular file (a device, pipe or socket)");
  // Comes before the buffer is allocated, so the claimed size cannot demand unbounded memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    throw ElfError(path + ": file too large (" + std::to_string(st.st_size) +
                   " bytes; an image for this board is at most " + std::to_string(kMaxFileSize >> 20) + " MiB)");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t k = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the read before any data arrived; it is simply tried again.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw ElfError(path + ": read error (" + std::strerror(errno) + ")");
    if (k == 0) break;  // shrank while being read: parse what is there, which names what is missing
    got += static_cast<std::size_t>(k);
  }
  bytes.resize(got);
  return parse(bytes.data(), bytes.size(), path, memories);
}

ElfImage ElfImage::parse(const std::uint8_t* bytes, std::size_t size, const std::string& name,
                         std::span<const MemoryRegion> memories) {
  Reader r(bytes, size, name);
  // The size test comes first so that the four bytes may be read. A short file without the magic
  // is reported as not ELF rather than as truncated.
  if (size < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') r.fail("not an ELF file");
  if (size < 16) r.fail("truncated file (ELF identification incomplete)");
  if (bytes[4] != 1) r.fail(bytes[4] == 2 ? "64-bit ELF, expected ELF32" : "invalid ELF class");
  if (bytes[5] != 1) r.fail(bytes[5] == 2 ? "big-endian ELF, expected little-endian" : "invalid ELF data encoding");
  if (size < kEhdrSize) r.fail("truncated file (ELF header incomplete)");
  std::uint16_t type = r.u16(16);
  std::uint16_t machine = r.u16(18);
  if (machine != kEmArm) r.fail("wrong machine " + std::to_string(machine) + ", expected ARM (40)");
  if (type != kEtExec) r.fail("not an executable (ELF type " + std::to_string(type) + ")");

  ElfImage img;
  img.name_ = name;
  img.sha256_ = sha256_hex(bytes, size);
  img.entry_ = r.u32(24);
  std::uint32_t phoff = r.u32(28);
  std::uint32_t shoff = r.u32(32);
  std::uint16_t phentsize = r.u16(42);
  std::uint16_t phnum = r.u16(44);
  std::uint16_t shentsize = r.u16(46);
  std::uint16_t shnum = r.u16(48);

  if (phnum == 0) r.fail("no program headers");
  if (phentsize < kPhdrSize) r.fail("program header entries too small (" + std::to_string(phentsize) + " bytes)");
  // The product is taken in 64 bits, and the file's own entry size is the stride, so entries
  // larger than the fields read here are accepted.
  r.need(phoff, static_cast<std::uint64_t>(phentsize) * phnum, "program header table");
  for (unsigned i = 0; i < phnum; ++i) {
    std::uint64_t ph = phoff + static_cast<std::uint64_t>(i) * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    std::uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8), paddr = r.u32(ph + 12);
    std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    if (memsz == 0 && filesz == 0) continue;
    std::string seg = "segment " + std::to_string(i) + " at " + hex(paddr);
    if (filesz > memsz) r.fail(seg + ": file size exceeds memory size");
    r.need(offset, filesz, "segment data");
    // The file's bytes are checked at the physical address, where they are loaded. For initialised
    // data that is typically flash, while the virtual address is in RAM.
    if (!placed(memories, paddr, filesz))
      r.fail(seg + " (" + std::to_string(filesz) + " bytes) lies outside " + names_of(memories));
    if (memsz > filesz) {
      // The zero-filled rest exists only at the virtual address. With vaddr 0x20000000, filesz
      // 0x10 and memsz 0x30, the 0x20 bytes at 0x20000010 must lie in memory. The 64-bit sum shows
      // a tail that passes the end of the address space.
      std::uint64_t tail = static_cast<std::uint64_t>(vaddr) + filesz;
      if (tail > 0xFFFFFFFFu || !placed(memories, static_cast<std::uint32_t>(tail), memsz - filesz))
        r.fail(seg + ": its " + std::to_string(memsz - filesz) + " zero-filled bytes at " +
               hex(static_cast<std::uint32_t>(tail)) + " lie outside " + names_of(memories));
    }
    ElfSegment s;
    s.load_address = paddr;
    s.virtual_address = vaddr;
    s.mem_size = memsz;
    s.data.assign(r.at(offset), r.at(offset) + filesz);
    img.segments_.push_back(std::move(s));
  }
  if (img.segments_.empty()) r.fail("no loadable segment");

  // Symbols are optional (a stripped image loads), but a section table that is present must be sound.
  if (shoff != 0 && shnum != 0) {
    if (shentsize < kShdrSize) r.fail("section header entries too small (" + std::to_string(shentsize) + " bytes)");
    r.need(shoff, static_cast<std::uint64_t>(shentsize) * shnum, "section header table");
    for (unsigned i = 0; i < shnum; ++i) {
      std::uint64_t sh = shoff + static_cast<std::uint64_t>(i) * shentsize;
      if (r.u32(sh + 4) != kShtSymtab) continue;
      std::uint32_t symoff = r.u32(sh + 16), symsize = r.u32(sh + 20), link = r.u32(sh + 24);
      std::uint32_t entsize = r.u32(sh + 36);
      if (entsize < kSymSize) r.fail("symbol table entries too small");
      r.need(symoff, symsize, "symbol table");
      // For a symbol table the link field is the section index of its string table, so it must be
      // checked before it is used to find that header.
      if (link >= shnum) r.fail("symbol table names a missing string table");
      std::uint64_t strsh = shoff + static_cast<std::uint64_t>(link) * shentsize;
      std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
      r.need(stroff, strsize, "string table");
      // An incomplete entry at the end is ignored: 40 bytes of 16-byte entries give two symbols.
      // The 64-bit counter keeps e + entsize from wrapping.
      for (std::uint64_t e = 0; e + entsize <= symsize; e += entsize) {
        std::uint64_t sym = symoff + e;
        std::uint32_t nameoff = r.u32(sym);
        std::uint32_t value = r.u32(sym + 4), ssize = r.u32(sym + 8);
        // Read without a check of its own; the need call on the whole symbol table covers it.
        unsigned info = *r.at(sym + 12);
        std::uint16_t shndx = r.u16(sym + 14);
        unsigned kind = info & 0xF;
        // Keeps only functions and objects defined in an ordinary section. Undefined symbols and
        // those with reserved indexes, such as absolute values, have no place in the image.
        if ((kind != kSttFunc && kind != kSttObject) || shndx == kShnUndef || shndx >= kShnLoReserve) continue;
        if (nameoff >= strsize) r.fail("symbol name outside the string table");
        const char* s = reinterpret_cast<const char*>(r.at(stroff + nameoff));
        // The scan ends at the string table's end as well as at a zero byte, so a missing
        // terminator is reported instead of being read past.
        std::size_t len = 0;
        while (nameoff + len < strsize && s[len] != '\0') ++len;
        if (nameoff + len == strsize) r.fail("unterminated symbol name");
        if (len == 0) continue;
        ElfSymbol out;
        out.name.assign(s, len);
        out.function = kind == kSttFunc;
        out.global = (info >> 4) != 0;  // STB_GLOBAL or STB_WEAK
        out.weak = (info >> 4) == 2;    // STB_WEAK
        // Thumb function symbols have bit 0 set; clearing it turns 0x08000101 into 0x08000100, the
        // address of the first instruction.
        out.address = out.function ? (value & ~1u) : value;
        out.size = ssize;
        img.symbols_.push_back(std::move(out));
      }
      // An executable has one symbol table (System V ABI). Reading only the first keeps the work
      // in proportion to the file when a damaged section table names a table many times.
      break;
    }
  }
  // The stable sort keeps symbols with equal addresses in file order, which makes the choice
  // between equals in symbol_at repeatable.
  std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                   [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
  return img;
}

std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
  // The list is in address order, so of several symbols with one name the lowest address is
  // returned.
  for (const ElfSymbol& s : symbols_)
    if (s.name == name) return s.address;
  return std::nullopt;
}

const ElfSymbol* ElfImage::symbol_at(std::uint32_t addr) const {
  // Among the symbols that cover addr (a zero-sized one, such as an alias made by .thumb_set,
  // covers only its own address), prefer a function, then one with a size, then a global one
  // (strong before weak), then one not named like a reserved symbol, then the nearest: so an
  // address in Default_Handler reads as Default_Handler rather than as one of the weak IRQ
  // handler names bound to it, which share its address and size.
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                             [](std::uint32_t a, const ElfSymbol& s) { return a < s.address; });
  const ElfSymbol* best = nullptr;
  int best_score = -1;
  // Walks back from the last symbol starting at or below addr. The cap of 256 bounds the work for
  // each lookup; a covering symbol further back than that is not found.
  for (int n = 0; it != symbols_.begin() && n < 256; ++n) {
    --it;
    std::uint32_t off = addr - it->address;
    // Comparing the offset with the size avoids address + size, which could wrap.
    if (!(off < it->size || (it->size == 0 && off == 0))) continue;
    // Each of the first two weights exceeds the sum of all that follow (16 over 13, 8 over 5), so
    // a lower criterion cannot outvote them. A sized strong global function scores 29, a weak one
    // 27. name[0] exists because parse drops empty names.
    int score = (it->function ? 16 : 0) + (it->size > 0 ? 8 : 0) + (it->global ? 2 : 0) +
                (it->global && !it->weak ? 2 : 0) +
                (it->name[0] != '_' ? 1 : 0);  // reserved names (_start, __end__) only as a last resort
    // Strictly greater, so among equal scores the first one met, which is the nearest, stays.
    if (score > best_score) {
      best = &*it;
      best_score = score;
    }
  }
  return best;
}

std::string ElfImage::describe(std::uint32_t addr) const {
  const ElfSymbol* s = symbol_at(addr);
  if (s == nullptr) return hex(addr);
  if (addr == s->address) return s->name;
  // Reached only for symbols with a size, since a zero-sized one covers just its own address and
  // has returned above.
  return s->name + "+" + hex(addr - s->address, 1);
}

}  // namespace gcsim
