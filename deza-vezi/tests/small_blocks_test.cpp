// The programs' operator new and delete (src/small_blocks.cpp), which this
// test program is built with too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace small_blocks_test {

namespace {

struct Block {
  unsigned char* p = nullptr;
  std::size_t n = 0;
  unsigned char mark = 0;
};

bool intact(const Block& b) {
  for (std::size_t i = 0; i < b.n; ++i)
    if (b.p[i] != static_cast<unsigned char>(b.mark + i)) return false;
  return true;
}

Block fill(std::size_t n, unsigned char mark) {
  Block b{static_cast<unsigned char*>(::operator new(n)), n, mark};
  for (std::size_t i = 0; i < n; ++i) b.p[i] = static_cast<unsigned char>(mark + i);
  return b;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A small block a thread frees is the one its next allocation of that size gets.
TEST(SmallBlocks, AFreedSmallBlockServesTheNextAllocationOfItsSize) {
  for (std::size_t n : {1, 24, 100, 500, 1000}) {
    void* a = ::operator new(n);
    ::operator delete(a);
    void* b = ::operator new(n);
    EXPECT_EQ(a, b) << n;
    ::operator delete(b);
  }
}
#endif

// Many threads allocate blocks of every size, hand some to other threads to
// free, and check each block's bytes before freeing it: no block is ever
// given out twice or overlaps another, wherever it was freed.
TEST(SmallBlocks, BlocksFreedOnAnyThreadAreNeverGivenOutTwice) {
  constexpr int kThreads = 4;
  std::mutex mu;
  std::vector<Block> handed;  // under mu
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t + 1));
      std::vector<Block> mine;
      for (int round = 0; round < 20000; ++round) {
        const std::size_t n = rng() % 4 == 0 ? 1 + rng() % 4000 : 1 + rng() % 600;
        mine.push_back(fill(n, static_cast<unsigned char>(rng())));
        if (mine.size() > 64 || rng() % 3 == 0) {
          const std::size_t k = rng() % mine.size();
          Block b = mine[k];
          mine[k] = mine.back();
          mine.pop_back();
          if (!intact(b)) broken = true;
          if (rng() % 4 == 0) {
            std::lock_guard lock(mu);
            handed.push_back(b);
          } else {
            ::operator delete(b.p);
          }
        }
        if (round % 64 == 0) {
          std::vector<Block> theirs;
          {
            std::lock_guard lock(mu);
            theirs.swap(handed);
          }
          for (const Block& b : theirs) {
            if (!intact(b)) broken = true;
            ::operator delete(b.p, b.n);
          }
        }
      }
      for (const Block& b : mine) {
        if (!intact(b)) broken = true;
        ::operator delete(b.p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Block& b : handed) {
    EXPECT_TRUE(intact(b));
    ::operator delete(b.p);
  }
  EXPECT_FALSE(broken.load());
}

TEST(SmallBlocks, AnAllocationThatCannotBeMetThrowsOrGivesNull) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (AddressSanitizer's own operator new ends the program on such a size.)
  // Through a volatile size and result: the compiler may drop an allocation
  // whose block nobody uses.
  volatile std::size_t huge = SIZE_MAX / 2;
  void* volatile got = nullptr;
  EXPECT_THROW(got = ::operator new(huge), std::bad_alloc);
  got = ::operator new(huge, std::nothrow);
  EXPECT_EQ(got, nullptr);
#endif
  void* zero1 = ::operator new(0);
  void* zero2 = ::operator new(0);
  EXPECT_NE(zero1, nullptr);
  EXPECT_NE(zero1, zero2);
  ::operator delete(zero1);
  ::operator delete(zero2);
}

}  // namespace small_blocks_test
