// Session root identity: a root deleted, replaced by another directory,
// re-pointed through a link or replaced by a file is noticed; unchanged
// roots verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/agent/roots.hpp"
#include "testkit/testkit.hpp"

namespace roots_test {

namespace {

namespace fs = std::filesystem;
namespace roots = reda_vovu_zira::acp::agent::roots;

constexpr const char* kChanged =
    "acp_session_identity_changed: a project directory changed; close and explicitly reopen the conversation";

TEST(AcpSessionRoots, CaptureAndVerify) {
  testkit::TempDir tmp;
  const auto a = tmp.path() / "a";
  const auto b = tmp.path() / "b";
  fs::create_directories(a / "sub");
  fs::create_directories(b);

  auto ids = roots::capture(a, {b, a});
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], (*ids)[2]);  // the same directory twice: two entries
  EXPECT_EQ((*ids)[0].canonical, fs::canonical(a));
  EXPECT_TRUE(roots::verify(a, {b, a}, *ids).ok());

  // A path that goes through "." and ".." names the same directory but is another path.
  auto dotted = roots::identify(a / "sub" / "..");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->canonical, fs::canonical(a));
  EXPECT_EQ(dotted->inode, (*ids)[0].inode);

  // A recorded list of another length.
  EXPECT_EQ(roots::verify(a, {b, a}, {}).error(), kChanged);
  EXPECT_EQ(roots::verify(a, {b}, *ids).error(), kChanged);

  // Another directory made in its place: another inode. The old one is kept
  // (moved aside), so the file system cannot give its inode to the new one.
  fs::rename(b, tmp.path() / "b-before");
  fs::create_directories(b);
  EXPECT_EQ(roots::verify(a, {b, a}, *ids).error(), kChanged);

  // Deleted.
  fs::remove_all(b);
  auto gone = roots::verify(a, {b, a}, *ids);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().rfind("acp_session_identity_changed: cannot resolve directory: No such file or directory (os error 2)", 0), 0u)
      << gone.error();

  // Replaced by a file.
  fs::remove_all(b);
  std::ofstream(b) << "x";
  EXPECT_EQ(roots::identify(b).error(), "acp_session_identity_changed: root is not a directory");
}

TEST(AcpSessionRoots, LinkRepointed) {
  testkit::TempDir tmp;
  const auto one = tmp.path() / "one";
  const auto two = tmp.path() / "two";
  const auto link = tmp.path() / "project";
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directory_symlink(one, link);
  auto ids = roots::capture(link, {});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ((*ids)[0].path, link);
  EXPECT_EQ((*ids)[0].canonical, fs::canonical(one));
  EXPECT_TRUE(roots::verify(link, {}, *ids).ok());
  fs::remove(link);
  fs::create_directory_symlink(two, link);
  EXPECT_EQ(roots::verify(link, {}, *ids).error(), kChanged);
}

}  // namespace

}  // namespace roots_test
