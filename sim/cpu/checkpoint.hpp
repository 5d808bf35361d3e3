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

struct SavedPage {
  std::array<std::uint8_t, kSavePage> bytes;
};
using SavedPages = std::vector<std::shared_ptr<const SavedPage>>;

// One memory as a checkpoint keeps it.
struct MemoryImage {
  std::shared_ptr<const SavedPages> pages;
  // Takes `mem` as pages, sharing those equal to `prev`'s (which may be empty); adds the bytes
  // it did not share to `added`.
  static MemoryImage take(const std::vector<std::uint8_t>& mem, const MemoryImage& prev, std::size_t& added);
  // Puts the pages back into `mem`; `changed(offset, n)` is told of each page that differed.
  template <class Changed>
  void put(std::vector<std::uint8_t>& mem, Changed&& changed) const;
};

}  // namespace gcsim::cpu_detail
