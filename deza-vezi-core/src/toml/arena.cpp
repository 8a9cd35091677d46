/*
 * Hands out power-of-two blocks for document arenas and keeps freed ones in per-size free lists,
 * up to kKeepBytes in all, under one mutex. Allocation takes a cached block of the same class or
 * falls back to aligned operator new; deallocation caches the block or deletes it.
 */
#include "toml/arena.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace reda_vovu_zira::toml::detail {

namespace {

constexpr std::size_t kSmallest = 4096;
constexpr std::size_t kAlign = alignof(std::max_align_t);

// Blocks are handed out in powers of two so that freed ones fit later requests.
std::size_t block_size(std::size_t bytes) { return std::bit_ceil(std::max(bytes, kSmallest)); }

struct Cache {
  std::mutex mutex;
  std::vector<std::vector<void*>> free_by_class = std::vector<std::vector<void*>>(64);
  std::size_t kept = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: documents may outlive static destruction order
  return *c;
}

}  // namespace

BlockCache& BlockCache::instance() {
  static BlockCache* b = new BlockCache();
  return *b;
}

std::size_t BlockCache::kept_bytes() const {
  std::lock_guard lock(cache().mutex);
  return cache().kept;
}

void* BlockCache::do_allocate(std::size_t bytes, std::size_t alignment) {
  std::size_t size = block_size(bytes);
  // A 5000-byte request rounds to 8192 and lands in class 13, the block size's exponent.
  std::size_t cls = static_cast<std::size_t>(std::countr_zero(size));
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto& list = c.free_by_class[cls];
    // A request stricter than max_align_t skips the cache, because cached blocks were allocated
    // with max_align_t alignment only.
    if (!list.empty() && alignment <= kAlign) {
      void* p = list.back();
      list.pop_back();
      c.kept -= size;
      return p;
    }
  }
  return ::operator new(size, std::align_val_t{std::max(alignment, kAlign)});
}

void BlockCache::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  std::size_t size = block_size(bytes);
  std::size_t cls = static_cast<std::size_t>(std::countr_zero(size));
  if (alignment <= kAlign) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.kept + size <= kKeepBytes) {
      c.free_by_class[cls].push_back(p);
      c.kept += size;
      return;
    }
  }
  ::operator delete(p, std::align_val_t{std::max(alignment, kAlign)});
}

// A 1000-byte text asks for 3024 bytes, which rounds to 4096, so the initial buffer is 4032 bytes.
Arena::Arena(std::size_t text_size)
    : mono_(block_size(text_size * 2 + 1024) - 64, &BlockCache::instance()) {}

}  // namespace reda_vovu_zira::toml::detail
