/*
 * Lets a debugger drive a simulated board forwards and backwards. Going back restores a saved
 * checkpoint and replays from there, making the debugger's own changes again at the instruction
 * counts where they were first made. Those changes sit in changes_ in order of count, and applied_
 * says how many of them are on the board now; the rest were undone by going back. A change is
 * first made on the board and then handed to record(), which cuts off the undone part and drops
 * checkpoints that no longer fit. Breakpoint and watchpoint requests only alter sets, which sync()
 * passes to the processor before it runs. A reset builds a new board, moves flash changes into
 * flash_ and starts an empty history through adopt().
 */
#include "sim/gdb/board_target.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/core/text.hpp"
#include "sim/stm32f407/map.hpp"
#include "sim/trace/lcd_box.hpp"

namespace gcsim::gdb {

namespace {

// Device time between polls of the client while running: short enough to answer Ctrl-C at once,
// long enough that polling costs nothing.
constexpr Picos kSlice = 50 * kPsPerMs;
// A step back that lands inside an IT block (which runs as one unit) lands after it; this many
// earlier counts are tried before giving up.
constexpr unsigned kMaxStepBackTries = 6;
// The STM32F407's debug comparators: the FPB's six for instruction addresses, the DWT's four for
// data addresses (each an aligned range of 2^MASK bytes, MASK up to 15).
constexpr std::size_t kHardwareBreakpoints = 6, kWatchpoints = 4;
constexpr std::uint32_t kLargestWatch = 0x8000, kFpbCodeEnd = 0x20000000;

// Turns a debugger register number into Unicorn's, relying on R0 to R12 being consecutive there.
// -1 means an unknown number, which the callers report as false; they handle the D registers
// before coming here.
int uc_id(unsigned regno) {
  if (regno <= 12) return UC_ARM_REG_R0 + static_cast<int>(regno);
  switch (regno) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case kRegPc: return UC_ARM_REG_PC;
    case kRegXpsr: return UC_ARM_REG_XPSR;
    case kRegMsp: return UC_ARM_REG_MSP;
    case kRegPsp: return UC_ARM_REG_PSP;
    case kRegPrimask: return UC_ARM_REG_PRIMASK;
    case kRegBasepri: return UC_ARM_REG_BASEPRI;
    case kRegFaultmask: return UC_ARM_REG_FAULTMASK;
    case kRegControl: return UC_ARM_REG_CONTROL;
    case kRegFpscr: return UC_ARM_REG_FPSCR;
    default: return -1;
  }
}

// Finds the flash, alias, SRAM or CCM block holding `a`. `end` is one past its last byte, so `end
// - a` bytes can be copied at once. Both outputs stay untouched when the result is false, which
// sends the callers to the peripheral bus instead.
bool plain_memory(std::uint32_t a, std::uint32_t& end, bool& writable) {
  for (const auto* b : {&stm32f407::kFlash, &stm32f407::kFlashAlias, &stm32f407::kSram, &stm32f407::kCcm}) {
    if (b->contains(a)) {
      end = b->base + b->size;
      writable = b == &stm32f407::kSram || b == &stm32f407::kCcm;
      return true;
    }
  }
  return false;
}

// The instruction at `pc` writes PRIMASK: CPSIE/CPSID with the I bit, or MSR to PRIMASK (SYSm 16).
bool writes_primask(Board& b, std::uint32_t pc) {
  // Thumb code is a row of little-endian halfwords. CPSID i is 0xB672: masked with 0xFFE8 it gives
  // 0xB660, and bit 1 says that PRIMASK is meant. CPSID f, 0xB671, passes the same mask but has
  // bit 1 clear, so it returns false.
  std::uint8_t bytes[4] = {};
  if (!b.cpu.read_memory(pc, bytes, 4)) return false;
  const unsigned first = bytes[0] | (bytes[1] << 8), second = bytes[2] | (bytes[3] << 8);
  if ((first & 0xFFE8u) == 0xB660u) return (first & 2u) != 0;
  return (first & 0xFFF0u) == 0xF380u && (second & 0xF000u) == 0x8000u && (second & 0xFFu) == 0x10u;
}

// Host time from a clock that never runs backwards, so the difference of two calls can serve as
// the cost of a stretch of running.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

BoardTarget::BoardTarget(BoardConfig config, ElfImage image, Picos end, std::function<void(Board&)> on_new_board)
    : config_(std::move(config)), image_(std::move(image)), end_(end), on_new_board_(std::move(on_new_board)) {
  adopt(fresh_board());
}

// Makes `b` the current board. The armed sets must mirror exactly what arm() gave its processor,
// or sync() would later skip or repeat an entry. The checkpoint taken here stays at index 0 for
// the board's whole life, so checkpoints_ is not empty once this has run. applied_ must already be
// right, because that checkpoint stores it.
void BoardTarget::adopt(std::unique_ptr<Board> b) {
  board_ = std::move(b);
  arm(*board_);
  armed_breakpoints_.clear();
  for (const auto& bp : breakpoints_) armed_breakpoints_.insert(bp.first);
  armed_watches_ = watches_;
  // A checkpoint belongs to the board that took it: a new board starts a new history.
  checkpoints_.clear();
  checkpoint_bytes_ = 0;
  since_checkpoint_ = 0;
  take_checkpoint(0);
  if (on_new_board_) on_new_board_(*board_);
}

// --- checkpoints ------------------------------------------------------------------------------

void BoardTarget::take_checkpoint(double cost) {
  // Saves the board together with the number of changes it already holds, so that a replay knows
  // which one to make next. `cost` is the host time spent running since the checkpoint before it.
  Checkpoint cp;
  cp.at = count();
  cp.time = board_->now();
  cp.changes = applied_;
  cp.cost = cost;
  cp.state = board_->save();
  cp.bytes = cp.state->bytes();
  auto pos = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), cp.at,
                              [](std::uint64_t at, const Checkpoint& c) { return at < c.at; });
  if (pos != checkpoints_.begin() && std::prev(pos)->at == cp.at) return;  // one per instruction count
  checkpoint_bytes_ += cp.bytes;
  checkpoints_.insert(pos, std::move(cp));
  thin_checkpoints();
}

// The latest checkpoint at or before count n: with checkpoints at 0, 500 and 900, both 500 and 700
// give the one at 500. The reference holds only until checkpoints_ is changed.
const BoardTarget::Checkpoint& BoardTarget::checkpoint_before(std::uint64_t n) const {
  auto pos = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), n,
                              [](std::uint64_t at, const Checkpoint& c) { return at < c.at; });
  return pos == checkpoints_.begin() ? checkpoints_.front() : *std::prev(pos);
}

// Forgets checkpoints taken at count `from` or later, or holding more than `changes` changes.
// Going from the back keeps the lower indexes valid after an erase, and the loop ends before index
// 0.
void BoardTarget::drop_checkpoints(std::uint64_t from, std::size_t changes) {
  // The reset's checkpoint holds none of the debugger's changes: it stays true of every history.
  for (std::size_t i = checkpoints_.size(); i-- > 1;) {
    // A checkpoint exactly at `from` goes too: it was taken before the change now being made at
    // that count, and replaying from it would miss that change.
    if (checkpoints_[i].at < from && checkpoints_[i].changes <= changes) continue;
    checkpoint_bytes_ -= checkpoints_[i].bytes;
    // The next checkpoint takes over the cost, so that it still covers the whole gap back to its
    // new predecessor.
    if (i + 1 < checkpoints_.size()) checkpoints_[i + 1].cost += checkpoints_[i].cost;
    checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void BoardTarget::thin_checkpoints() {
  // Past the budget, the checkpoint whose removal joins the two cheapest stretches of running
  // goes, with the stretches weighed by how many checkpoints came after them: older ones thin
  // out first, and going far back replays longer. The reset's stays whatever the budget.
  while (checkpoint_bytes_ > checkpoint_budget_ && checkpoints_.size() > 1) {
    std::size_t victim = 1;
    double best = 0;
    for (std::size_t i = 1; i < checkpoints_.size(); ++i) {
      // Removing checkpoint i makes a replay cover its own stretch and the one after it. With
      // three checkpoints besides the reset's and 2 s per stretch, the values are 4/3, 4/2 and
      // 4/1, so the oldest of the three goes.
      const double after = i + 1 < checkpoints_.size() ? checkpoints_[i + 1].cost : since_checkpoint_;
      const double joined = (checkpoints_[i].cost + after) / static_cast<double>(checkpoints_.size() - i);
      if (i == 1 || joined < best) best = joined, victim = i;
    }
    if (victim + 1 < checkpoints_.size()) checkpoints_[victim + 1].cost += checkpoints_[victim].cost;
    checkpoint_bytes_ -= checkpoints_[victim].bytes;
    checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

// A smaller budget takes effect at once. A budget of 0 leaves just the reset's checkpoint, and
// going back then replays from the start.
void BoardTarget::set_checkpoint_budget(std::size_t bytes) {
  checkpoint_budget_ = bytes;
  thin_checkpoints();
}

// Leaves the board muted for the replay that follows; the caller must call mute(false) when it has
// landed. applied_ is not adjusted here either, since only the caller knows where the replay ends.
void BoardTarget::restore(const Checkpoint& cp) {
  board_->mute(true);
  board_->restore(*cp.state);
}

BoardTarget::~BoardTarget() = default;

std::unique_ptr<Board> BoardTarget::fresh_board() {
  auto b = std::make_unique<Board>(config_);
  b->load(image_);
  // Flash programmed before the last reset stays programmed, as on the device; the reset vector
  // is read again from it.
  if (!flash_.empty()) {
    // The order matters, since programming can only clear bits and an erase sets them: erase then
    // program 0x12 leaves 0x12, the other way round leaves 0xFF.
    for (const Change& c : flash_) apply(*b, c);
    b->cpu.reset();
  }
  return b;
}

// Gives a new processor the full set of requests. The two flags of a watchpoint stand for reads
// and writes: Read gives true, false; Write gives false, true; Access gives both.
void BoardTarget::arm(Board& b) {
  for (const auto& [addr, kind] : breakpoints_) b.cpu.add_breakpoint(addr);
  for (const Watch& w : watches_)
    b.cpu.add_watchpoint(w.addr, w.len, w.kind != WatchKind::Write, w.kind != WatchKind::Read);
}

// Brings the processor's breakpoints and watchpoints into line with the requested sets.
// insert().second is true just for an entry not armed yet, so one that was removed and set again
// between two runs costs nothing.
void BoardTarget::sync(bool step) {
  Cpu& cpu = board_->cpu;
  for (const auto& bp : breakpoints_)
    if (armed_breakpoints_.insert(bp.first).second) cpu.add_breakpoint(bp.first);
  for (const Watch& w : watches_)
    if (armed_watches_.insert(w).second)
      cpu.add_watchpoint(w.addr, w.len, w.kind != WatchKind::Write, w.kind != WatchKind::Read);
  // A step adds but does not remove. What was taken away stays armed until the next continue, and
  // the armed sets keep it on record so that it can be removed then.
  if (step) return;
  for (auto it = armed_breakpoints_.begin(); it != armed_breakpoints_.end();) {
    if (breakpoints_.count(*it)) {
      ++it;
      continue;
    }
    cpu.remove_breakpoint(*it);
    it = armed_breakpoints_.erase(it);
  }
  for (auto it = armed_watches_.begin(); it != armed_watches_.end();) {
    if (watches_.count(*it)) {
      ++it;
      continue;
    }
    // The address, length and flags must be formed as they were when the watchpoint was added, so
    // that the processor finds the same one.
    cpu.remove_watchpoint(it->addr, it->len, it->kind != WatchKind::Write, it->kind != WatchKind::Read);
    it = armed_watches_.erase(it);
  }
}

// --- registers and memory ---------------------------------------------------------------------

bool BoardTarget::read_register(unsigned regno, std::uint64_t& value) {
  Cpu& cpu = board_->cpu;
  // A D register is two neighbouring S registers, the lower one holding the low half: D3 is S6
  // and, shifted up by 32 bits, S7.
  if (regno >= kRegD0 && regno < kRegD0 + 16) {
    int s = UC_ARM_REG_S0 + 2 * static_cast<int>(regno - kRegD0);
    value = cpu.reg(s) | (std::uint64_t{cpu.reg(s + 1)} << 32);
    return true;
  }
  int id = uc_id(regno);
  if (id < 0) return false;
  value = regno == kRegPc ? cpu.pc() : cpu.reg(id);
  return true;
}

// Sets a register without recording it. Replays and the temporary PRIMASK of a step use it
// directly; a change by the debugger goes through write_register, which records it as well.
static bool set_register(Cpu& cpu, unsigned regno, std::uint64_t value) {
  if (regno >= kRegD0 && regno < kRegD0 + 16) {
    int s = UC_ARM_REG_S0 + 2 * static_cast<int>(regno - kRegD0);
    cpu.set_reg(s, static_cast<std::uint32_t>(value));
    cpu.set_reg(s + 1, static_cast<std::uint32_t>(value >> 32));
    return true;
  }
  int id = uc_id(regno);
  if (id < 0) return false;
  auto v = static_cast<std::uint32_t>(value);
  // Unicorn takes bit 0 of a written PC as the Thumb state, the only one a Cortex-M has. An
  // address of 0x08000100 is therefore written as 0x08000101.
  cpu.set_reg(id, regno == kRegPc ? (v | 1u) : v);
  return true;
}

// The register is set first, so an unknown number returns false without touching the history. In a
// Register change, `addr` carries the register number.
bool BoardTarget::write_register(unsigned regno, std::uint64_t value) {
  if (!set_register(board_->cpu, regno, value)) return false;
  Change c;
  c.at = count();
  c.kind = Change::Kind::Register;
  c.addr = regno;
  c.value = value;
  record(std::move(c));
  return true;
}

// Adds a change that the caller has already made on the board; this function does not make it.
// Calling it while part of the history is undone discards that part for good.
void BoardTarget::record(Change c) {
  // True when the earlier change `e` leaves no trace once `c` is made at the same count, so that
  // `e` need not be replayed. Two writes of R0 at count 500 keep the second. Eight bytes written
  // over four at the same RAM address replace them, but four over eight do not.
  auto covers = [&c](const Change& e) {
    if (e.kind != c.kind || e.for_step != c.for_step) return false;
    switch (c.kind) {
      case Change::Kind::Register: return e.addr == c.addr;
      case Change::Kind::Memory: {
        // RAM only: flash programming ANDs and a peripheral write has effects, so each counts.
        std::uint32_t end = 0;
        bool writable = false;
        return plain_memory(c.addr, end, writable) && writable && e.addr >= c.addr &&
               e.addr + e.bytes.size() <= c.addr + c.bytes.size();
      }
      case Change::Kind::Signal:
      case Change::Kind::Timing: return true;
      default: return false;
    }
  };
  // A change made now starts a new history: what was done after now, before going back, is
  // forgotten, and so are the checkpoints of the history without this change.
  changes_.resize(applied_);
  // Changes are in order of count, so those at this count are all at the end, and the walk stops
  // at the first one with another count.
  for (std::size_t i = changes_.size(); i-- > 0 && changes_[i].at == c.at;)
    if (covers(changes_[i])) changes_.erase(changes_.begin() + static_cast<long>(i));
  drop_checkpoints(c.at, changes_.size());
  changes_.push_back(std::move(c));
  applied_ = changes_.size();
}

// Returns how many bytes could be read, which may be fewer than n: the first address that cannot
// be read ends it, and what was read before it stays in `out`.
std::size_t BoardTarget::read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t n) {
  std::size_t k = 0;
  while (k < n) {
    std::uint32_t a = addr + static_cast<std::uint32_t>(k);
    std::uint32_t end = 0;
    bool writable = false;
    if (plain_memory(a, end, writable)) {
      // A chunk ends where its block ends. The loop then looks the next address up afresh, so a
      // read may run from one kind of memory into another.
      std::size_t chunk = std::min<std::size_t>(n - k, end - a);
      if (!board_->cpu.read_memory(a, out + k, chunk)) break;
      k += chunk;
      continue;
    }
    std::uint32_t word = 0;
    if (!board_->bus.peek(a & ~3u, board_->now(), word)) break;
    out[k++] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
  }
  return k;
}

// Writes without recording, for both a new change and its replay. It picks one of three ways: a
// plain copy into RAM, programming into flash, or bus writes elsewhere.
bool BoardTarget::write_raw(Board& b, std::uint32_t addr, const std::uint8_t* data, std::size_t n) {
  std::uint32_t end = 0;
  bool writable = false;
  if (plain_memory(addr, end, writable)) {
    // A write that runs past the end of its block is refused before a byte of it is written. The
    // subtraction cannot wrap, as addr lies inside the block.
    if (n > end - addr) return false;
    if (writable) return b.cpu.write_memory(addr, data, n);
    // Flash is programmed as a probe does; its boot alias is read-only.
    if (!stm32f407::kFlash.contains(addr)) return false;
    std::vector<std::uint8_t> now(n);
    if (!b.cpu.read_memory(addr, now.data(), n)) return false;
    // Programming can turn a 1 into a 0 but not back, so old 0xF0 and new 0x3C leave 0x30. An
    // erase has to come first for a byte to take an arbitrary value.
    for (std::size_t i = 0; i < n; ++i) now[i] &= data[i];
    return b.cpu.program_flash(addr, now.data(), n);
  }
  for (std::size_t k = 0; k < n;) {
    std::uint32_t a = addr + static_cast<std::uint32_t>(k);
    if (!b.bus.mapped(a)) return false;
    // The widest aligned access that still fits, so that a peripheral sees a register write as one
    // access and not as four. Seven bytes from 0x40020001 go out as 1, 2 and 4 bytes.
    unsigned size = (a % 4 == 0 && n - k >= 4) ? 4 : (a % 2 == 0 && n - k >= 2) ? 2 : 1;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint32_t{data[k + i]} << (8 * i);
    b.bus.write(a, v, size, b.now(), b.cpu.pc());
    k += size;
  }
  return true;
}

// Records the bytes as given, not what flash holds after the AND. A replay goes through write_raw
// again and comes to the same content.
bool BoardTarget::write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) {
  if (!write_raw(*board_, addr, data, n)) return false;
  Change c;
  c.at = count();
  c.kind = Change::Kind::Memory;
  c.addr = addr;
  c.bytes.assign(data, data + n);
  record(std::move(c));
  return true;
}

// Accepts only ranges wholly inside the main flash; the boot alias is refused. The length test
// counts on the first test having put addr inside, or its subtraction would wrap.
bool BoardTarget::program_flash(std::uint32_t addr, const std::uint8_t* data, std::size_t n) {
  if (!stm32f407::kFlash.contains(addr) || n > stm32f407::kFlash.base + stm32f407::kFlash.size - addr) return false;
  return write_memory(addr, data, n);
}

// Exactly len bytes from addr are set to 0xFF, with no rounding to a sector. The first erase uses
// the same apply() as a replay, so both give the same flash.
bool BoardTarget::erase_flash(std::uint32_t addr, std::uint32_t len) {
  const auto& f = stm32f407::kFlash;
  if (!f.contains(addr) || len > f.base + f.size - addr) return false;
  Change c;
  c.at = count();
  c.kind = Change::Kind::Erase;
  c.addr = addr;
  c.value = len;
  apply(*board_, c);
  record(std::move(c));
  return true;
}

// --- breakpoints and watchpoints --------------------------------------------------------------

bool BoardTarget::hardware_breakpoint_allowed(std::uint32_t addr) const {
  if (!limits_) return true;
  if (addr >= kFpbCodeEnd) return false;
  std::size_t n = 0;
  // A breakpoint already at this address does not count: with six set, setting one of them again
  // finds five others and is allowed, while a seventh address finds six and is refused. Software
  // breakpoints are not counted.
  for (const auto& [a, k] : breakpoints_) n += k == BreakKind::Hardware && a != addr;
  return n < kHardwareBreakpoints;
}

bool BoardTarget::watchpoint_allowed(std::uint32_t addr, std::uint32_t len) const {
  if (!limits_) return true;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4, so 6 bytes
  // are refused. The start must be a multiple of the length, so 4 bytes at 0x20000002 are refused
  // as well.
  if (len > kLargestWatch || (len & (len - 1)) != 0 || addr % len != 0) return false;
  return watches_.size() < kWatchpoints;
}

// Bit 0 of a code address only marks Thumb, so it is cleared here and on removal; otherwise the
// two could miss each other, and stop_of() would not find the address. There is one entry per
// address, so a later kind replaces the earlier one. The processor learns of it at the next
// sync().
bool BoardTarget::insert_breakpoint(BreakKind kind, std::uint32_t addr) {
  addr &= ~1u;
  if (kind == BreakKind::Hardware && !hardware_breakpoint_allowed(addr)) return false;
  breakpoints_[addr] = kind;
  return true;
}

// The kind is ignored, because an address holds just one breakpoint. False means that none was set
// there.
bool BoardTarget::remove_breakpoint(BreakKind, std::uint32_t addr) {
  addr &= ~1u;
  return breakpoints_.erase(addr) != 0;
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
  // A repeated request succeeds before the limit is looked at; otherwise it would fail when all
  // four watchpoints are in use.
  if (watches_.count(Watch{kind, addr, len})) return true;
  if (!watchpoint_allowed(addr, len)) return false;
  watches_.insert(Watch{kind, addr, len});
  return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
  return watches_.erase(Watch{kind, addr, len}) != 0;
}

// Translates the processor's stop into the one to report. No value means that the hit matches
// nothing in the requested sets, as with a breakpoint removed since but still armed during a step.
std::optional<StopInfo> BoardTarget::stop_of(const Cpu::DebugStop& d) const {
  StopInfo s;
  switch (d.kind) {
    case Cpu::DebugStop::Kind::Breakpoint: {
      s.why = StopInfo::Why::Breakpoint;
      auto it = breakpoints_.find(d.address);
      if (it == breakpoints_.end()) return std::nullopt;
      s.breakpoint = it->second;
      s.address = d.address;
      return s;
    }
    case Cpu::DebugStop::Kind::Watchpoint: {
      s.why = StopInfo::Why::Watchpoint;
      s.address = d.address;
      // The watchpoint gdb set that this access matches: the exact kind first.
      WatchKind exact = d.write ? WatchKind::Write : WatchKind::Read;
      const Watch* found = nullptr;
      for (const Watch& w : watches_) {
        // Written as a difference, because w.addr + w.len could wrap at the top of the address
        // space.
        if (d.address < w.addr || d.address - w.addr >= w.len) continue;
        // An exact match replaces an Access one found earlier, while an Access match never
        // replaces anything. The result thus does not depend on the order of the set.
        if (w.kind == exact || (!found && w.kind == WatchKind::Access)) found = &w;
      }
      if (found == nullptr) return std::nullopt;
      s.watch = found->kind;
      return s;
    }
    default: return s;
  }
}

// --- running ----------------------------------------------------------------------------------

void BoardTarget::apply_pending(bool passing) {
  // Makes the undone changes whose count has been reached, in order. With `passing` false it stops
  // at a for_step change: that PRIMASK belongs to the step leaving this count, and a board
  // standing here must not show it.
  while (applied_ < changes_.size() && changes_[applied_].at <= count() && (passing || !changes_[applied_].for_step))
    apply(*board_, changes_[applied_++]);
}

// After the stop, the changes recorded at the landing count are made too. The debugger then sees
// the same state here as when go_back_to() lands on this count.
StopInfo BoardTarget::run_forward(bool step, const std::function<bool()>& interrupted) {
  StopInfo s = run_forward_from_here(step, interrupted);
  apply_pending(false);
  return s;
}

// The pending changes at this count, for_step ones included, come before the run, as the board is
// about to leave the count. Clearing background_ makes a run asked for by gdb take over from a
// background one.
StopInfo BoardTarget::run_forward_from_here(bool step, const std::function<bool()>& interrupted) {
  Board& b = *board_;
  if (b.now() >= end_) return StopInfo{StopInfo::Why::Exited};
  background_ = false;
  apply_pending(true);
  sync(step);
  // A probe masks interrupts for a step (the debug halting control's C_MASKINTS): PRIMASK set
  // for the one instruction, put back after it unless that instruction wrote PRIMASK itself. The
  // history for going back needs the mask only when it held an interrupt back; most steps it
  // did not, and they keep nothing.
  std::uint64_t primask = 0;
  // With PRIMASK already set there is nothing to mask and nothing to put back, so such a step runs
  // as it is.
  const bool masked = step && mask_steps_ && read_register(kRegPrimask, primask) && (primask & 1u) == 0;
  const std::uint64_t at = count();
  // Both the count and the PC are taken before the step: the mask must be replayed ahead of this
  // instruction, and the PC will have moved on when the instruction is examined.
  const std::uint32_t step_pc = b.cpu.pc();
  if (masked) set_register(b.cpu, kRegPrimask, 1);
  StopInfo s = run_slices(step, interrupted);
  if (!masked) return s;
  const bool wrote = writes_primask(b, step_pc);
  if (!wrote) set_register(b.cpu, kRegPrimask, primask);
  // The priority the processor would run at without the mask. If an exception could preempt that,
  // the mask did hold one back, and a replay without it would enter the handler at this point.
  const Nvic& nvic = b.cpu.nvic();
  const int unmasked = nvic.execution_priority(false, (b.cpu.reg(UC_ARM_REG_FAULTMASK) & 1u) != 0,
                                               static_cast<std::uint8_t>(b.cpu.reg(UC_ARM_REG_BASEPRI)));
  // Stepping from count 500 with an interrupt waiting records PRIMASK = 1 at 500, marked for_step,
  // and PRIMASK = 0 as an ordinary change at 501. When nothing is recorded, the undone changes
  // further on survive the step.
  if (wrote || nvic.preempting(unmasked) != 0) {
    Change c;
    c.at = at;
    c.kind = Change::Kind::Register;
    c.addr = kRegPrimask;
    c.value = 1;
    c.for_step = true;
    record(std::move(c));
    // Without this second entry a replay would run on with interrupts masked. If the instruction
    // wrote PRIMASK itself, replaying the instruction sets the right value.
    if (!wrote) write_register(kRegPrimask, primask);
  }
  return s;
}

// Runs until there is something to report, one slice of device time after another, and takes
// checkpoints on the way. The caller must have made the pending changes and called sync() first.
StopInfo BoardTarget::run_slices(bool step, const std::function<bool()>& interrupted) {
  Board& b = *board_;
  b.cpu.resume_from_breakpoint();
  // A continue stops at each change the debugger made further on in this history (after going
  // back) to make it again there, as the replays do.
  auto next_stop = [&] {
    if (step) return count() + 1;
    return applied_ < changes_.size() ? changes_[applied_].at : Cpu::kNoLimit;
  };
  b.cpu.stop_at_instruction(next_stop());
  for (;;) {
    // The last slice is cut at the end of the run: with 30 ms left, it ends at end_ instead of 50
    // ms on. Comparing the time left avoids adding to a time near the top of the range.
    Picos slice_end = end_ - b.now() < kSlice ? end_ : b.now() + kSlice;
    const std::uint64_t from = count();
    const double w0 = wall_seconds();
    b.run_until(slice_end);
    if (!step) {
      // A checkpoint every kCheckpointEvery of running; a stretch that passes one taken before
      // (running again where the board went back from) counts from there.
      since_checkpoint_ += wall_seconds() - w0;
      if (checkpoint_before(count()).at > from) since_checkpoint_ = 0;
      // No checkpoint is taken at a debug stop. The time goes on adding up, and a later slice that
      // ends without one takes it.
      if (since_checkpoint_ >= checkpoint_every_ && b.cpu.debug_stop().kind == Cpu::DebugStop::Kind::None) {
        take_checkpoint(since_checkpoint_);
        since_checkpoint_ = 0;
      }
    }
    const Cpu::DebugStop& d = b.cpu.debug_stop();
    // For a step the limit is its normal end. For a continue it is the count of the next undone
    // change: standing at 700 with a change at 900, the board stops at 900, the change is made,
    // and the limit moves to the one after it.
    if (d.kind == Cpu::DebugStop::Kind::Limit) {
      if (step) return StopInfo{StopInfo::Why::Step};
      apply_pending(true);
      b.cpu.stop_at_instruction(next_stop());
      continue;
    }
    if (d.kind != Cpu::DebugStop::Kind::None) {
      if (std::optional<StopInfo> s = stop_of(d)) return *s;
      // Only a step keeps removed ones armed, and it ends where such a hit stops it.
      if (step) return StopInfo{StopInfo::Why::Step};
    }
    // A hit in the final slice has been reported by now, so the end of the run does not hide it.
    if (b.now() >= end_) return StopInfo{StopInfo::Why::Exited};
    // Asked after a slice has run, not before, so even a caller that always says yes gets some
    // running done. run_in_background() depends on that.
    if (interrupted && interrupted()) return StopInfo{StopInfo::Why::Interrupt};
  }
}

// Runs a replay up to count n without touching changes_, applied_ or the checkpoints. No value
// means that it got there or that the run ended earlier. With stop_at_hits false, breakpoints and
// watchpoints are passed over.
std::optional<StopInfo> BoardTarget::run_to(Board& b, std::uint64_t n, bool stop_at_hits,
                                            const std::function<bool()>& interrupted) {
  b.cpu.stop_at_instruction(n);
  // If the board is at n already, nothing runs. That is the case for a change made at the very
  // count of the checkpoint.
  while (b.cpu.instructions() < n) {
    if (interrupted && interrupted()) return StopInfo{StopInfo::Why::Interrupt};
    Picos before = b.now();
    b.run_until(end_ - b.now() < kSlice ? end_ : b.now() + kSlice);
    const Cpu::DebugStop& d = b.cpu.debug_stop();
    if (d.kind == Cpu::DebugStop::Kind::Breakpoint || d.kind == Cpu::DebugStop::Kind::Watchpoint) {
      std::optional<StopInfo> s = stop_of(d);
      if (stop_at_hits && s) return s;
      b.cpu.resume_from_breakpoint();
      b.cpu.stop_at_instruction(n);
      continue;
    }
    if (d.kind == Cpu::DebugStop::Kind::Limit) break;
    if (b.now() >= end_ || b.now() == before) break;  // the run is over: nothing further to reach
  }
  return std::nullopt;
}

// Puts the board at count n, or back where it was if interrupted, which is the only way to get
// false. applied_ is altered only on success, so the history and the board agree either way.
bool BoardTarget::go_back_to(std::uint64_t n, const std::function<bool()>& interrupted) {
  Board& b = *board_;
  const std::unique_ptr<snapshot::Saved> here = b.save();  // where an interrupt puts it back
  const Checkpoint& cp = checkpoint_before(n);
  restore(cp);
  // The debugger's changes up to n are made again where they were made. Landing at n is before
  // a step from there (its PRIMASK is set when the board goes on); the changes after n stay,
  // to be made again when the board runs forwards through them (run_slices).
  std::size_t applied = cp.changes;
  bool done = true;
  // From a checkpoint at 500 holding one change, with changes at 400, 650 and 900 and n = 800: the
  // loop starts at the second, runs to 650 and makes it. The change at 900 ends the loop and stays
  // undone, so applied_ becomes 2.
  for (; done && applied < changes_.size() && changes_[applied].at <= n; ++applied) {
    if (changes_[applied].at == n && changes_[applied].for_step) break;
    if (run_to(b, changes_[applied].at, false, interrupted))
      done = false;
    else
      apply(b, changes_[applied]);
  }
  if (done && run_to(b, n, false, interrupted)) done = false;
  if (!done) b.restore(*here);
  b.mute(false);
  if (!done) return false;
  applied_ = applied;
  since_checkpoint_ = 0;
  return true;
}

// Makes one change on the given board without recording it, for replays as well as for new boards.
// A signal starts at that board's own time, so a replay must have reached the change's count
// before calling this.
void BoardTarget::apply(Board& b, const Change& c) {
  switch (c.kind) {
    case Change::Kind::Memory: write_raw(b, c.addr, c.bytes.data(), c.bytes.size()); break;
    case Change::Kind::Erase: {
      // This goes to the processor directly and not through write_raw, whose AND with 0xFF would
      // leave the flash as it is.
      std::vector<std::uint8_t> ff(static_cast<std::size_t>(c.value), 0xFF);
      b.cpu.program_flash(c.addr, ff.data(), ff.size());
      break;
    }
    case Change::Kind::Register: set_register(b.cpu, c.addr, c.value); break;
    case Change::Kind::Signal: b.change_signal(b.now(), *c.signal); break;
    case Change::Kind::Timing: b.cpu.set_timing(static_cast<Timing>(c.value)); break;
  }
}

StopInfo BoardTarget::reverse_step(const std::function<bool()>& interrupted) {
  std::uint64_t now = count();
  if (now == 0) return StopInfo{StopInfo::Why::HistoryBegin};
  // From 1000 it tries 999; if an IT block carries the board on to 1000 again, it tries 998, and
  // so on. The test k <= now keeps now - k from wrapping near the reset.
  for (unsigned k = 1; k <= kMaxStepBackTries && k <= now; ++k) {
    if (!go_back_to(now - k, interrupted)) return StopInfo{StopInfo::Why::Interrupt};
    if (count() < now) return StopInfo{StopInfo::Why::Step};
  }
  return StopInfo{StopInfo::Why::Step};
}

// Works in two passes: a search finds the count of the last hit before now, then go_back_to()
// lands on it. The search leaves applied_ alone, so restoring `here` is enough to undo it.
StopInfo BoardTarget::reverse_continue(const std::function<bool()>& interrupted) {
  Board& b = *board_;
  const std::uint64_t now = count();
  const std::unique_ptr<snapshot::Saved> here = b.save();
  sync(false);
  // Backwards one stretch at a time, from the checkpoint before now: every breakpoint and
  // watchpoint hit in the stretch, the last of them is the one; a stretch without one sends the
  // search to the checkpoint before it.
  std::optional<Hit> last;
  std::uint64_t stretch_end = now;
  bool interrupt = false;
  // With checkpoints at 0, 500 and 900 and now at 1000, the stretch 900 to 1000 is searched first.
  // If it has no hit, 500 to 900 follows; hits there at 620 and 700 leave 700 in `last`, and the
  // search ends.
  for (std::size_t k = checkpoints_.size(); k-- > 0 && !last && !interrupt;) {
    const Checkpoint& cp = checkpoints_[k];
    if (cp.at >= stretch_end) continue;
    restore(cp);
    std::size_t ci = cp.changes;
    for (;;) {
      // A change at stretch_end itself is left out, as it has no effect on what ran before that
      // count.
      const bool change_next = ci < changes_.size() && changes_[ci].at < stretch_end;
      const std::uint64_t target = change_next ? changes_[ci].at : stretch_end;
      std::optional<StopInfo> s = run_to(b, target, true, interrupted);
      if (s && s->why == StopInfo::Why::Interrupt) {
        interrupt = true;
        break;
      }
      if (s) {
        // A watchpoint stops after its access: the access itself must lie before now (going
        // back from right after an access finds that access).
        const std::uint64_t at = b.cpu.instructions();
        // From count 1000, a watchpoint stop at 1000 comes from the access at 999 and is accepted.
        // A breakpoint stop at 1000 is where the board stands already, so it is not taken again.
        const std::uint64_t access = s->why == StopInfo::Why::Watchpoint && at > 0 ? at - 1 : at;
        if (access < now) last = Hit{at, *s};
        // The run goes on towards the same target after a hit, so a later one in the stretch
        // overwrites it.
        b.cpu.resume_from_breakpoint();
        continue;
      }
      if (!change_next) break;
      apply(b, changes_[ci++]);
    }
    stretch_end = cp.at;
  }
  if (interrupt) {
    b.restore(*here);
    b.mute(false);
    return StopInfo{StopInfo::Why::Interrupt};
  }
  b.mute(false);
  // Without a hit the board goes to the reset, and the caller is told that the history begins
  // there.
  if (!go_back_to(last ? last->at : 0, interrupted)) {
    // go_back_to() has put back the state it started from, but that is wherever the search ended.
    // Only `here` is the place the debugger left.
    b.restore(*here);
    return StopInfo{StopInfo::Why::Interrupt};
  }
  return last ? last->stop : StopInfo{StopInfo::Why::HistoryBegin};
}

StopInfo BoardTarget::resume(Resume how, const std::function<bool()>& interrupted) {
  // Either source can stop a run, and either may be empty. The run functions poll just this one.
  const std::function<bool()> stop = [&] { return (interrupted && interrupted()) || (interrupt_ && interrupt_()); };
  switch (how) {
    case Resume::Continue: return run_forward(false, stop);
    case Resume::Step: return run_forward(true, stop);
    case Resume::ReverseStep: return reverse_step(stop);
    case Resume::ReverseContinue: return reverse_continue(stop);
  }
  return StopInfo{};
}

// --- monitor ----------------------------------------------------------------------------------

std::string BoardTarget::reg_command(const std::string& name) {
  // The comparison ignores case. Each mapping with this name is listed, and an empty listing
  // therefore means that no name matched.
  std::string want = upper(name);
  std::ostringstream out;
  for (const Bus::Mapping& m : board_->bus.mappings()) {
    if (upper(m.p->name()) != want) continue;
    out << m.p->name() << " at " << hex(m.base) << (m.gate && !m.gate() ? " (its clock is off: reads as 0)" : "")
        << "\n";
    for (std::uint32_t off = 0; off < m.size; off += 4) {
      // Offsets that the peripheral does not decode are left out, so gaps between its registers
      // are not shown as zeros.
      if (!m.p->decodes(off)) continue;
      std::uint32_t v = 0;
      board_->bus.peek(m.base + off, board_->now(), v);
      const std::string reg = m.p->register_name(off);
      char line[96];
      std::snprintf(line, sizeof line, "  %-10s +0x%03X  0x%08X", reg.c_str(), off, v);
      std::string fields = m.p->field_text(off, v);
      out << line << "  " << (fields.empty() ? std::to_string(v) : fields) << "\n";
    }
  }
  std::string s = out.str();
  return s.empty() ? "reg: no peripheral named '" + name + "' on this board\n" : s;
}

// The monitor commands: name, arguments, what it does (for `monitor help`), and its handler.
namespace {
// What a handler can count on: it gets its own name and at most one argument. Returning an empty
// string means wrong usage, and monitor() then answers with the usage line.
struct MonitorCommand {
  const char* name;
  const char* args;
  const char* help;
  std::string (BoardTarget::*run)(const std::vector<std::string>&);
};
}  // namespace

// Both the lookup and the help list read this table, in this order. `help` is not in it, because
// monitor() answers it before the lookup.
static const MonitorCommand kMonitorCommands[] = {
    {"reset", "[halt|run]", "power-on reset of the board: halted at the reset vector, or running (run)",
     &BoardTarget::monitor_reset},
    {"halt", "", "stops a board that runs by itself (after resume or reset run)", &BoardTarget::monitor_halt},
    {"resume", "", "lets the board run by itself while gdb waits (monitor halt stops it)",
     &BoardTarget::monitor_resume},
    {"time", "", "device time, core cycles and instructions since reset", &BoardTarget::monitor_time},
    {"lcd", "", "the display as it shows now", &BoardTarget::monitor_lcd},
    {"freq", "F", "a square wave of F on PA15 from now on (1000, 12.5k, 21M; 0: constant low)",
     &BoardTarget::monitor_input},
    {"signal", "SPEC", "any input signal from now on (as --signal; its times count from now)",
     &BoardTarget::monitor_input},
    {"reg", "NAME", "a peripheral's registers by name (monitor reg alone lists the names)", &BoardTarget::monitor_reg},
    {"timing", "[T]", "the processor's cycle counts, or T (typical, fastest, slowest) from now on",
     &BoardTarget::monitor_timing},
    {"maskisr", "[auto|off]", "auto: interrupts wait while stepping (as a probe); off: steps enter handlers",
     &BoardTarget::monitor_maskisr},
    {"limits", "[on|off]", "on: the chip's 6 hardware breakpoints and 4 aligned watchpoints; off: no limit",
     &BoardTarget::monitor_limits},
    {"checkpoints", "[MIB]", "the checkpoints kept for going back, or their memory budget in MiB from now on",
     &BoardTarget::monitor_checkpoints},
};

namespace {

std::string usage(const MonitorCommand& c) {
  return std::string("usage: monitor ") + c.name + (*c.args ? " " : "") + c.args + ": " + c.help + "\n";
}

std::string help_text() {
  std::string h = "monitor commands of the virtual gatecount board:\n  help              this list\n";
  for (const MonitorCommand& c : kMonitorCommands) {
    char line[160];
    // snprintf cuts at 159 characters, the line break included, so a longer help text would run
    // into the next entry.
    std::snprintf(line, sizeof line, "  %-17s %s\n", (std::string(c.name) + " " + c.args).c_str(), c.help);
    h += line;
  }
  return h;
}

// The match is exact, case included. Handlers may use the result without a null test when the name
// comes from the table.
const MonitorCommand* command_named(const std::string& name) {
  for (const MonitorCommand& c : kMonitorCommands)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

std::string BoardTarget::monitor(const std::string& line) {
  // gdb prints a reply as C text: a NUL or another control byte echoed back would cut or garble
  // the message, so such a line is answered without echoing it.
  for (std::size_t i = 0; i < line.size(); ++i)
    if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F)
      return "monitor: byte " + std::to_string(i + 1) + " of the command is a control character (" +
             hex(static_cast<unsigned char>(line[i]), 2) + "); monitor help lists the commands\n";
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty() || w[0] == "help") return help_text();
  const MonitorCommand* c = command_named(w[0]);
  if (c == nullptr) return "unknown monitor command '" + line + "' (monitor help lists them)\n";
  // The rest of the line as typed, for a signal description with spaces in it.
  std::string rest = line.substr(line.find(w[0]) + w[0].size());
  // If nothing but the name was typed, the search gives npos and the erase empties the string.
  rest.erase(0, rest.find_first_not_of(" \t"));
  std::vector<std::string> words = {w[0]};
  // A signal description stays one argument, spaces and all; other commands get their second word.
  // A further word is refused below for all but signal.
  if (!rest.empty()) words.push_back(w[0] == "signal" ? rest : w[1]);
  if (w[0] != "signal" && w.size() > 2) return usage(*c);
  std::string out = (this->*(c->run))(words);
  return out.empty() ? usage(*c) : out;
}

// Builds a new board and keeps what outlives a reset: flash content, the timing and the chosen
// input. Flash changes are appended to flash_ in the order they were made; those to RAM and
// registers are dropped.
void BoardTarget::reset_board() {
  changes_.resize(applied_);  // what was undone by going back is not on the board being reset
  for (const Change& c : changes_)
    if ((c.kind == Change::Kind::Memory && stm32f407::kFlash.contains(c.addr)) || c.kind == Change::Kind::Erase)
      flash_.push_back(c);
  // Counts start again from 0, so the old ones would fall in the wrong places. This must come
  // before adopt(), whose first checkpoint stores applied_.
  changes_.clear();
  applied_ = 0;
  // The input and the timing belong to the bench, not to the chip: a reset keeps what was chosen.
  config_.cpu.timing = board_->cpu.timing();
  if (chosen_signal_) config_.signal = *chosen_signal_;
  background_ = false;
  adopt(fresh_board());
}

bool BoardTarget::restart() {
  reset_board();
  return true;
}

std::string BoardTarget::monitor_reset(const std::vector<std::string>& w) {
  const bool run = w.size() == 2 && w[1] == "run";
  // An unknown word is turned away before the reset, so a typing error does not cost the history.
  if (w.size() == 2 && !run && w[1] != "halt") return "";
  reset_board();
  const std::string pc = hex(board_->cpu.pc()) + " (" + board_->cpu.describe(board_->cpu.pc()) + ")";
  if (run) {
    // Set after reset_board(), which clears it.
    background_ = true;
    return "board reset: running from the reset vector (monitor halt stops it)\n";
  }
  return "board reset: halted at the reset vector, PC " + pc +
         "\n(gdb still shows the registers from before: maintenance flush register-cache reads them again)\n";
}

// Clearing the flag is enough to halt: between calls of run_in_background() the board does not
// move by itself.
std::string BoardTarget::stop_background() {
  background_ = false;
  return "halted at PC " + hex(board_->cpu.pc()) + " (" + board_->cpu.describe(board_->cpu.pc()) + "), device time " +
         seconds_text(board_->now()) +
         "\n(gdb still shows the registers from before: maintenance flush register-cache reads them again)\n";
}

std::string BoardTarget::monitor_halt(const std::vector<std::string>& w) {
  if (w.size() != 1) return "";
  if (!background_) return "the board is halted already\n";
  return stop_background();
}

std::string BoardTarget::monitor_resume(const std::vector<std::string>& w) {
  if (w.size() != 1) return "";
  if (board_->now() >= end_) return "the run is over (its end time is reached); monitor reset starts it again\n";
  background_ = true;
  // run_in_background() does not call sync(), so the requested breakpoints are armed here.
  sync(false);
  return "the board runs (monitor halt stops it; a breakpoint or the end of the run halts it too)\n";
}

// Each call moves the board on by a slice and returns, so the caller can attend to gdb in between.
// The usual result is Interrupt, which leaves background_ set; a hit or the end of the run clears
// it.
void BoardTarget::run_in_background() {
  if (!background_) return;
  apply_pending(true);
  StopInfo s = run_slices(false, [] { return true; });  // one slice
  apply_pending(false);
  if (s.why == StopInfo::Why::Breakpoint || s.why == StopInfo::Why::Watchpoint || s.why == StopInfo::Why::Exited)
    background_ = false;
}

std::string BoardTarget::monitor_time(const std::vector<std::string>& w) {
  if (w.size() != 1) return "";
  char buf[160];
  std::snprintf(buf, sizeof buf, "device time %.9f s, %llu cycles, %llu instructions\n", to_seconds(board_->now()),
                static_cast<unsigned long long>(board_->cpu.cycles()),
                static_cast<unsigned long long>(board_->cpu.instructions()));
  return buf;
}

std::string BoardTarget::monitor_lcd(const std::vector<std::string>& w) {
  if (w.size() != 1) return "";
  return render_lcd_box(board_->lcd.row1(), board_->lcd.row2(), board_->now());
}

// Serves both freq and signal, told apart by the first word. Parsing comes before anything is
// altered, so a bad description throws while the board and the history are still as they were.
std::string BoardTarget::monitor_input(const std::vector<std::string>& w) {
  const bool freq = w[0] == "freq";
  if (w.size() == 1) return usage(*command_named(w[0])) + "now: " + board_->signal().describe() + "\n";
  try {
    // As --freq: 0 Hz is a generator with its output off, the line low.
    const MilliHz f = freq ? parse_frequency(w[1]) : 0;
    // A frequency of 0 has no period to make a square wave from, so it becomes a constant low
    // level.
    const SignalGenerator next = !freq    ? parse_signal(w[1])
                                 : f == 0 ? SignalGenerator(Waveform::constant(false))
                                          : SignalGenerator(Waveform::square(f));
    Change c;
    c.at = count();
    c.kind = Change::Kind::Signal;
    // The history, copies of this change and chosen_signal_ share one generator, which is const so
    // that a replay finds it unaltered.
    c.signal = std::make_shared<const SignalGenerator>(next);
    chosen_signal_ = c.signal;
    board_->change_signal(board_->now(), next);
    record(std::move(c));
    return "input from " + seconds_text(board_->now()) + " on: " + next.describe() + "\n";
  } catch (const std::invalid_argument& e) {
    return w[0] + ": " + e.what() + "\n";
  }
}

std::string BoardTarget::monitor_reg(const std::vector<std::string>& w) {
  if (w.size() == 2) return reg_command(w[1]);
  std::string names;
  for (const Bus::Mapping& m : board_->bus.mappings()) names += (names.empty() ? "" : " ") + m.p->name();
  return usage(*command_named("reg")) + "peripherals: " + names + "\n";
}

std::string BoardTarget::monitor_timing(const std::vector<std::string>& w) {
  if (w.size() == 2) {
    std::optional<Timing> t = value_named(kTimingNames, w[1]);
    if (!t) return "timing: '" + w[1] + "' is not " + names_text(kTimingNames) + "\n";
    Change c;
    c.at = count();
    c.kind = Change::Kind::Timing;
    // The timing travels as a number in `value`, and apply() casts it back.
    c.value = static_cast<std::uint64_t>(*t);
    board_->cpu.set_timing(*t);
    record(std::move(c));
  }
  return std::string("timing ") + timing_name(board_->cpu.timing()) + " (the processor's cycle counts" +
         (w.size() == 2 ? ", from the next block on)\n" : ")\n");
}

// This setting belongs to the debugger and not to the board, so it is not recorded: neither going
// back nor a reset alters it.
std::string BoardTarget::monitor_maskisr(const std::vector<std::string>& w) {
  if (w.size() == 2) {
    if (w[1] != "auto" && w[1] != "off") return "";
    mask_steps_ = w[1] == "auto";
  }
  return mask_steps_ ? "maskisr auto: interrupts wait while stepping\n"
                     : "maskisr off: a step enters the handler of a pending interrupt\n";
}

// Switching the limits on affects later requests only; breakpoints and watchpoints already set
// stay, even beyond the limit.
std::string BoardTarget::monitor_limits(const std::vector<std::string>& w) {
  if (w.size() == 2) {
    if (w[1] != "on" && w[1] != "off") return "";
    limits_ = w[1] == "on";
  }
  return limits_ ? "limits on: 6 hardware breakpoints (below 0x20000000), 4 watchpoints on aligned power-of-two "
                   "ranges, as on the chip\n"
                 : "limits off: any number of hardware breakpoints and watchpoints, any range\n";
}

std::string BoardTarget::monitor_checkpoints(const std::vector<std::string>& w) {
  if (w.size() == 2) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(w[1].c_str(), &end, 10);
    // strtoull would skip spaces and take a sign, turning -1 into a huge number, so the first
    // character must be a digit. The upper bound also catches an overflowing number and keeps the
    // shift by 20 in range: 2^20 MiB is 2^40 bytes.
    if (w[1].empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(w[1][0])) || mib > (1ull << 20))
      return "";
    set_checkpoint_budget(static_cast<std::size_t>(mib) << 20);
  }
  char buf[320];
  const double mib = static_cast<double>(checkpoint_bytes_) / (1 << 20);
  std::snprintf(buf, sizeof buf,
                "checkpoints: %zu kept, %.1f MiB of a %zu MiB budget; the last at %s of device time "
                "(a step back replays from the one before it)\n",
                checkpoints_.size(), mib, checkpoint_budget_ >> 20,
                seconds_text(checkpoints_.empty() ? 0 : checkpoints_.back().time).c_str());
  return buf;
}

std::string BoardTarget::memory_map_xml() const {
  // Flash sectors of the STM32F407: four of 16 KiB, one of 64 KiB, seven of 128 KiB. A flash
  // region makes gdb use hardware breakpoints there by itself.
  auto region = [](const char* type, std::uint32_t start, std::uint32_t length, std::uint32_t block = 0) {
    char b[192];
    // The block size is the unit in which gdb erases flash, so only flash regions carry it.
    if (block)
      std::snprintf(b, sizeof b,
                    "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"><property "
                    "name=\"blocksize\">0x%x</property></memory>\n",
                    type, start, length, block);
    else
      std::snprintf(b, sizeof b, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n", type, start, length);
    return std::string(b);
  };
  std::string m =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  m += region("rom", stm32f407::kFlashAlias.base, stm32f407::kFlashAlias.size);
  const std::uint32_t f = stm32f407::kFlash.base;
  // The first 64 KiB are 4 x 0x4000 and the next are a single 0x10000 sector, so the 128 KiB
  // sectors start at offset 0x20000 and fill the rest.
  m += region("flash", f, 0x10000, 0x4000);
  m += region("flash", f + 0x10000, 0x10000, 0x10000);
  m += region("flash", f + 0x20000, stm32f407::kFlash.size - 0x20000, 0x20000);
  m += region("ram", stm32f407::kCcm.base, stm32f407::kCcm.size);
  m += region("ram", stm32f407::kSram.base, stm32f407::kSram.size);
  // gdb by default refuses addresses outside the map, so the peripherals must be listed for their
  // registers to be readable. As ram they can be written too.
  m += region("ram", 0x40000000u, 0x20000000u);  // the peripheral windows (APB, AHB)
  m += region("ram", 0xE0000000u, 0x00100000u);  // the Cortex-M4's private peripherals
  return m + "</memory-map>\n";
}

}  // namespace gcsim::gdb
