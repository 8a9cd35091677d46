// Tests never ask the developer's own login shell for its PATH: a login shell
// may take far longer than the probe's limit to start (every agent launch
// would then wait out the limit). Before any test of this program runs,
// $SHELL is the plain system shell, in this process and in every program a
// test starts (`script` runs its command through it too), so the probe of
// the augmented PATH is quick. A test that needs another shell sets its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {
namespace plain_login_shell {

class PlainLoginShell : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* was = ::getenv("SHELL")) saved_ = was;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("SHELL", saved_->c_str(), 1);
    else
      ::unsetenv("SHELL");
  }

 private:
  std::optional<std::string> saved_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PlainLoginShell);

}  // namespace plain_login_shell
}  // namespace
