// ELF loading: what is refused (one line naming the file and the reason) and what is kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "board_fixture.hpp"
#include "sim/cpu/elf.hpp"

namespace gcsim::test {
namespace {

// Reads a whole file into memory so that a test can damage a copy and hand it to ElfImage::parse.
// A path that cannot be opened yields an empty vector, not an error, so a caller that patches
// offsets has to check the size first.
std::vector<std::uint8_t> bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The streambuf iterators take raw bytes; formatted extraction would skip those that look like
  // white space.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Stores v little-endian, lowest byte first: 0x30000000 becomes 00 00 00 30. There is no bounds
// check, so off + 4 must not exceed the size of the buffer.
void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The inverse of put32. The top byte is widened to unsigned before its shift so that a value of
// 0x80 or more does not land in the sign bit of an int.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

// One way to spoil a valid image. The mutation works in place and may change the length as well as
// the contents.
struct BadImage {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> mutate;
  const char* reason;  // expected in the message
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }

class ElfRefusal : public ::testing::TestWithParam<BadImage> {};

// Each row starts from a fresh copy of a valid program, so the mutation is the only reason to
// refuse it.
TEST_P(ElfRefusal, RefusedWithOneLineNamingFileAndReason) {
  std::vector<std::uint8_t> b = bytes_of(program("frame"));
  // An ELF32 file header is 52 bytes long; the mutations below index into it without checking.
  ASSERT_GT(b.size(), 52u);
  GetParam().mutate(b);
  try {
    ElfImage::parse(b.data(), b.size(), "fw.elf", kLoadable);
    FAIL() << "accepted an image that should be refused (" << GetParam().name << ")";
  } catch (const ElfError& e) {
    std::string msg = e.what();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind("fw.elf: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(GetParam().reason), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// Program header 0 of the test programs is the flash segment: p_paddr at phoff + 12.
std::size_t phdr(const std::vector<std::uint8_t>& b, unsigned i) { return get32(b, 28) + 32u * i; }

// Offsets below 52 patch the file header: 28 holds the position of the program headers, 32 that of
// the section headers. Offsets added to phdr() patch a program header: +4 file offset, +12 load
// address, +16 file size, +20 memory size. The truncated program headers case keeps 20 bytes of
// the first 32-byte entry.
INSTANTIATE_TEST_SUITE_P(
    Table, ElfRefusal,
    ::testing::Values(
        BadImage{"not ELF",
                 [](auto& b) {
                   // Six bytes are also too few for a header, yet the expected reason is the
                   // missing magic. The magic therefore has to be judged before the length; the
                   // 40-byte case, which keeps its magic, is the one reported as truncated.
                   b.assign({'#', '!', '/', 'b', 'i', 'n'});
                 },
                 "not an ELF file"},
        BadImage{"empty", [](auto& b) { b.clear(); }, "not an ELF file"},
        BadImage{"64-bit", [](auto& b) { b[4] = 2; }, "64-bit"},
        BadImage{"big-endian", [](auto& b) { b[5] = 2; }, "big-endian"},
        BadImage{"wrong machine",
                 [](auto& b) {
                   // The machine field is 16 bits wide, so both bytes are written to make the
                   // reported number exactly 62.
                   b[18] = 62;
                   b[19] = 0;
                 },
                 "wrong machine 62"},
        BadImage{"relocatable", [](auto& b) { b[16] = 1; }, "not an executable"},
        BadImage{"segment outside memory", [](auto& b) { put32(b, phdr(b, 0) + 12, 0x30000000u); }, "outside flash"},
        BadImage{"segment runs past flash end", [](auto& b) { put32(b, phdr(b, 0) + 12, 0x080FFFF0u); },
                 "outside flash"},
        BadImage{"filesz > memsz", [](auto& b) { put32(b, phdr(b, 0) + 16, get32(b, phdr(b, 0) + 20) + 4); },
                 "file size exceeds memory size"},
        BadImage{"truncated header", [](auto& b) { b.resize(40); }, "truncated"},
        BadImage{"truncated program headers", [](auto& b) { b.resize(get32(b, 28) + 20); }, "truncated"},
        BadImage{"segment data past the end", [](auto& b) { put32(b, phdr(b, 0) + 4, 0xFFFFFF00u); }, "truncated"},
        BadImage{"section table past the end", [](auto& b) { put32(b, 32, 0x7FFFFFF0u); }, "truncated"},
        BadImage{"no program headers",
                 [](auto& b) {
                   // Clears both bytes of the 16-bit program header count; the headers themselves
                   // stay in the file.
                   b[44] = 0;
                   b[45] = 0;
                 },
                 "no program headers"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "filesz > memsz" becomes
      // "filesz___memsz". Two rows must not become equal this way. The cast keeps a negative char
      // out of isalnum, where it would be undefined.
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(ElfTest, MissingFileNamed) {
  try {
    ElfImage::load("/nonexistent/fw.elf", kLoadable);
    FAIL();
  } catch (const ElfError& e) {
    // The full text is compared, including the system's wording for the error.
    EXPECT_STREQ(e.what(), "/nonexistent/fw.elf: cannot open file (No such file or directory)");
  }
}

TEST(ElfTest, KeepsSegmentsAtLoadAddressesAndSymbols) {
  ElfImage img = ElfImage::load(program("frame"), kLoadable);
  ASSERT_EQ(img.segments().size(), 2u);
  EXPECT_EQ(img.segments()[0].load_address, 0x08000000u);
  EXPECT_EQ(img.segments()[1].load_address, 0x20000000u);
  auto handler = img.symbol("IRQ5_Handler");
  ASSERT_TRUE(handler);
  // An odd address would not match the program counter, and describe() below could not name the
  // function's first instruction without an offset.
  EXPECT_EQ(*handler & 1u, 0u) << "Thumb bit must be cleared from function symbols";
  EXPECT_EQ(img.describe(*handler), "IRQ5_Handler");
  EXPECT_EQ(img.describe(*handler + 4), "IRQ5_Handler+0x4");
  // Comparing the optional with a value also fails when the symbol is absent, so no separate check
  // is needed.
  EXPECT_EQ(img.symbol("seen_sp"), 0x20000000u);
  EXPECT_EQ(img.describe(0x20000000u), "seen_sp");
  // Default_Handler shares its address with the weak IRQ handler aliases; the sized global wins.
  auto def = img.symbol("Default_Handler");
  ASSERT_TRUE(def);
  EXPECT_EQ(img.describe(*def), "Default_Handler");
  // An address that no symbol covers is printed as plain hex, not as a huge offset from the last
  // symbol.
  EXPECT_EQ(img.describe(0x08090000u), "0x08090000");
  EXPECT_FALSE(img.symbol("no_such_symbol"));
}

// A parser that appended symbols for every symbol table header would multiply the list by the
// number of sections. The count from the untouched file is the reference.
TEST(ElfTest, SectionTableNamingTheSymbolTableOverAndOverReadsItOnce) {
  std::vector<std::uint8_t> b = bytes_of(program("frame"));
  const std::size_t before = ElfImage::parse(b.data(), b.size(), "fw.elf", kLoadable).symbols().size();
  ASSERT_GT(before, 10u);
  // Every section header becomes a copy of the symbol table's header (SHT_SYMTAB = 2).
  const std::uint32_t shoff = get32(b, 32);
  const unsigned shnum = b[48] | (b[49] << 8);
  // Zero can mean "not found" because the file header occupies offset 0.
  std::size_t symtab = 0;
  for (unsigned i = 0; i < shnum; ++i)
    if (get32(b, shoff + 40u * i + 4) == 2) symtab = shoff + 40u * i;
  ASSERT_NE(symtab, 0u);
  // The header is copied out first, since the loop below overwrites the table it comes from.
  std::vector<std::uint8_t> header(b.begin() + symtab, b.begin() + symtab + 40);
  // Keep the string table the copies link to.
  const std::size_t strtab = shoff + 40u * get32(b, symtab + 24);
  // Without the string table the copied headers would link to a section that no longer holds the
  // names.
  for (unsigned i = 0; i < shnum; ++i)
    if (shoff + 40u * i != strtab) std::copy(header.begin(), header.end(), b.begin() + shoff + 40u * i);
  ElfImage img = ElfImage::parse(b.data(), b.size(), "fw.elf", kLoadable);
  EXPECT_EQ(img.symbols().size(), before) << "each symbol once";
  EXPECT_EQ(img.describe(*img.symbol("IRQ5_Handler")), "IRQ5_Handler");
}

// Files the loader must not read as an image, each refused with a line that names it.
struct NotAnImageFile {
  const char* name;
  std::function<std::string()> make;  // returns the path
  const char* reason;
};

void PrintTo(const NotAnImageFile& c, std::ostream* os) { *os << c.name; }

class ElfFileRefusal : public ::testing::TestWithParam<NotAnImageFile> {};

// The endless device matters here: a loader that read until end of file would never return from
// it, so the type has to be checked before the contents.
TEST_P(ElfFileRefusal, NamesTheFileWithoutReadingIt) {
  const std::string path = GetParam().make();
  try {
    ElfImage::load(path, kLoadable);
    FAIL() << "loaded " << path;
  } catch (const ElfError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ElfFileRefusal,
    ::testing::Values(NotAnImageFile{"Directory", [] { return ::testing::TempDir(); }, "is a directory"},
                      NotAnImageFile{"EndlessDevice", [] { return std::string("/dev/zero"); }, "not a regular file"},
                      NotAnImageFile{"FileLargerThanAnyImage",
                                     [] {
                                       // Sparse: 65 MiB of nothing, created in no time.
                                       std::string p = ::testing::TempDir() + "huge.elf";
                                       // The literal is split because a hex escape takes every hex
                                       // digit that follows, and the E would become part of it.
                                       // The temporary stream closes at the end of the statement,
                                       // before truncate extends the file.
                                       std::ofstream(p, std::ios::binary) << "\x7f"
                                                                             "ELF";
                                       // 65 << 20 is 68157440, the size quoted in the expected
                                       // message and 1 MiB above the limit.
                                       EXPECT_EQ(::truncate(p.c_str(), 65ll << 20), 0);
                                       return p;
                                     },
                                     "file too large (68157440 bytes; an image for this board is at most 64 MiB)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A minimal ELF32 ARM executable with the given PT_LOAD segments (paddr, vaddr, bytes, memsz).
struct Seg {
  std::uint32_t paddr, vaddr;
  std::vector<std::uint8_t> bytes;
  std::uint32_t memsz;
};

// Lays out the file header, then one 32-byte program header per segment, then the segment data
// back to back. With three segments the data starts at 52 + 96 = 148. At least one segment is
// required, because the entry point is taken from the first. No section table is written, so such
// an image carries no symbols.
std::vector<std::uint8_t> build_elf(const std::vector<Seg>& segs) {
  std::vector<std::uint8_t> b(52 + 32 * segs.size(), 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  auto put16 = [&](std::size_t off, std::uint16_t v) { b[off] = v & 0xFF, b[off + 1] = v >> 8; };
  put16(16, 2);   // ET_EXEC
  put16(18, 40);  // EM_ARM
  put32(b, 20, 1);
  put32(b, 24, segs[0].paddr | 1);
  put32(b, 28, 52);
  put16(40, 52);
  put16(42, 32);
  put16(44, static_cast<std::uint16_t>(segs.size()));
  put16(46, 40);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::size_t ph = 52 + 32 * i;
    put32(b, ph, 1);  // PT_LOAD
    // The current end of the buffer is where this segment's bytes are about to go, so this must be
    // stored before the insert below.
    put32(b, ph + 4, static_cast<std::uint32_t>(b.size()));
    put32(b, ph + 8, segs[i].vaddr);
    put32(b, ph + 12, segs[i].paddr);
    put32(b, ph + 16, static_cast<std::uint32_t>(segs[i].bytes.size()));
    put32(b, ph + 20, segs[i].memsz);
    put32(b, ph + 24, 7);
    b.insert(b.end(), segs[i].bytes.begin(), segs[i].bytes.end());
  }
  return b;
}

// 0x11223344 becomes the bytes 44 33 22 11.
std::vector<std::uint8_t> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

// The second segment has 4 bytes in flash at 0x08000008 but 64 in RAM. Filling the other 60 after
// its load address would wipe the table at 0x0800000C.
TEST(ElfLoad, ASegmentLargerInMemoryThanInTheFileLeavesFlashAsProgrammed) {
  // Vectors, then the flash image of .data (4 bytes, run-time address 0x20000000, 64 bytes at run
  // time), then a constant table that the linker placed right after it.
  const std::vector<std::uint8_t> image = build_elf({
      {0x08000000u, 0x08000000u, le_words({0x20001000u, 0x08000009u}), 8},
      {0x08000008u, 0x20000000u, le_words({0x11223344u}), 64},
      {0x0800000Cu, 0x0800000Cu, le_words({0xCAFEF00Du, 0x600DF00Du}), 8},
  });
  ElfImage img = ElfImage::parse(image.data(), image.size(), "table.elf", kLoadable);
  Scheduler sched;
  ClockSignal hclk{"HCLK", hz(16'000'000)};
  Diagnostics diag;
  Bus bus;
  Cpu cpu(bus, sched, hclk, diag, kChipMemory);
  const std::uint32_t ram_garbage = 0xA5A5A5A5u;
  // RAM starts out non-zero, so zeros read back later can only come from the load.
  for (std::uint32_t a = 0x20000000u; a < 0x20000040u; a += 4) cpu.write_memory(a, &ram_garbage, 4);
  cpu.load(img);
  EXPECT_EQ(cpu.read_word(0x08000008u), 0x11223344u) << "the .data image";
  EXPECT_EQ(cpu.read_word(0x0800000Cu), 0xCAFEF00Du) << "the table after it, not the zero fill";
  EXPECT_EQ(cpu.read_word(0x08000010u), 0x600DF00Du);
  EXPECT_EQ(cpu.read_word(0x08000014u), 0xFFFFFFFFu) << "flash beyond the image stays erased";
  // Starts at the second word because the first belongs to the segment's file bytes, not to the
  // fill.
  for (std::uint32_t a = 0x20000004u; a < 0x20000040u; a += 4)
    EXPECT_EQ(cpu.read_word(a), 0u) << "the zero fill lies at the run-time address, word at 0x" << std::hex << a;
}

// The 4 file bytes fit in flash, so only the fill can be refused: it starts at 0x3FFFFF00 + 4 and
// is 64 - 4 = 60 bytes long.
TEST(ElfLoad, AZeroFillOutsideTheMemoriesIsRefused) {
  const std::vector<std::uint8_t> image = build_elf({
      {0x08000000u, 0x08000000u, le_words({0x20001000u, 0x08000009u}), 8},
      {0x08000008u, 0x3FFFFF00u, le_words({0x11223344u}), 64},
  });
  try {
    ElfImage::parse(image.data(), image.size(), "fw.elf", kLoadable);
    FAIL() << "accepted a zero fill at 0x3FFFFF04";
  } catch (const ElfError& e) {
    EXPECT_STREQ(
        e.what(),
        "fw.elf: segment 1 at 0x08000008: its 60 zero-filled bytes at 0x3FFFFF04 lie outside flash, SRAM and CCM RAM");
  }
}

}  // namespace
}  // namespace gcsim::test
