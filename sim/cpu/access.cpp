// The memory map (flash, its boot alias, SRAM, CCM RAM, and the I/O pages of the bus), memory-mapped
// I/O, accesses to nothing, and the PC and interrupt callbacks of Unicorn. Unicorn does not keep PC
// current inside memory callbacks, so an access is tied to its instruction by the block's decoded
// memory instructions (locate), and sees the time of that instruction.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

namespace {
// Unicorn's exception numbers for M-profile (QEMU target/arm EXCP_*).
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpBkpt = 7, kExcpExceptionExit = 8,
                        kExcpNocp = 17, kExcpInvstate = 18;

}  // namespace

// --- the memories -----------------------------------------------------------------------------

Memories::Memories(const CpuMemoryMap& m) : map(m), flash(m.flash.size, 0xFF), sram(m.sram.size, 0), ccm(m.ccm.size, 0) {}

// Unicorn passes an offset from the start of the mapping, so the context's base is added back:
// offset 0x410 in a mapping at 0x40000000 is bus address 0x40000410.
std::uint64_t Memories::read_cb(uc_engine*, std::uint64_t off, unsigned size, void* user) {
  auto* c = static_cast<PageCtx*>(user);
  return c->sink->io_read(c->base + static_cast<std::uint32_t>(off), size);
}
void Memories::write_cb(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* user) {
  auto* c = static_cast<PageCtx*>(user);
  c->sink->io_write(c->base + static_cast<std::uint32_t>(off), size, value);
}

// Must run before any map_io, which uses the engine and sink stored here. Unicorn works directly
// on the host buffers, so the vectors must not be resized afterwards. Flash has no write
// permission, which is what brings a store to it into on_unmapped as a protection error; CCM RAM
// has no execute permission, so a fetch from it ends there too.
void Memories::map_into(uc_engine* uc, IoSink& sink) {
  uc_ = uc;
  sink_ = &sink;
  auto check = [](uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("cpu: cannot map ") + what + ": " + uc_strerror(e));
  };
  check(uc_mem_map_ptr(uc, map.flash.base, map.flash.size, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
  check(uc_mem_map_ptr(uc, map.flash_alias.base, map.flash.size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
        "flash boot alias");
  check(uc_mem_map_ptr(uc, map.sram.base, map.sram.size, UC_PROT_ALL, sram.data()), "SRAM");
  check(uc_mem_map_ptr(uc, map.ccm.base, map.ccm.size, UC_PROT_READ | UC_PROT_WRITE, ccm.data()), "CCM RAM");
}

// Unicorn holds the address of this context for as long as the mapping exists, so page_ctx_ has to
// be a container whose elements stay put when it grows.
void Memories::map_io(std::uint32_t base, std::uint64_t size) {
  page_ctx_.push_back(PageCtx{sink_, base});
  uc_err e = uc_mmio_map(uc_, base, size, read_cb, &page_ctx_.back(), write_cb, &page_ctx_.back());
  if (e != UC_ERR_OK) throw std::runtime_error("cpu: cannot map I/O at " + hex(base) + ": " + uc_strerror(e));
}

// Mapping a page twice does nothing, so windows that share a page are fine. Holes do not overlap,
// so only the last one starting at or below the page can contain it. The hole is unmapped whole,
// then its remainders are mapped again: a hole of pages 0 to 7 split at page 3 leaves pages 0 to 2
// and 4 to 7.
void Memories::map_io_page(std::uint32_t page) {
  if (!io_pages_.insert(page).second) return;
  auto h = holes_.upper_bound(page);
  if (h != holes_.begin() && page - std::prev(h)->first < std::prev(h)->second) {
    // A window inside a hole mapped under --lenient: the hole gives way around it.
    const std::uint32_t lo = std::prev(h)->first;
    const std::uint64_t end = lo + std::prev(h)->second;
    holes_.erase(std::prev(h));
    if (uc_mem_unmap(uc_, lo, end - lo) != UC_ERR_OK) throw std::runtime_error("cpu: cannot unmap " + hex(lo));
    if (page > lo) {
      map_io(lo, page - lo);
      holes_[lo] = page - lo;
    }
    if (end > page + std::uint64_t{kPage}) {
      map_io(page + kPage, end - page - kPage);
      holes_[page + kPage] = end - page - kPage;
    }
  }
  map_io(page, kPage);
}

// Expects an address that nothing maps: a range containing it would move neither bound, and the
// new mapping would overlap that range.
void Memories::map_hole(std::uint32_t addr) {
  // The nearest mapped ranges below and above `addr`.
  std::uint64_t lo = 0, hi = std::uint64_t{1} << 32;
  auto bound = [&](std::uint64_t base, std::uint64_t size) {
    if (size == 0) return;
    if (base + size <= addr)
      lo = std::max(lo, base + size);
    else if (base > addr)
      hi = std::min(hi, base);
  };
  for (const MemoryRegion& r : {map.flash, map.flash_alias, map.sram, map.ccm}) bound(r.base, r.size);
  for (std::uint32_t p : io_pages_) bound(p, kPage);
  for (const auto& [base, size] : holes_) bound(base, size);
  // At most the aligned 16 MiB around `addr`: Unicorn's unmap, when a window later splits a
  // hole, takes time in proportion to the pages it covers.
  constexpr std::uint64_t kMaxHole = std::uint64_t{1} << 24;
  // For 0x50012345 with no neighbour in reach this gives 0x50000000 to 0x51000000; a mapped page
  // at 0x50060000 would lower the upper end to there. The arithmetic is 64-bit because the upper
  // end may be 4 GiB.
  lo = std::max(lo, addr & ~(kMaxHole - 1)) & ~std::uint64_t{kPage - 1};
  hi = (std::min(hi, (addr & ~(kMaxHole - 1)) + kMaxHole) + kPage - 1) & ~std::uint64_t{kPage - 1};
  if (hi <= lo) return;
  map_io(static_cast<std::uint32_t>(lo), hi - lo);
  holes_[static_cast<std::uint32_t>(lo)] = hi - lo;
}

void Memories::map_bus_windows(const Bus& bus) {
  for (const Bus::Mapping& m : bus.mappings()) {
    std::uint64_t end = static_cast<std::uint64_t>(m.base) + m.size;
    for (std::uint64_t p = m.base & ~(kPage - 1); p < end; p += kPage) map_io_page(static_cast<std::uint32_t>(p));
  }
}

// Gives null when the n bytes do not all lie in the one region that holds addr, such as 4 bytes
// starting 2 before the end of SRAM. Comparing n with the space left, rather than adding it to
// addr, cannot overflow.
const std::uint8_t* Memories::find(std::uint32_t addr, std::size_t n, bool with_alias, bool writable_only) const {
  const std::vector<std::uint8_t>* buf = nullptr;
  std::uint32_t base = 0;
  if (with_alias && map.flash_alias.contains(addr))
    buf = &flash, base = map.flash_alias.base;
  else if (!writable_only && map.flash.contains(addr))
    buf = &flash, base = map.flash.base;
  else if (map.sram.contains(addr))
    buf = &sram, base = map.sram.base;
  else if (map.ccm.contains(addr))
    buf = &ccm, base = map.ccm.base;
  if (buf == nullptr || n > buf->size() - (addr - base)) return nullptr;
  return buf->data() + (addr - base);
}

// The boot alias is not looked up here, so an alias address gives null. Whoever changes code bytes
// through this pointer has to call forget_code as well, since Unicorn would go on running its old
// translation.
std::uint8_t* Memories::buffer(std::uint32_t addr, std::size_t n, bool writable_only) {
  return const_cast<std::uint8_t*>(find(addr, n, false, writable_only));
}

bool Memories::read_direct(std::uint32_t a, void* out, std::uint32_t n) const {
  const std::uint8_t* p = find(a, n, true, false);
  if (p == nullptr) return false;
  std::memcpy(out, p, n);
  return true;
}

// Translations are kept by address, so flash code run through both of its addresses has two of
// them. A change at flash base + 0x100 must also drop the one at alias base + 0x100.
void Memories::forget_code(std::uint32_t addr, std::uint32_t n) const {
  uc_ctl_remove_cache(uc_, addr, addr + n);
  if (map.flash.contains(addr)) {
    const std::uint32_t alias = addr - map.flash.base + map.flash_alias.base;
    uc_ctl_remove_cache(uc_, alias, alias + n);
  }
}

void Memories::forget_all_code() const {
  for (const MemoryRegion& r : {map.flash, map.flash_alias, map.sram, map.ccm}) uc_ctl_remove_cache(uc_, r.base, r.end());
}

// --- accesses ---------------------------------------------------------------------------------

std::uint32_t Cpu::Impl::address_of(const MemOp& m) const {
  // A Thumb instruction reads PC as its own address plus 4, rounded down to a word here: at
  // 0x08000102 the base is 0x08000104.
  std::uint32_t base = m.pc_base ? ((m.insn_addr + 4) & ~3u) : read_reg(m.base);
  // A decrementing multiple transfer starts below its base: 12 bytes pushed from 0x20001000 begin
  // at 0x20000FF4.
  if (m.multi && m.index < 0 && m.disp == 0 && m.decrement) return base - m.width;
  std::uint32_t off = static_cast<std::uint32_t>(m.disp);
  if (m.index >= 0) {
    std::uint32_t iv = read_reg(m.index) << m.shift;
    off += m.subtract ? (0u - iv) : iv;
  }
  return base + off;
}

// Needs access_cycles from locate, and must run before the access is timed. With 2 cycles before
// and 1 after, an access at cycle 100 happens at 102, while the block's start and length grow by
// 3, so later instructions of the block are timed after the whole stall.
void Cpu::Impl::bus_stall(std::uint32_t addr, bool write) {
  const CycleModel::BusStall s = timing.peripheral_access(addr, write, access_cycles);
  access_cycles += s.before;
  block_start_cycles += s.before + s.after;
  block_cycles += s.before + s.after;
}

// Searches forward from the last access, because a block's accesses arrive in program order. A
// multiple transfer may match again, as it makes several accesses; a single one may not. If no
// address fits, the first remaining operation of the right direction is taken, and failing that
// the previous instruction.
int Cpu::Impl::locate(std::uint32_t addr, bool write) {
  if (block == nullptr) return 0;
  int found = -1, fallback = -1;
  for (const MemOp& m : block->mems) {
    int i = m.insn;
    if (i < last_mem || (i == last_mem && !m.multi)) continue;
    if (!(write ? m.store : m.load)) continue;
    if (fallback < 0) fallback = i;
    if (m.base < 0) continue;
    std::uint32_t lo = address_of(m);
    // The unsigned difference checks both ends at once: with lo 0x20000100, address 0x200000FF
    // wraps to 0xFFFFFFFF and is rejected.
    if (addr - lo < m.width) {
      found = i;
      break;
    }
  }
  if (found < 0) found = fallback >= 0 ? fallback : std::max(last_mem, 0);
  last_mem = found;
  access_cycles = block_start_cycles + cycles_before(found);
  access_instructions = instructions + static_cast<std::uint64_t>(found);
  return found;
}

// The order matters: locate finds the instruction and its cycle, bus_stall moves that cycle, and
// only then is the time given to the bus. A refused read returns 0, which the program sees only
// under lenient.
std::uint64_t Cpu::Impl::io_read(std::uint32_t addr, unsigned size) {
  int idx = locate(addr, false);
  bus_stall(addr, false);
  std::uint32_t pc = insn_pc(idx);
  in_access = true;
  std::uint32_t v = 0;
  bool ok = bus.read(addr, size, time_at(access_cycles), pc, v);
  in_access = false;
  attend();
  loops.note_io_read(addr);
  if (!ok) {
    unmodelled(addr, size, false, idx);
    return 0;
  }
  return v;
}

void Cpu::Impl::io_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
  int idx = locate(addr, true);
  bus_stall(addr, true);
  std::uint32_t pc = insn_pc(idx);
  in_access = true;
  bool ok = bus.write(addr, static_cast<std::uint32_t>(value), size, time_at(access_cycles), pc);
  in_access = false;
  attend();
  if (!ok) unmodelled(addr, size, true, idx);
}

void Cpu::Impl::unmodelled(std::uint32_t addr, unsigned size, bool write, int idx) {
  std::uint32_t pc = insn_pc(idx);
  if (options.lenient) {
    // One warning per address, whichever direction came first: a read followed by a write to the
    // same address reports only the read.
    if (lenient_warned.insert(addr).second) {
      diag.report(time_at(access_cycles), Severity::Warning, "CPU", "unmapped-access",
                  std::string(write ? "write to " : "read of ") + hex(addr) + " at PC " + hex(pc) + " (" +
                      describe(pc) + "): " + mem.unmapped_reason(addr) + "; " +
                      (write ? "ignored" : "read as 0"));
    }
    return;
  }
  // The first fault is kept, so further accesses made before Unicorn stops cannot replace its
  // address and PC.
  if (exceptions.fault.kind != FaultKind::None) return;
  exceptions.fault = PendingFault{FaultKind::DataBus, addr, pc, write, size, idx, 0};
  // Unicorn leaves the instruction at once after this access; PC is set from `fault` afterwards.
  uc_emu_stop(uc);
}

// Returning true makes Unicorn retry the access, false ends the run with the fault recorded here.
// Fetches and protection errors are dealt with before the lenient check, so they fault in either
// mode.
bool Cpu::Impl::on_unmapped(uc_mem_type type, std::uint32_t addr, int size) {
  timing.forget_registers();
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    if (exceptions.fault.kind == FaultKind::None) exceptions.fault = PendingFault{FaultKind::FetchBus, addr, addr, false, 2, -1, 0};
    return false;
  }
  bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  if (type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT) {
    int idx = locate(addr, write);
    if (exceptions.fault.kind == FaultKind::None)
      exceptions.fault = PendingFault{FaultKind::FlashWrite, addr, insn_pc(idx), write, static_cast<unsigned>(size), idx, 0};
    return false;
  }
  // Decided before locate is called: the retried access is located by io_read or io_write, and
  // locating it here as well would move last_mem past a single transfer, so the retry would be
  // charged to another instruction.
  if (options.lenient) {
    // Map the hole as I/O with nothing behind it, and let the access retry through io_read.
    mem.map_hole(addr);
    return true;
  }
  int idx = locate(addr, write);
  if (exceptions.fault.kind == FaultKind::None)
    exceptions.fault = PendingFault{FaultKind::DataBus, addr, insn_pc(idx), write, static_cast<unsigned>(size), idx, 0};
  return false;
}

void Cpu::Impl::on_intr(std::uint32_t intno) {
  timing.forget_registers();  // an exception return unstacks them
  std::uint32_t pc = read_reg(UC_ARM_REG_PC);
  FaultKind kind = FaultKind::Other;
  switch (intno) {
    // The branch lost bit 0 of the return value, so it is put back: 0xFFFFFFF8 becomes 0xFFFFFFF9.
    // This is normal control flow and records no fault.
    case kExcpExceptionExit: exceptions.on_exc_return_branch(pc | 1u); return;
    case kExcpSwi:
      // SVC is not a fault either: the exception is made pending and the run stopped so that it
      // can be taken, with svc_stop marking the reason.
      nvic.set_pending(exc::kSvCall);
      svc_stop = true;
      uc_emu_stop(uc);
      return;
    case kExcpBkpt: kind = FaultKind::Breakpoint; break;
    // M-profile cores execute only Thumb code, so an undefined instruction outside Thumb state is
    // reported as the invalid state itself.
    case kExcpUdef: kind = thumb_state() ? FaultKind::Undefined : FaultKind::InvalidState; break;
    case kExcpPrefetchAbort:
      // A fetch the core refused: the System region is execute-never, anything else is no memory.
      exceptions.fault =
          PendingFault{pc >= kExecuteNeverBase ? FaultKind::FetchNever : FaultKind::FetchBus, pc, pc, false, 2, -1, 0};
      uc_emu_stop(uc);
      return;
    case kExcpInvstate: kind = FaultKind::InvalidState; break;
    case kExcpNocp: kind = FaultKind::NoCoprocessor; break;
    default: break;
  }
  exceptions.fault = PendingFault{kind, pc, pc, false, 0, index_of(pc), intno};
  uc_emu_stop(uc);
}

// Runs before the instruction at addr. After a stop here the run resumes at the same address and
// this hook is called again, so skip_hook_once lets that one call pass without repeating the
// callbacks.
void Cpu::Impl::on_code(std::uint32_t addr) {
  if (skip_hook_once && *skip_hook_once == addr) {
    skip_hook_once.reset();
    return;
  }
  auto it = pc_hooks.find(addr);
  if (it == pc_hooks.end()) return;
  timing.forget_registers();  // a PC callback may write them
  int idx = index_of(addr);
  access_cycles = block_start_cycles + cycles_before(idx);
  access_instructions = instructions + static_cast<std::uint64_t>(std::max(idx, 0));
  in_access = true;
  for (auto& cb : it->second) cb();
  in_access = false;
  if (stop_req || exceptions.want_exception()) {
    // Unicorn runs an IT block as one unit: a stop requested inside it takes effect only at a later
    // check, after the block's remaining instructions. Stop at the next block boundary instead.
    if (block != nullptr && idx >= 0 &&
        std::binary_search(block->in_it.begin(), block->in_it.end(), static_cast<std::uint16_t>(idx))) {
      attend();
      return;
    }
    // The instruction at addr has not executed yet, so code_stop_pc records it as the place to
    // resume.
    uc_emu_stop(uc);
    stopped_in_code_hook = true;
    code_stop_pc = addr;
    skip_hook_once = addr;
  }
}

}  // namespace gcsim
