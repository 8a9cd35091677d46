#include "lock.hpp"

#include <gtest/gtest.h>

#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace lock_test {

namespace lock = deza_vezi::lock;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
const std::string kRefusal =
    "another `deza-vezi run` is already serving this node — `deza-vezi stop` ends it, or `deza-vezi service "
    "restart` applies a new config/token to a service";
}

TEST(Lock, AcquireIsRefusedWhileHeldAndFreeAfterRelease) {
  testkit::TempDir dir;
  host_test::UmaskGuard mask(0);
  auto path = dir / "run.lock";
  testkit::write_file(path, "stale content");
  std::optional<lock::Held> first;
  {
    auto r = lock::acquire(path);
    ASSERT_TRUE(r.ok()) << r.error();
    first.emplace(std::move(r).value());
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // truncated on open
  EXPECT_TRUE(host_test::cloexec(first->fd()));

  auto second = lock::acquire(path);  // same process, second open: refused at once
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kRefusal);
  first.reset();
  EXPECT_TRUE(lock::acquire(path).ok());
  EXPECT_TRUE(std::filesystem::exists(path));  // the file stays
}

TEST(Lock, NewLockFileIsPrivate) {
  testkit::TempDir dir;
  host_test::UmaskGuard mask(0);
  auto r = lock::acquire(dir / "run.lock");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(host_test::mode_of(dir / "run.lock"), 0600u);
}

TEST(Lock, AnotherProcessHoldingRunLockRefusesAcquire) {
  testkit::TempDir dir;
  auto path = dir / "run.lock";
  host_test::LockHolder holder(path, 5000ms);
  ASSERT_TRUE(holder.locked());
  auto t0 = Clock::now();
  auto r = lock::acquire(path);
  // Refused at once, not after waiting for the holder's five seconds.
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kRefusal);
}

TEST(Lock, WaitGivesUpAfterTheLimitWithTheExactText) {
  testkit::TempDir dir;
  auto path = dir / "config.lock";
  host_test::LockHolder holder(path, 5000ms);
  ASSERT_TRUE(holder.locked());
  auto t0 = Clock::now();
  auto r = lock::wait(path, 300ms);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "waited 0.3s for the lock on " + path.string() + " and another writer still holds it");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 900ms);

  r = lock::wait(path, 1000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "waited 1s for the lock on " + path.string() + " and another writer still holds it");
}

TEST(Lock, WaitReturnsAtOnceWhenFreeAndSoonAfterARelease) {
  testkit::TempDir dir;
  auto path = dir / "config.lock";
  auto t0 = Clock::now();
  ASSERT_TRUE(lock::wait(path).ok());
  // Far below the ten seconds a held lock is waited for.
  EXPECT_LT(Clock::now() - t0, 2s);

  // The holder lets go 250 ms after it took the lock, which is after t0
  // however late this process learns that it did.
  t0 = Clock::now();
  host_test::LockHolder holder(path, 250ms);
  ASSERT_TRUE(holder.locked());
  auto r = lock::wait(path);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);
}

TEST(Lock, OpenFailures) {
  testkit::TempDir dir;
  auto missing = dir / "nope" / "run.lock";
  auto r = lock::acquire(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + missing.string() + ": No such file or directory");
  r = lock::wait(missing, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + missing.string() + ": No such file or directory");

  // A symbolic link in place of the lock file is refused, and its target is not truncated.
  testkit::write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "run.lock");
  r = lock::acquire(dir / "run.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + (dir / "run.lock").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(testkit::read_file(dir / "victim"), "keep");
}

}  // namespace lock_test
