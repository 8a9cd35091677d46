/*
 * Checks host::Paths, which turns one profile directory into the locations under it. The plain
 * getters only join paths. models_dir and acp_dir create their directory and return a Result whose
 * error names the step and the system error. native_secrets_scope derives a scope string from the
 * canonical path, and with_memory_only_turns returns a flagged copy.
 */
#include "host/paths.hpp"

#include <gtest/gtest.h>

#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace host_paths_test {

using reda_vovu_zira::host::Paths;

TEST(HostPaths, NamedPartsAndWhatTheyCreate) {
  testkit::TempDir dir;
  // Fixing the umask makes the 0755 expected for the models directory independent of the caller's
  // umask.
  host_test::UmaskGuard mask(0022);
  Paths paths(dir / "profile");
  EXPECT_EQ(paths.dir(), dir / "profile");
  EXPECT_EQ(paths.transcribe_dir(), dir / "profile" / "transcribe");
  EXPECT_EQ(paths.logs_path(), dir / "profile" / "logs.jsonl");
  EXPECT_FALSE(std::filesystem::exists(dir / "profile"));  // neither creates anything

  // The profile directory did not exist a moment ago, so models_dir has to create missing parents
  // as well as models itself.
  auto models = paths.models_dir();
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(*models, dir / "profile" / "models");
  EXPECT_TRUE(std::filesystem::is_directory(*models));
  EXPECT_EQ(host_test::mode_of(*models), 0755u);
  EXPECT_TRUE(paths.models_dir().ok());  // existing is fine

  auto acp = paths.acp_dir("agent-1");
  ASSERT_TRUE(acp.ok()) << acp.error();
  EXPECT_EQ(*acp, dir / "profile" / "acp" / "agent-1");
  EXPECT_TRUE(std::filesystem::is_directory(*acp));
  EXPECT_TRUE(paths.acp_dir("agent-1").ok());
  // Spaces and dots inside a name still make one path component, so this name is accepted.
  EXPECT_TRUE(paths.acp_dir("with space.and-dots..").ok());
}

TEST(HostPaths, AcpDirRefusesNamesThatAreNotOneComponent) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  struct Case {
    std::string name;
    // The printable form of the name as the error text shows it, needed because the NUL case
    // cannot be printed as is.
    std::string shown;
  } cases[] = {
      {"", ""}, {".", "."}, {"..", ".."}, {"a/b", "a/b"}, {"../x", "../x"}, {"/abs", "/abs"},
      {std::string("a\0b", 3), "a\\0b"},
  };
  for (auto& c : cases) {
    auto r = paths.acp_dir(c.name);
    ASSERT_FALSE(r.ok()) << c.shown;
    EXPECT_EQ(r.error(), "create acp dir: invalid name '" + c.shown + "'");
  }
  // Nothing may be created for a refused name: "../x" under acp would have landed at dir/x.
  EXPECT_FALSE(std::filesystem::exists(dir / "acp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(HostPaths, CreationFailuresCarryTheSystemError) {
  testkit::TempDir dir;
  // A regular file where the directory belongs makes creation fail, and the message ends in the
  // system's text for that error.
  testkit::write_file(dir / "models", "a file in the way");
  Paths paths(dir.path());
  auto r = paths.models_dir();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create models dir: File exists");
  testkit::write_file(dir / "acp", "a file in the way");
  auto a = paths.acp_dir("x");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "create acp dir: Not a directory");
}

TEST(HostPaths, NativeScopeFollowsTheCanonicalPath) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "real" / "profile");
  std::filesystem::create_directory_symlink(dir / "real" / "profile", dir / "link");
  auto direct = Paths(dir / "real" / "profile").native_secrets_scope();
  auto linked = Paths(dir / "link").native_secrets_scope();
  auto dotted = Paths(dir / "real" / "." / "profile" / ".." / "profile").native_secrets_scope();
  ASSERT_TRUE(direct.ok()) << direct.error();
  ASSERT_TRUE(linked.ok()) << linked.error();
  ASSERT_TRUE(dotted.ok()) << dotted.error();
  EXPECT_EQ(*direct, *linked);
  EXPECT_EQ(*direct, *dotted);

  // The digest is SHA-256 of the canonical path's bytes, no terminator.
  auto canon = std::filesystem::canonical(dir / "real" / "profile").string();
  // printf %s writes the path with no newline, and passing it as $1 keeps the shell from parsing
  // it; the first 64 characters of the output are the hex digest.
  auto sum = testkit::run({"sh", "-c", "printf %s \"$1\" | sha256sum", "sh", canon});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(*direct, "vu.rizi.duri.native-secrets.v1." + sum.out.substr(0, 64));

  auto other = Paths(dir / "real").native_secrets_scope();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *direct);

  // Canonicalizing needs the directory to exist, so a missing one is an error rather than a scope.
  auto missing = Paths(dir / "missing").native_secrets_scope();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "native vault host directory is unavailable");
}

TEST(HostPaths, MemoryOnlyTurnsFlagTravelsWithCopies) {
  Paths p("/x");
  EXPECT_FALSE(p.memory_only_turns());
  Paths q = p.with_memory_only_turns();
  EXPECT_TRUE(q.memory_only_turns());
  EXPECT_EQ(q.dir(), p.dir());
  // Copies differ when only the flag differs, so equality compares the flag too.
  EXPECT_NE(p, q);
}

}  // namespace host_paths_test
