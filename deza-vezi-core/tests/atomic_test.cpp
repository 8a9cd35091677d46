/*
 * Tests the atomic writers replace, write and write_durable together with temp_path. From what the
 * tests observe, a writer puts the new content into the temporary beside the target that temp_path
 * names, then moves it over the target, so a concurrent reader sees only the old or the new bytes.
 * The tests check exact modes under any umask, removal of stale temporaries and links found at the
 * temporary's place, a symbolic link at the target, error texts that name the failing path, a
 * durable write of a bare name, and a full disk.
 */
#include "atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace atomic_test {

namespace atomic = reda_vovu_zira::atomic;
using host_test::mode_of;
using host_test::UmaskGuard;

// The counter gives each umask and mode pair its own new file, 20 in all. The file must end up
// with exactly the requested mode even under umask 0777, and no temporary may remain once the call
// succeeds.
TEST(AtomicReplace, NewFileGetsExactModeWhateverTheUmask) {
  testkit::TempDir dir;
  int n = 0;
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    UmaskGuard guard(mask);
    for (std::uint32_t mode : {0600u, 0644u, 0640u, 0755u, 0666u}) {
      auto target = dir / ("f" + std::to_string(n++) + ".json");
      auto st = atomic::replace(target, "{}", mode, false);
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(mode_of(target), mode) << "umask " << std::oct << mask << " mode " << mode;
      EXPECT_EQ(testkit::read_file(target), "{}");
      EXPECT_FALSE(std::filesystem::exists(atomic::temp_path(target)));
    }
  }
}

// A shorter new content leaves no tail of the old one, and the mode moves from 0644 to 0600. An
// empty durable write still leaves a regular file, now empty.
TEST(AtomicReplace, ReplacesContentAndModeOfAnExistingFile) {
  testkit::TempDir dir;
  auto target = dir / "token";
  testkit::write_file(target, "old content that is longer than the new one");
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ASSERT_TRUE(atomic::write(target, "new", 0600).ok());
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(atomic::write_durable(target, "", 0600).ok());
  EXPECT_EQ(testkit::read_file(target), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
}

// Only the last extension is swapped for .tmp, so a.tar.gz becomes a.tar.tmp, and .tmp is appended
// when there is no extension. A leading-dot name such as .hidden counts as having none.
TEST(AtomicReplace, TemporaryNameReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/p/status.json", "/p/status.tmp"}, {"/p/token", "/p/token.tmp"},
      {"/p/config.toml", "/p/config.tmp"}, {"/p/a.tar.gz", "/p/a.tar.tmp"},
      {"/p/.hidden", "/p/.hidden.tmp"},    {"rel/state.json", "rel/state.tmp"},
  };
  for (auto& c : cases) EXPECT_EQ(atomic::temp_path(c.target), std::filesystem::path(c.temp)) << c.target;
}

// The leftover temporary has mode 0, so nobody can read or write it, yet it is removed and the
// write still succeeds.
TEST(AtomicReplace, StaleTemporaryFromACrashIsRemoved) {
  testkit::TempDir dir;
  auto target = dir / "state.json";
  testkit::write_file(target, "old");
  testkit::write_file(dir / "state.tmp", "half-written junk");
  std::filesystem::permissions(dir / "state.tmp", std::filesystem::perms(0));
  auto st = atomic::write_durable(target, "new", 0600);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.tmp"));
}

// Each error has the form "verb path: system reason". A missing directory is reported against the
// target and nothing is created. A non-empty directory at the temporary's place is reported as
// "remove" of the temporary, and the target keeps its content.
TEST(AtomicReplace, FailuresNameThePathAndLeaveTheTargetAlone) {
  testkit::TempDir dir;
  // Missing directory: the error names the target, nothing is created.
  auto missing = dir / "nope" / "status.json";
  auto st = atomic::replace(missing, "x", 0644, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "write " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));

  // A temporary that cannot be removed: the error names the temporary.
  auto target = dir / "config.toml";
  testkit::write_file(target, "keep");
  std::filesystem::create_directory(dir / "config.tmp");
  testkit::write_file(dir / "config.tmp" / "inside", "x");
  st = atomic::replace(target, "new", 0600, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "remove " + (dir / "config.tmp").string() + ": Is a directory");
  EXPECT_EQ(testkit::read_file(target), "keep");

  // Renaming onto a directory fails after the temporary was written.
  std::filesystem::create_directory(dir / "adir.json");
  testkit::write_file(dir / "adir.json" / "x", "x");
  st = atomic::replace(dir / "adir.json", "new", 0600, false);
  ASSERT_FALSE(st.ok());
  // Only the prefix is checked here, since the system's reason for a failed rename onto a
  // non-empty directory may vary.
  EXPECT_EQ(st.error().rfind("write " + (dir / "adir.json").string() + ": ", 0), 0u) << st.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "adir.json"));
}

// A symbolic link at the target is replaced by a regular file, and the file it pointed to keeps
// its content.
TEST(AtomicReplace, SymbolicLinkAtTheTargetIsReplacedNotWrittenThrough) {
  testkit::TempDir dir;
  testkit::write_file(dir / "elsewhere", "precious");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "status.json");
  ASSERT_TRUE(atomic::write(dir / "status.json", "{}", 0644).ok());
  EXPECT_EQ(testkit::read_file(dir / "elsewhere"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "status.json"));
  EXPECT_EQ(testkit::read_file(dir / "status.json"), "{}");
}

// Both links at the temporary's place are removed rather than followed: one points to a real file
// and the other dangles. The chmod fixes a known mode so the test can show that the outside file's
// mode and content are unchanged. symlink_status inspects the link itself, and the dangling target
// nowhere is never created.
TEST(AtomicReplace, LinksLeftInTheTemporarysPlaceAreRemovedNotWrittenThrough) {
  testkit::TempDir dir;
  testkit::write_file(dir / "outside", "precious");
  ::chmod((dir / "outside").c_str(), 0644);
  std::filesystem::create_symlink(dir / "outside", dir / "status.tmp");
  std::filesystem::create_symlink(dir / "nowhere", dir / "token.tmp");
  for (const char* name : {"status.json", "token"}) {
    auto st = atomic::write(dir / name, "fresh", 0600);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error();
    EXPECT_EQ(testkit::read_file(dir / name), "fresh") << name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(atomic::temp_path(dir / name)))) << name;
  }
  EXPECT_EQ(testkit::read_file(dir / "outside"), "precious");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "nowhere")));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A bare name has an empty parent path, and the durable write must still succeed from the current
// directory. The old working directory is restored before the assertions, so a failure cannot
// leave the process inside the temporary directory.
TEST(AtomicReplace, DurableWriteOfABareNameSyncsTheCurrentDirectory) {
  testkit::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto st = atomic::write_durable("bare.json", "1", 0600);
  std::filesystem::current_path(old);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(testkit::read_file(dir / "bare.json"), "1");
}

// Sixty writes alternate two 64 KiB contents while another thread keeps reading. Any read that
// matches neither content counts as bad, and reads > 0 shows the reader ran at least once.
TEST(AtomicReplace, ReaderSeesOldOrNewNeverAMix) {
  testkit::TempDir dir;
  auto target = dir / "state.json";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(atomic::write(target, a, 0600).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = testkit::read_file(target);
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(atomic::write(target, i % 2 ? a : b, 0600).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// The test is skipped where the small tmpfs cannot be mounted. The 256 KiB durable write fails
// with the device's no-space text and the old content survives.
TEST(AtomicReplace, FullDiskFailsAndKeepsTheOldContent) {
  testkit::TempDir dir;
  auto mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  host_test::TinyTmpfs fs(mnt, 16);
  if (!fs.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
  auto target = mnt / "state.json";
  ASSERT_TRUE(atomic::write(target, "old", 0600).ok());
  auto st = atomic::write_durable(target, std::string(256 * 1024, 'x'), 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "write " + target.string() + ": No space left on device");
  EXPECT_EQ(testkit::read_file(target), "old");
  // The next write removes the leftover temporary and succeeds.
  st = atomic::write_durable(target, "new", 0600);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(atomic::temp_path(target)));
}

}  // namespace atomic_test
