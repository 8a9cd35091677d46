/*
 * Runs the built program's init command twice against a fresh profile directory: the first run
 * writes config.toml with mode 0600 and says where, and the second exits with 1, prints only an
 * error, and leaves the file's text as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.hpp"

namespace init_command_test {

TEST(InitCommand, WritesTheStarterOnceAndRefusesASecondTime) {
  testkit::TempDir dir;
  auto profile = dir / "profile";
  testkit::RunOptions opts;
  opts.env = {"DEZA_VEZI_DIR=" + profile.string()};
  auto first = testkit::run({testkit::program_path(), "init"}, opts);
  ASSERT_EQ(first.status, 0) << first.err;
  auto cfg = profile / "config.toml";
  EXPECT_EQ(first.out, "Wrote " + cfg.string() + ". Edit it, then run `deza-vezi pair`.\n");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // Masking with 0777 drops the file-type and special bits, so only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = testkit::read_file(cfg);

  auto second = testkit::run({testkit::program_path(), "init"}, opts);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "error: config already exists at " + cfg.string() + "\n");
  EXPECT_EQ(testkit::read_file(cfg), before);
}

}  // namespace init_command_test
