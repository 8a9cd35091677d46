// The file work of an update in-process: the library directory's swap puts
// the old copy back when the new one cannot take its place, and the checks
// of staged items see through link chains.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.hpp"
#include "update/staging.hpp"

namespace staging_test {

namespace update_staging_test {

namespace fs = std::filesystem;
namespace update = deza_vezi::update;

TEST(UpdateStaging, SwapFailureRestoresTheOldLibraries) {
  testkit::TempDir dir;
  fs::create_directories(dir / "llama-libs");
  testkit::write_file(dir / "llama-libs" / "libold.so", "old");
  // The staged copy vanished between extraction and the swap.
  auto swapped = update::swap_dir(dir / "staged-missing", dir / "llama-libs", "llama-libs");
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "replace llama-libs: No such file or directory");
  EXPECT_EQ(testkit::read_file(dir / "llama-libs" / "libold.so"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A working swap leaves only the new copy.
  fs::create_directories(dir / "staged");
  testkit::write_file(dir / "staged" / "libnew.so", "new");
  ASSERT_TRUE(update::swap_dir(dir / "staged", dir / "llama-libs", "llama-libs").ok());
  EXPECT_EQ(testkit::read_file(dir / "llama-libs" / "libnew.so"), "new");
  EXPECT_FALSE(fs::exists(dir / "llama-libs" / "libold.so"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UpdateStaging, LinksMustStayInsideTheLibraries) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link path in llama-libs, target
    bool safe;
  } cases[] = {
      {"sibling", {{"libx.so", "libx.so.1"}}, true},
      {"into a subdirectory", {{"libx.so", "sub/libx.so.1"}}, true},
      {"dangling inside", {{"libx.so", "missing.so"}}, true},
      {"up and back in", {{"sub/libx.so", "../libx.so.1"}}, true},
      {"out by ..", {{"libx.so", "../secret"}}, false},
      {"absolute", {{"libx.so", "/etc/passwd"}}, false},
      // "up" resolves to the libraries' root; "up/../x" then leaves it although
      // the text alone looks inside.
      {"out through a link chain", {{"sub/up", ".."}, {"libx.so", "sub/up/../secret"}}, false},
  };
  for (const auto& c : cases) {
    testkit::TempDir staging;
    fs::create_directories(staging / "llama-libs" / "sub");
    testkit::write_file(staging / "llama-libs" / "libx.so.1", "x");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, staging / "llama-libs" / link);
    auto checked = update::check_staged(staging.path());
    EXPECT_EQ(checked.ok(), c.safe) << c.name;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "unsafe llama-libs in the update archive — refusing to install");
    }
  }
}

TEST(UpdateStaging, FreshStagingIsPrivateAndExclusive) {
  testkit::TempDir dir;
  const fs::path staging = dir / ".deza-vezi-update";
  fs::create_directories(staging / "old");
  ASSERT_TRUE(update::fresh_staging(staging).ok());
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
}

// One update of a program's directory at a time: a second is refused at
// once while the first holds the lock; the lock file goes when it is let go,
// and a link in its place is refused without being written through.
TEST(UpdateStaging, TheUpdateLockIsExclusiveAndLeavesNothing) {
  testkit::TempDir dir;
  const fs::path file = dir / ".deza-vezi-update.lock";
  {
    auto first = update::lock_updates(dir.path());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value().has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto second = update::lock_updates(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "another update of " + (dir / "deza-vezi").string() + " is in progress");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(update::lock_updates(dir.path()).ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  testkit::write_file(dir / "target", "target");
  for (const fs::path& target : {dir / "target", dir / "missing"}) {
    fs::create_symlink(target, file);
    auto refused = update::lock_updates(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), file.string() + " is a symbolic link — refusing to lock through it; remove it first");
    EXPECT_TRUE(fs::is_symlink(file));
    fs::remove(file);
  }
  EXPECT_EQ(testkit::read_file(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace update_staging_test

}  // namespace staging_test
