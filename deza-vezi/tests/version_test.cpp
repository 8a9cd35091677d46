/*
 * Runs the program once per version spelling; each run must exit 0 and print exactly one
 * name-and-version line.
 */
#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace version_test {

TEST(Program, VersionPrintsNameAndVersion) {
  for (const char* arg : {"version", "--version", "-V"}) {
    auto r = testkit::run({testkit::program_path(), arg});
    // Streaming `arg` makes a failure name the spelling that broke.
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "deza-vezi 0.30.1\n") << arg;
  }
}

}  // namespace version_test
