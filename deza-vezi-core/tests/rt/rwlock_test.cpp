// The read/write lock: readers share, a waiting writer shuts new readers out,
// and a cancelled writer does not strand the readers behind it.
#include "rt_test.hpp"

namespace rwlock_test {

namespace {

using namespace rt_test;

// try_read and try_write return optional guards, and resetting a guard releases its hold.
TEST(RtRwLock, ReadersShareAndExcludeWriters) {
  rt::RwLock rw;
  auto r1 = rw.try_read();
  auto r2 = rw.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(rw.readers(), 2u);
  // Any read hold refuses a writer, even when there are two readers.
  EXPECT_FALSE(rw.try_write());
  r1.reset();
  // Both read guards must be gone before try_write can succeed.
  r2.reset();
  auto w = rw.try_write();
  ASSERT_TRUE(w);
  EXPECT_TRUE(rw.writer_holds());
  EXPECT_FALSE(rw.try_read());
  EXPECT_FALSE(rw.try_write());
  // unlock releases the write hold through the guard without destroying w, so a read is admitted
  // again right away.
  w->unlock();
  EXPECT_TRUE(rw.try_read());
}

TEST(RtRwLock, AWaitingWriterShutsOutNewReaders) {
  rt::Runtime runtime(small());
  rt::RwLock rw;
  // first_reader keeps the lock read-held, so the writer below has to queue.
  auto first_reader = rw.try_read();
  ASSERT_TRUE(first_reader);
  std::vector<std::string> log;
  std::mutex log_mu;
  auto note = [&](std::string s) {
    std::lock_guard lk(log_mu);
    log.push_back(std::move(s));
  };
  auto writer = runtime.spawn([rw, &note]() -> asio::awaitable<void> {
    auto w = co_await rw.write();
    note("writer");
    co_await rt::sleep(2ms);
  });
  // The writer is confirmed to be queued before readers are probed; checking earlier would race
  // with its spawn.
  ASSERT_TRUE(poll_until([&] { return rw.writer_waiting(); }));
  // The lock is only read-held, yet readers are refused while the writer waits.
  EXPECT_FALSE(rw.try_read());
  auto late_reader = runtime.spawn([rw, &note]() -> asio::awaitable<void> {
    auto r = co_await rw.read();
    note("late reader");
  });
  std::this_thread::sleep_for(5ms);
  // The count is still 1, so only first_reader holds and the late reader did not slip in.
  EXPECT_EQ(rw.readers(), 1u);  // the late reader queued behind the writer
  // Dropping the only reader admits the queued writer first; it holds for 2 ms, so the late reader
  // notes after it.
  first_reader.reset();
  runtime.block_on(join_all({writer, late_reader}));
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(RtRwLock, CancellingAQueuedWriterAdmitsTheReadersBehindIt) {
  rt::Runtime runtime(small());
  rt::RwLock rw;
  auto holder = rw.try_read();
  // The writer queues behind holder and then stands in front of any later reader.
  auto writer = runtime.spawn([rw]() -> asio::awaitable<void> { auto w = co_await rw.write(); });
  ASSERT_TRUE(poll_until([&] { return rw.writer_waiting(); }));
  auto got = counter();
  auto reader = runtime.spawn([rw, got]() -> asio::awaitable<void> {
    auto r = co_await rw.read();
    got->store(1);
  });
  std::this_thread::sleep_for(2ms);
  // The reader is held back by the queued writer, even though holder only read-holds.
  EXPECT_EQ(got->load(), 0);
  writer.abort();
  // The first reader still holds: the second joins it as soon as the writer is gone.
  runtime.block_on([](rt::Task w, rt::Task r) -> asio::awaitable<void> {
    // The writer is joined first because the reader can get in only once the writer has left the
    // queue.
    EXPECT_EQ(co_await join_within(w), rt::TaskEnd::aborted);
    EXPECT_EQ(co_await join_within(r), rt::TaskEnd::completed);
  }(writer, reader));
  EXPECT_EQ(got->load(), 1);
  EXPECT_FALSE(rw.writer_waiting());
  holder.reset();
  // With holder gone nothing is held, so a write is admitted.
  EXPECT_TRUE(rw.try_write());
}

TEST(RtRwLock, WritersAreExclusiveAgainstReadersAcrossThreads) {
  // Four workers make the tasks really run on separate threads.
  rt::Runtime runtime(small(4));
  rt::RwLock rw;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> violations{0};
  long value = 0;
  std::vector<rt::Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn([=, &readers_in, &writers_in, &violations, &value]() -> asio::awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        // A quarter of the iterations write: for t = 0 this is i = 0, 4, …, 148, which is 38
        // writes; t = 1 and 2 give 37 each and t = 3 gives 38; so 150 per group of four tasks and
        // 300 across all eight.
        if ((t + i) % 4 == 0) {
          auto w = co_await rw.write();
          // Any other writer or reader inside at the same time counts as a violation.
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violations.fetch_add(1);
          // The read, yield and write-back loses increments unless writers are exclusive for the
          // whole span.
          long v = value;
          if (i % 8 == 0) co_await yield();
          value = v + 1;
          writers_in.fetch_sub(1);
        } else {
          // Reads wait at most 2 ms, and a read that times out just skips the iteration, so
          // cancelled read waits are exercised too.
          auto r = co_await rt::with_timeout(rw.read(), 2ms);
          if (!r) continue;
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) violations.fetch_add(1);
          if (i % 8 == 0) co_await yield();
          readers_in.fetch_sub(1);
        }
      }
    }));
  }
  runtime.block_on(join_all(tasks));
  EXPECT_EQ(violations.load(), 0);
  // 8 × 150 / 4 = 300, one increment per write iteration.
  EXPECT_EQ(value, 8 * 150 / 4);
  EXPECT_TRUE(rw.try_write());
}

}  // namespace

}  // namespace rwlock_test
