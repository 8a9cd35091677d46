/*
 * Checks journal_lock::take, which opens a lock file and keeps trying until its deadline. It
 * returns a LockFile that owns the descriptor, or a TakeError of kind Busy or Open. Busy carries
 * no system error, while Open carries the errno of the failed open. Contention comes both from a
 * second take in this process and from a LockHolder in another process.
 */
#include "journal_lock.hpp"

#include <gtest/gtest.h>

#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace journal_lock_test {

namespace jl = reda_vovu_zira::journal_lock;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(JournalLock, FreeLockIsTakenAtOnceWith0600AndNeverTruncates) {
  testkit::TempDir dir;
  // A zero umask shows the exact 0600 the lock file is created with.
  host_test::UmaskGuard mask(0);
  auto path = dir / "journal.lock";
  auto t0 = Clock::now();
  auto r = jl::take(path);
  ASSERT_TRUE(r.ok());
  // Taken at the first attempt, not after the 500 ms deadline.
  EXPECT_LT(Clock::now() - t0, 450ms);
  EXPECT_EQ(host_test::mode_of(path), 0600u);
  EXPECT_TRUE(host_test::cloexec(r.value().fd()));

  // An existing lock file keeps its content.
  auto other = dir / "writer.lock";
  testkit::write_file(other, "keep me");
  auto r2 = jl::take(other);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(testkit::read_file(other), "keep me");
}

TEST(JournalLock, TwoOpensInOneProcessExcludeEachOtherUntilDropped) {
  testkit::TempDir dir;
  auto path = dir / "lock";
  // The first value is how long take keeps trying before Busy, as the timing test below shows;
  // keeping it short makes the failing takes quick.
  const jl::Limits quick{40ms, 10ms};
  std::optional<jl::LockFile> first;
  {
    auto r = jl::take(path, quick);
    ASSERT_TRUE(r.ok());
    first.emplace(std::move(r).value());
  }
  auto busy = jl::take(path, quick);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, jl::TakeError::Kind::Busy);
  EXPECT_FALSE(busy.error().error.has_value());

  // Moving the lock keeps it; dropping the last owner releases it.
  jl::LockFile moved = std::move(*first);
  first.reset();
  // Emptying the moved-from optional releases nothing while moved still owns the lock.
  EXPECT_FALSE(jl::take(path, quick).ok());
  { jl::LockFile gone = std::move(moved); }
  EXPECT_TRUE(jl::take(path, quick).ok());
}

TEST(JournalLock, HeldByAnotherProcessIsBusyAfterTheDeadline) {
  testkit::TempDir dir;
  auto path = dir / "admission.lock";
  host_test::LockHolder holder(path, 5000ms);
  ASSERT_TRUE(holder.locked());
  auto t0 = Clock::now();
  auto r = jl::take(path, jl::Limits{150ms, 20ms});
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, jl::TakeError::Kind::Busy);
  EXPECT_FALSE(r.error().error.has_value());
  EXPECT_GE(took, 150ms);
  // The upper bound leaves room for scheduling but catches a take that waits far past its
  // deadline.
  EXPECT_LT(took, 700ms);
}

TEST(JournalLock, ReleasedWithinTheDeadlineIsTaken) {
  testkit::TempDir dir;
  auto path = dir / "lock";
  // The other process lets go after 120 ms, well inside the default deadline.
  host_test::LockHolder holder(path, 120ms);
  ASSERT_TRUE(holder.locked());
  auto t0 = Clock::now();
  auto r = jl::take(path);  // the real 500 ms deadline
  EXPECT_TRUE(r.ok());
  EXPECT_LT(Clock::now() - t0, 450ms);
}

TEST(JournalLock, OpenFailuresCarryTheSystemError) {
  testkit::TempDir dir;
  // A dangling symlink is refused with ELOOP instead of being followed, so its target is never
  // created.
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  auto r = jl::take(dir / "link.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, jl::TakeError::Kind::Open);
  ASSERT_TRUE(r.error().error.has_value());
  EXPECT_EQ(r.error().error->value(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));

  // take does not create a missing parent directory.
  r = jl::take(dir / "missing" / "lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, jl::TakeError::Kind::Open);
  EXPECT_EQ(r.error().error->value(), ENOENT);
}

}  // namespace journal_lock_test
