// The programs' global operator new and delete: small blocks a thread frees
// are kept on that thread, by size, for its next allocations of that size.
//
// A served call allocates and frees a few hundred small blocks (parsed JSON,
// coroutine frames, strings), and a burst of calls frees many of one size
// together. glibc's own per-thread cache keeps seven blocks of a size; the
// rest go back to the arena under its lock, and their next allocations take
// them out again. Here a thread keeps up to kKeepBytes of blocks of up to
// kLargestChunk bytes. A block is classed by the size malloc gave it
// (malloc_usable_size), so blocks freed on another thread than the one that
// allocated them are classed right too; a sized delete names the size asked
// for, whose chunk the block has at least. What a thread keeps goes back to
// malloc when it ends.
//
// Built only into the programs and their tests, and left out of sanitizer
// builds, whose own operator new must see every allocation.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DV_SMALL_BLOCKS 1
#endif

#ifdef DV_SMALL_BLOCKS

namespace {

// glibc's chunk arithmetic on x86-64: a block of n usable bytes sits in a
// chunk of max(32, (n + 8 + 15) & ~15) bytes, and malloc_usable_size of a
// chunk in use gives its size less 8.
constexpr std::size_t kHeader = sizeof(std::size_t);
constexpr std::size_t kAlign = 16;
constexpr std::size_t kSmallestChunk = 32;
constexpr std::size_t kLargestChunk = 1024;
constexpr std::size_t kClasses = kLargestChunk / kAlign + 1;
constexpr std::size_t kKeepBytes = 256 * 1024;
constexpr std::uint32_t kKeepPerClass = 256;

constexpr std::size_t chunk_for(std::size_t n) {
  const std::size_t c = (n + kHeader + kAlign - 1) & ~(kAlign - 1);
  return c < kSmallestChunk ? kSmallestChunk : c;
}

struct Node {
  Node* next;
};

// Trivially built and destroyed, so reaching it costs nothing more than a
// thread-local address; the Keeper below returns its blocks at thread end.
struct Cache {
  Node* heads[kClasses];
  std::uint32_t counts[kClasses];
  std::size_t bytes;
  bool registered;  // the Keeper of this thread exists
  bool closed;      // the thread is ending: frees go straight to malloc
};

thread_local Cache cache{};

void release_all(Cache& c) noexcept {
  for (std::size_t i = 0; i < kClasses; ++i) {
    Node* n = c.heads[i];
    while (n != nullptr) {
      Node* next = n->next;
      std::free(n);
      n = next;
    }
    c.heads[i] = nullptr;
    c.counts[i] = 0;
  }
  c.bytes = 0;
}

struct Keeper {
  Keeper() noexcept = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() {
    cache.closed = true;
    release_all(cache);
  }
};

// Registers the thread's Keeper the first time the thread keeps a block.
// Its registration allocates with calloc, never through operator new.
void keep_until_thread_end() noexcept {
  thread_local Keeper keeper;
  (void)&keeper;
  cache.registered = true;
}

void* take(std::size_t n) noexcept {
  if (n > kLargestChunk - kHeader) return nullptr;
  const std::size_t c = chunk_for(n);
  Cache& k = cache;
  Node* block = k.heads[c / kAlign];
  if (block == nullptr) return nullptr;
  k.heads[c / kAlign] = block->next;
  --k.counts[c / kAlign];
  k.bytes -= c;
  return block;
}

// Keeps `p`, whose chunk is `c` bytes (or at least that).
bool keep(void* p, std::size_t c) noexcept {
  if (c > kLargestChunk || c < kSmallestChunk || c % kAlign != 0) return false;
  Cache& k = cache;
  if (k.closed || k.counts[c / kAlign] >= kKeepPerClass || k.bytes + c > kKeepBytes) return false;
  if (!k.registered) keep_until_thread_end();
  auto* node = static_cast<Node*>(p);
  node->next = k.heads[c / kAlign];
  k.heads[c / kAlign] = node;
  ++k.counts[c / kAlign];
  k.bytes += c;
  return true;
}

void* allocate(std::size_t n) {
  if (void* p = take(n)) return p;
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (!keep(p, ::malloc_usable_size(p) + kHeader)) std::free(p);
}

// A block of `n` bytes asked for, from malloc or from this cache, sits in a
// chunk of at least chunk_for(n) bytes: a block kept as that class serves
// every later request of it.
void release_sized(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (n > kLargestChunk - kHeader || !keep(p, chunk_for(n))) std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { release_sized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release_sized(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
