// Memory of parsed documents: each document allocates its text, layout and
// values from an arena of its own, whose blocks come from a bounded,
// process-wide cache of freed blocks. Parsing the same file again (the node
// re-reads its settings often, an edit re-parses) then reuses warm memory
// instead of growing and trimming the heap each time.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace reda_vovu_zira::toml::detail {

// The process-wide cache behind every document arena. Thread-safe.
class BlockCache : public std::pmr::memory_resource {
 public:
  static BlockCache& instance();
  // Bytes kept for reuse at most; blocks freed beyond it go back to the system.
  static constexpr std::size_t kKeepBytes = std::size_t{32} << 20;
  std::size_t kept_bytes() const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// One document's arena: a monotonic resource over the block cache, sized
// from the text it will hold.
class Arena {
 public:
  explicit Arena(std::size_t text_size);
  std::pmr::memory_resource* resource() { return &mono_; }

 private:
  std::pmr::monotonic_buffer_resource mono_;
};

}  // namespace reda_vovu_zira::toml::detail
