#pragma once
// The cycle model of the processor: the Cortex-M4's own cycle counts per instruction class and the
// STM32F4 flash interface in front of it, in three timings that bound what silicon can do.
//
// Instructions (classes in block.hpp, from the processor's instruction timing table). A block's
// cost is decided once, when it is first seen under a configuration (timing, FLASH_ACR, extra
// fetch cost), as the sum of its instructions with the pairing rules between neighbours:
//   * a single load or store right after a load pipelines and takes 1 cycle (N back-to-back loads
//     take N+1), unless its address uses the register the previous load wrote; nothing pipelines
//     after a store;
//   * VDIV/VSQRT (14) and VMLA/VFMA and their kin (3) issue in 1 cycle and the FPU works on while
//     the integer pipeline goes on: the next instruction that uses an FP register waits for the
//     result (fastest, typical; typical charges what is left at the block's end; slowest counts
//     them whole and overlaps nothing);
//   * a load or store whose address uses a register written by the instruction just before (not a
//     load) waits 1 cycle: the register bank has no forwarding path to the address generator;
//   * a taken branch adds the pipeline refill P; B, BL and CBZ/CBNZ have their target in the
//     encoding, BX, BLX Rm, TBB/TBH and every load or data-processing write to PC do not;
//   * IT folds onto a preceding 16-bit instruction (0 cycles), otherwise takes 1.
// Only what depends on the run is left for run time, once per block: whether the block's closing
// conditional branch was taken (the next block is not the fall-through) and which flash line the
// fetch enters.
//
// Flash (RM0090, embedded flash interface): code is read in 128-bit lines, and a read takes
// FLASH_ACR.LATENCY + 1 HCLK cycles, so fetching from a line that is not held stalls LATENCY cycles.
//   * all accelerators off: only the line being executed is held; each line entered, sequentially
//     or by a branch, stalls LATENCY cycles; a literal load (LDR Rt, [PC, #imm]) from flash stalls
//     LATENCY cycles too (a D-Code read, which does not disturb the instruction line);
//   * PRFTEN: the next sequential line is read while the current one executes, so a sequential
//     entry stalls only for what the cycles spent in the previous line did not cover; a branch to
//     another line stalls in full;
//   * ICEN: 64 lines of 128 bits, kept fully associative with least-recently-used replacement (the
//     manual gives the size, not the organisation: a choice, covered by the bounds); a line found
//     there does not stall;
//   * DCEN: 8 lines for literal loads, organised the same way;
//   * SRAM and CCM read at no wait state;
//   * a load through a register (a const table, a string, the .data image) from flash is a D-Code
//     read as a literal load is: LATENCY cycles on a D-cache miss (DCEN off, or a line the 8 do
//     not hold) under typical, LATENCY + 1 whatever DCEN under slowest, none under fastest. Its
//     address is worked out when its block starts, from the registers then and the block's own
//     constants, literals and additions before it (block.hpp); an address the block computes in
//     another way is taken for SRAM.
// Unaligned accesses (LDR/STR, LDRH/STRH; the other forms fault): a word at a halfword boundary
// one cycle more, at an odd address two, a halfword at an odd address one; typical and slowest,
// their addresses found as above.
//
// Timings:
//   typical  P = 1 for a branch with its target in the encoding, 2 for one without; divide from
//            its operands (2 + a cycle per 3 bits of quotient, at most 12), 7 when the block does
//            not tell them; exception entry 12 cycles,
//            return 10 and tail-chaining 6 from the return instruction on (its own 1 + P
//            included); the flash as above.
//   fastest  a lower bound for any STM32F407 at this clock: every instruction at its least count
//            (divide 2, IT 0), P = 1, no address-dependency stall, no wait state or flash stall at
//            all; entry 12, return 10, tail-chain 6, the return instruction's 1 + P included.
//   slowest  the largest counts: P = 3, divide 12, IT 1, no pipelining of loads, every line entered
//            and every literal load a fresh flash read whatever the accelerator holds (a literal
//            load one cycle more for contention with the fetch); entry and return 12, and 17 more
//            each way when the FP context is stacked (lazy stacking not counted on); tail-chain 6;
//            all on top of the return instruction's 1 + P.
// Peripherals (RM0090 2.1, bus matrix; 2.3, memory map; the AHB-APB bridges), charged at run time
// at the access itself, so a polling loop pays them on every pass and idle fast-forward jumps by
// the period it measured with them. p is the APB's prescaler (HCLK / PCLKx, from RCC_CFGR):
//   * an APB access (APB1 0x40000000-0x40007FFF, APB2 0x40010000-0x4001FFFF) takes the bridge two
//     PCLK cycles, 2p HCLK cycles; a load waits for its data that long: 2p - 2 cycles more than
//     its own count under fastest (its own two cycles overlap two of them), 2p more under typical
//     (one more for the bridge to hand the data back across the clock domains), 3p under slowest
//     (up to p - 1 more waiting for the PCLK edge);
//   * a store goes into the write buffer in its own cycle; the buffer drains for 2p - 1 (fastest),
//     2p + 1 (typical) or 3p + 1 (slowest) cycles, and the next peripheral access waits until it
//     has (the buffer holds one store);
//   * AHB1/AHB2 peripherals (GPIO, RCC, the flash interface; 0x40020000-0x5FFFFFFF) answer at
//     zero wait states through the bus matrix: no cost beyond the instruction's, one cycle more
//     per access under slowest (arbitration), and a buffered store drains in 1 (2) cycles;
//   * the core's own registers (0xE0000000 up) are on its private bus: no cost.
// Under slowest the prescaler is taken as it stands, not larger: it is the chip's configuration.
// A store to a peripheral that an SRAM access follows is not waited for (the SRAM accesses are not
// seen at run time): a lower bound for that case under typical and slowest.
//
// An extra fetch cost (a fault injection: "a processor much slower than designed") adds that many
// cycles to every instruction fetched from flash, whatever the timing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/core/enum_names.hpp"
#include "sim/core/flash_settings.hpp"
#include "sim/cpu/block.hpp"
#include "sim/cpu/memory_map.hpp"

namespace gcsim {

enum class Timing { Typical, Fastest, Slowest };

inline constexpr EnumName<Timing> kTimingNames[] = {
    {Timing::Typical, "typical"},
    {Timing::Fastest, "fastest", "no STM32F407 is faster: a wait that passes is safe on every device"},
    {Timing::Slowest, "slowest"}};
inline const char* timing_name(Timing t) { return name_of(kTimingNames, t); }

class CycleModel {
 public:
  static constexpr std::uint32_t kLineBytes = 16;
  static constexpr unsigned kIcacheLines = 64, kDcacheLines = 8;
  static constexpr unsigned kTypicalDivide = 7;
  // Cortex-M4 TRM 5.5.1: from the return instruction to the first instruction of the interrupted
  // code, and from it to the first instruction of the next handler.
  static constexpr std::uint32_t kReturnLatency = 10, kTailChainLatency = 6;
  static constexpr std::uint32_t kNoLine = 0xFFFFFFFFu;

  // Main flash and its boot alias, where the chip places them.
  CycleModel(const MemoryRegion& flash, const MemoryRegion& alias)
      : main_(flash),
        alias_(alias),
        icache_(kIcacheLines, flash.size / kLineBytes),
        dcache_(kDcacheLines, flash.size / kLineBytes) {}
  bool in_flash(std::uint32_t a) const { return main_.contains(a) || alias_.contains(a); }
  // The line an address is fetched from; the boot alias shares the lines of main flash.
  std::uint32_t line_of(std::uint32_t a) const {
    return (main_.contains(a) ? a - main_.base : a - alias_.base) / kLineBytes;
  }

  void set_timing(Timing t);
  Timing timing() const { return timing_; }
  void set_flash(const FlashConfig& f);
  const FlashConfig& flash() const { return flash_; }
  void set_extra_fetch(unsigned n);
  // FLASH_ACR.ICRST / DCRST: the caches forget their lines.
  void flush_caches();
  // A reset of the core: no line held, the caches empty, the write buffer drained.
  void reset();

  // Changes with every setting above: a block costed under another generation is costed again.
  std::uint32_t generation() const { return generation_; }
  // Fills the costs of a decoded block for the present configuration.
  void cost(BlockInfo& b) const;
  // At run time, before a block with fetch_wait set executes: the cycles its fetch stalls on
  // entering its first flash line. `fell_through`: the block follows the previous one in sequence.
  std::uint32_t enter(const BlockInfo& b, bool fell_through);
  // After enter(): the cycles before each instruction with the stalls that fall inside the block
  // placed at their instructions (ninsn + 1 entries), or null when none does.
  const std::uint32_t* placed_before() const { return placed_ ? placed_before_.data() : nullptr; }

  // Where the values of run-time operands are read when a block starts: the core registers
  // (Unicorn ids, `n` of them) and words of memory (literals).
  struct OperandReader {
    void (*registers)(void* context, const int* ids, std::uint32_t* values, int n) = nullptr;
    std::uint32_t (*word)(void* context, std::uint32_t addr) = nullptr;
    void* context = nullptr;
  };
  void set_operand_reader(OperandReader r) { reader_ = std::move(r); }
  // The registers read for operands are read again unless every block run since kept them
  // (BlockInfo::kept_regs): after a block ran, registers_kept(its kept_regs); after anything else
  // that may write registers (exception entry or return, the debugger, a loop advanced in closed
  // form, the start of a slice), forget_registers().
  void registers_kept(std::uint16_t kept) { entry_known_ &= kept; }
  void forget_registers() { entry_known_ = 0; }
  // Cycles of SDIV/UDIV for these operands under typical timing (2-12, early termination).
  static unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

  // HCLK / PCLK1 and HCLK / PCLK2 (RCC_CFGR PPRE1, PPRE2): 1, 2, 4, 8 or 16.
  void set_apb_prescalers(unsigned apb1, unsigned apb2);
  // At an access to a peripheral by an instruction that starts at cycle `at`: the cycles the core
  // waits before the access is made (a buffered store still draining) and after it, before the
  // next instruction (a load's data from a slow bus).
  struct BusStall {
    std::uint32_t before = 0, after = 0;
  };
  BusStall peripheral_access(std::uint32_t addr, bool write, std::uint64_t at);

  std::uint32_t entry_cycles(bool fp_frame) const;
  std::uint32_t return_cycles(bool fp_frame) const;
  std::uint32_t tail_chain_cycles() const;
  unsigned refill(BranchKind k) const;

  // Checkpoints: the configuration, the caches, the prefetched line and the write buffer. What is
  // only remembered to save work (registers read at a block's start, a quiet block) is forgotten
  // on restore, and the cost generation moves on to one no block was costed under.
  struct State;
  State save() const;
  void restore(const State& s);

 private:
  // A fully associative cache of flash lines with least-recently-used replacement. Every line of
  // flash has its slot (or none) in a table, and the slots are kept in order of use in a list, so
  // a lookup costs the same whatever the number of lines held.
  class Lru {
   public:
    Lru(unsigned capacity, std::uint32_t flash_lines);
    bool lookup(std::uint32_t l);  // true on a hit; a miss takes the line in, evicting the least recent
    void clear();
    // The lines held and their order, without the index by flash line (which it rebuilds).
    struct State {
      std::uint32_t line[kIcacheLines] = {};
      std::uint8_t prev[kIcacheLines] = {}, next[kIcacheLines] = {};
      std::uint8_t head = kNone, tail = kNone;
      unsigned size = 0;
    };
    State save() const;
    void restore(const State& s);

   private:
    static constexpr std::uint8_t kNone = 0xFF;
    void unlink(std::uint8_t s);
    void push_front(std::uint8_t s);
    std::vector<std::uint8_t> slot_of_;  // by flash line
    std::uint32_t line_[kIcacheLines] = {};
    std::uint8_t prev_[kIcacheLines] = {}, next_[kIcacheLines] = {};
    std::uint8_t head_ = kNone, tail_ = kNone;  // most and least recently used
    unsigned size_ = 0, capacity_;
  };
  std::uint32_t line_stall(std::uint32_t line, bool sequential, std::uint32_t covered);
  std::uint32_t operand_stall(const RunTimeOperand& o, const std::uint32_t* entry, bool& quiet);
  std::uint32_t value_of(const TracedValue& v, const std::uint32_t* entry) const;
  void place(const BlockInfo& b, std::uint32_t insn, std::uint32_t stall);
  OperandReader reader_;
  std::uint32_t entry_[15] = {};  // registers as read at a block's start, those in entry_known_ current
  std::uint16_t entry_known_ = 0;
  std::uint64_t entry_reads_ = 0;  // counts the reads into entry_
  // The last block whose operands all came out as accesses that cost nothing and touch no cache
  // (not flash, aligned), from registers only, and the read of entry_ they came from: while the
  // same registers are known they come out the same.
  struct Quiet {
    const BlockInfo* block = nullptr;
    std::uint32_t addr = 0, size = 0, generation = 0;
    std::uint64_t reads = 0;
  } quiet_;

  MemoryRegion main_, alias_;
  Timing timing_ = Timing::Typical;
  FlashConfig flash_;
  unsigned extra_fetch_ = 0;
  std::uint32_t generation_ = 1;
  unsigned apb1_ = 1, apb2_ = 1;
  std::uint64_t write_buffer_free_ = 0;  // the cycle the buffered peripheral store has drained by
  bool placed_ = false;
  std::vector<std::uint32_t> placed_before_;
  std::uint32_t held_line_ = kNoLine;
  std::uint32_t held_cycles_ = 0;
  Lru icache_;
  Lru dcache_;
};

struct CycleModel::State {
  Timing timing = Timing::Typical;
  FlashConfig flash;
  unsigned extra_fetch = 0, apb1 = 1, apb2 = 1;
  std::uint64_t write_buffer_free = 0;
  std::uint32_t held_line = kNoLine, held_cycles = 0;
  Lru::State icache, dcache;
};

}  // namespace gcsim
