#pragma once
// Inside the processor: the memories of a checkpoint, in pages shared between checkpoints. A
// debugger that goes back in time keeps checkpoints by the thousand, and between two of them the
// firmware touches few pages of RAM and almost never flash: a page that did not change is the
// very page the previous checkpoint holds, and a memory none of whose pages changed is the very
// set of pages. Implemented in checkpoint.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace gcsim::cpu_detail {

constexpr std::uint32_t kSavePage = 0x400;
// Pages are held in chunks, so that a checkpoint in which one page changed adds that page, its
// chunk's list and the list of chunks, not a pointer for every page of the memory.
constexpr std::size_t kChunkPages = 16;

struct SavedPage {
  std::array<std::uint8_t, kSavePage> bytes;
};
struct SavedChunk {
  std::array<std::shared_ptr<const SavedPage>, kChunkPages> pages;  // null past the memory's end
};
using SavedChunks = std::vector<std::shared_ptr<const SavedChunk>>;

// One memory as a checkpoint keeps it.
struct MemoryImage {
  std::shared_ptr<const SavedChunks> chunks;
  // Takes `mem` as pages, sharing those equal to `prev`'s (which may be empty), and whole chunks
  // when all their pages are; adds the bytes it did not share to `added`.
  static MemoryImage take(const std::vector<std::uint8_t>& mem, const MemoryImage& prev, std::size_t& added);
  // Puts the pages back into `mem`; `changed(offset, n)` is told of each page that differed.
  template <class Changed>
  void put(std::vector<std::uint8_t>& mem, Changed&& changed) const;
};

}  // namespace gcsim::cpu_detail
