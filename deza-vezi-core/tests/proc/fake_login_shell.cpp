// Tests never ask the developer's own login shell for its PATH: that is slow,
// machine-dependent, and killing it on time-out can leave its start-up
// files' lock files behind. Before any test of this program runs, $SHELL (as
// the node sees it, through the environment override) points at a silent
// fake, so the process-wide probe of augmented_path() is quick and empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace fake_login_shell {

namespace {

class FakeLoginShell : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testkit::TempDir>();
    auto shell = *dir_ / "silent-shell";
    testkit::write_file(shell, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    reda_vovu_zira::proc::env::set("SHELL", shell.string());
  }
  void TearDown() override {
    reda_vovu_zira::proc::env::revert("SHELL");
    dir_.reset();
  }

 private:
  std::unique_ptr<testkit::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new FakeLoginShell);

}  // namespace

}  // namespace fake_login_shell
