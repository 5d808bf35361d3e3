// Checkpoints of the processor (cpu.hpp, checkpoint.hpp).
//
// Unicorn's CPU context is its whole CPUARMState up to the debug watchpoints: core, FPU and
// M-profile system registers, the IT bits, the exclusive monitor, the cached translation flags
// consistent with them; it is kept in pages as the memories are, most of it (the coprocessor
// state) being the same from one checkpoint to the next. The rest is the processor's own: counts
// and device time, the parts' members (each names them in its state()), the register windows'
// stored values, and the memories in shared pages. Translations are derived from the code: they stay, except where the
// restore changes the bytes under them.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "sim/cpu/cpu_impl.hpp"

namespace gcsim {

using namespace cpu_detail;

namespace cpu_detail {

MemoryImage MemoryImage::take(const std::vector<std::uint8_t>& mem, const MemoryImage& prev, std::size_t& added) {
  const std::size_t pages = (mem.size() + kSavePage - 1) / kSavePage, n = (pages + kChunkPages - 1) / kChunkPages;
  const bool comparable = prev.chunks && prev.chunks->size() == n;
  auto chunks = std::make_shared<SavedChunks>(n);
  bool all_shared = comparable;
  for (std::size_t c = 0; c < n; ++c) {
    const SavedChunk* old = comparable ? (*prev.chunks)[c].get() : nullptr;
    std::shared_ptr<SavedChunk> fresh;
    for (std::size_t k = 0; k < kChunkPages && c * kChunkPages + k < pages; ++k) {
      const std::size_t off = (c * kChunkPages + k) * kSavePage,
                        len = std::min<std::size_t>(kSavePage, mem.size() - off);
      const std::uint8_t* src = mem.data() + off;
      if (old && std::memcmp(old->pages[k]->bytes.data(), src, len) == 0) continue;
      if (!fresh) {
        fresh = old ? std::make_shared<SavedChunk>(*old) : std::make_shared<SavedChunk>();
        added += sizeof(SavedChunk);
      }
      auto page = std::make_shared<SavedPage>();
      std::memcpy(page->bytes.data(), src, len);
      std::memset(page->bytes.data() + len, 0, kSavePage - len);
      fresh->pages[k] = std::move(page);
      added += sizeof(SavedPage);
    }
    if (fresh) {
      (*chunks)[c] = std::move(fresh);
      all_shared = false;
    } else {
      (*chunks)[c] = (*prev.chunks)[c];
    }
  }
  if (all_shared) return prev;
  added += sizeof(SavedChunks) + n * sizeof(SavedChunks::value_type);
  return MemoryImage{std::move(chunks)};
}

template <class Changed>
void MemoryImage::put(std::vector<std::uint8_t>& mem, Changed&& changed) const {
  for (std::size_t c = 0; c < chunks->size(); ++c)
    for (std::size_t k = 0; k < kChunkPages && (*chunks)[c]->pages[k]; ++k) {
      const std::size_t off = (c * kChunkPages + k) * kSavePage,
                        len = std::min<std::size_t>(kSavePage, mem.size() - off);
      const std::uint8_t* saved = (*chunks)[c]->pages[k]->bytes.data();
      if (std::memcmp(mem.data() + off, saved, len) == 0) continue;
      std::memcpy(mem.data() + off, saved, len);
      changed(static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(len));
    }
}

namespace {

// The register windows of the system control space, whose stored values a checkpoint keeps
// beside the parts' members.
template <class F>
void for_each_bank(Cpu::Impl& c, F&& f) {
  for (RegisterBank* b : {&c.nvic.bank(), &c.scb.bank(), &c.scb.ictr_bank(), &c.scb.stir_bank(), &c.systick.bank(),
                          &c.dwt.dwt_bank(), &c.dwt.dcb_bank()})
    for (const RegisterDef* d : b->registers()) f(b->raw(d->offset));
}

template <class Self>
auto core_state(Self& c) {
  return std::tie(c.cycles, c.instructions, c.block_cycles, c.block_start_cycles, c.stop_cycles, c.block_instructions,
                  c.fallthrough, c.taken_extra, c.resume_pc, c.resume_end, c.resume_taken_extra, c.resume_before,
                  c.prev_flags, c.last_mem, c.attention, c.clock, c.sleeping, c.svc_stop, c.code_stop_pc,
                  c.block_stop_pc, c.skip_hook_once, c.run_end, c.lenient_warned, c.stats, c.debug.rest_pending);
}

class SavedCpu final : public snapshot::Saved {
 public:
  std::size_t bytes() const override { return sizeof *this + core->bytes() + parts.bytes() + added; }

  MemoryImage context;  // Unicorn's, as the bytes of a uc_context
  std::unique_ptr<snapshot::Saved> core;
  snapshot::SavedParts parts;  // loops, exceptions, NVIC, SysTick, DWT
  CycleModel::State timing;
  std::vector<std::uint32_t> banks;
  MemoryImage flash, sram, ccm;
  std::uint64_t flash_version = 0;
  std::size_t added = 0;  // bytes of the pages not shared
};

}  // namespace
}  // namespace cpu_detail

std::unique_ptr<snapshot::Saved> Cpu::Impl::save() {
  if (running) throw std::logic_error("cpu: a checkpoint is taken between runs, not inside one");
  auto s = std::make_unique<SavedCpu>();
  // A context is a block of uc_context_size() bytes; the one kept here is the only one Unicorn
  // lists (it walks that list at every restore and free).
  if (ckpt_context == nullptr && uc_context_alloc(uc, &ckpt_context) != UC_ERR_OK)
    throw std::runtime_error("cpu: cannot allocate a Unicorn context");
  uc_context_save(uc, ckpt_context);
  const auto* ctx = reinterpret_cast<const std::uint8_t*>(ckpt_context);
  ckpt_context_bytes.assign(ctx, ctx + uc_context_size(uc));
  ckpt_cpu = MemoryImage::take(ckpt_context_bytes, ckpt_cpu, s->added);
  s->context = ckpt_cpu;
  s->core = snapshot::capture(core_state(*this));
  s->parts.add(snapshot::capture(LoopDetector::state(loops)));
  s->parts.add(snapshot::capture(ExceptionEngine::state(exceptions)));
  s->parts.add(snapshot::capture(Nvic::state(nvic)));
  s->parts.add(snapshot::capture(SysTick::state(systick)));
  s->parts.add(snapshot::capture(Dwt::state(dwt)));
  s->timing = timing.save();
  for_each_bank(*this, [&](std::uint32_t v) { s->banks.push_back(v); });
  // Flash changes only through load and a probe's programming, which give it a new version.
  if (mem.flash_version != ckpt_flash_version || !ckpt_flash.chunks) {
    ckpt_flash = MemoryImage::take(mem.flash, ckpt_flash, s->added);
    ckpt_flash_version = mem.flash_version;
  }
  ckpt_sram = MemoryImage::take(mem.sram, ckpt_sram, s->added);
  ckpt_ccm = MemoryImage::take(mem.ccm, ckpt_ccm, s->added);
  s->flash = ckpt_flash;
  s->sram = ckpt_sram;
  s->ccm = ckpt_ccm;
  s->flash_version = ckpt_flash_version;
  return s;
}

void Cpu::Impl::restore(const snapshot::Saved& saved) {
  if (running) throw std::logic_error("cpu: a checkpoint is restored between runs, not inside one");
  const auto* s = dynamic_cast<const SavedCpu*>(&saved);
  if (s == nullptr) throw std::bad_cast();
  ckpt_context_bytes.resize(uc_context_size(uc));
  s->context.put(ckpt_context_bytes, [](std::uint32_t, std::uint32_t) {});
  ckpt_cpu = s->context;
  std::memcpy(ckpt_context, ckpt_context_bytes.data(), ckpt_context_bytes.size());
  uc_context_restore(uc, ckpt_context);
  const double wall = stats.wall_seconds;
  snapshot::put(core_state(*this), *s->core);
  stats.wall_seconds = wall;
  snapshot::put(LoopDetector::state(loops), s->parts[0]);
  snapshot::put(ExceptionEngine::state(exceptions), s->parts[1]);
  snapshot::put(Nvic::state(nvic), s->parts[2]);
  snapshot::put(SysTick::state(systick), s->parts[3]);
  snapshot::put(Dwt::state(dwt), s->parts[4]);
  timing.restore(s->timing);
  const bool unalign_trp = scb.unalign_trp(), div0_trp = scb.div0_trp();
  std::size_t k = 0;
  for_each_bank(*this, [&](std::uint32_t& v) { v = s->banks.at(k++); });
  // The blocks analysed under other trap bits lack the checks these ask for, as after a CCR write.
  if (scb.unalign_trp() != unalign_trp || scb.div0_trp() != div0_trp) exceptions.trap_bits_changed();

  // Memory: the pages that differ go back; translations of code among them are dropped, in
  // Unicorn (whose code buffer only grows with what is translated again) and in the block cache.
  bool code_changed = false;
  if (mem.flash_version != s->flash_version) {
    s->flash.put(mem.flash, [&](std::uint32_t off, std::uint32_t n) {
      mem.forget_code(mem.map.flash.base + off, n);
      forget_blocks_in(mem.map.flash.base + off, n);
      forget_blocks_in(mem.map.flash_alias.base + off, n);
      code_changed = true;
    });
    mem.flash_version = s->flash_version;
  }
  s->sram.put(mem.sram, [&](std::uint32_t off, std::uint32_t n) {
    bool code = false;
    for (std::uint32_t p = off / kSavePage; p <= (off + n - 1) / kSavePage; ++p) code = code || sram_code_pages[p];
    if (!code) return;
    mem.forget_code(mem.map.sram.base + off, n);
    forget_blocks_in(mem.map.sram.base + off, n);
    code_changed = true;
  });
  // CCM RAM holds data only: the core cannot fetch from it.
  s->ccm.put(mem.ccm, [](std::uint32_t, std::uint32_t) {});
  if (code_changed) loops.forget_shapes();
  ckpt_flash = s->flash;
  ckpt_flash_version = s->flash_version;
  ckpt_sram = s->sram;
  ckpt_ccm = s->ccm;

  // Between runs no block is under way; the debugger's stop belongs to the run that made it.
  block = nullptr;
  block_before = nullptr;
  in_access = false;
  stop_req = false;
  debug.defer_rest = false;
  debug.after_restore();
  attend();
}

void Cpu::Impl::forget_blocks_in(std::uint32_t addr, std::uint32_t n) {
  exceptions.forget_checks_in(addr, n);
  const std::uint64_t end = std::uint64_t{addr} + n;
  for (BlockInfo& b : blocks)
    if (b.addr != kNoBlock && b.addr < end && std::uint64_t{b.addr} + b.size > addr) b.addr = kNoBlock;
}

std::unique_ptr<snapshot::Saved> Cpu::save() const { return p_->save(); }
void Cpu::restore(const snapshot::Saved& s) { p_->restore(s); }

}  // namespace gcsim
