#include "proc/env.hpp"

#include <gtest/gtest.h>

#include "proc/capture.hpp"
#include "proc/path.hpp"

namespace proc_env_test {

namespace proc = reda_vovu_zira::proc;
namespace env = reda_vovu_zira::proc::env;

namespace {

// Removes the overrides a test made.
struct Reverting {
  std::vector<std::string> names;
  ~Reverting() {
    for (const auto& n : names) env::revert(n);
  }
};

}  // namespace

TEST(ProcEnv, OverridesShadowTheSnapshot) {
  Reverting r{{"DV_PROC_TEST_A", "DV_PROC_TEST_B"}};
  env::capture();
  EXPECT_FALSE(env::get("DV_PROC_TEST_A"));
  env::set("DV_PROC_TEST_A", "one");
  env::set("DV_PROC_TEST_B", "two");
  EXPECT_EQ(env::get("DV_PROC_TEST_A"), "one");
  EXPECT_EQ(env::current().at("DV_PROC_TEST_B"), "two");
  env::unset("DV_PROC_TEST_B");
  EXPECT_FALSE(env::get("DV_PROC_TEST_B"));
  EXPECT_EQ(env::current().count("DV_PROC_TEST_B"), 0u);

  // A variable of the snapshot can be removed and brought back.
  ASSERT_TRUE(env::snapshot().count("PATH"));
  const std::string path = env::snapshot().at("PATH");
  r.names.push_back("PATH");
  env::unset("PATH");
  EXPECT_FALSE(env::get("PATH"));
  env::revert("PATH");
  EXPECT_EQ(env::get("PATH"), path);
  // The process environment itself is never written.
  EXPECT_EQ(std::getenv("DV_PROC_TEST_A"), nullptr);
}

TEST(ProcEnv, ChildEnvironmentDropsTheTokenAndTakesOwnEntriesLast) {
  Reverting r{{std::string(env::token_var), "DV_PROC_TEST_C"}};
  env::set(env::token_var, "secret-token");
  env::set("DV_PROC_TEST_C", "node");

  auto e = env::for_child_with_path({{"DV_PROC_TEST_C", "own"}, {"EXTRA", "1"}}, "/x:/y");
  EXPECT_EQ(e.count(std::string(env::token_var)), 0u);
  EXPECT_EQ(e.at("DV_PROC_TEST_C"), "own");
  EXPECT_EQ(e.at("EXTRA"), "1");
  EXPECT_EQ(e.at("PATH"), "/x:/y");

  // The caller's own configuration may hand the token on, and set PATH.
  auto own = env::for_child_with_path({{std::string(env::token_var), "given"}, {"PATH", "/own"}}, "/x");
  EXPECT_EQ(own.at(std::string(env::token_var)), "given");
  EXPECT_EQ(own.at("PATH"), "/own");

  auto inherited = env::for_child({}, env::PathChoice::inherited);
  EXPECT_EQ(inherited.count(std::string(env::token_var)), 0u);
  EXPECT_EQ(inherited.count("PATH"), env::current().count("PATH"));
  if (inherited.count("PATH")) {
    EXPECT_EQ(inherited.at("PATH"), env::current().at("PATH"));
  }

  // The default is the augmented PATH.
  EXPECT_EQ(env::for_child().at("PATH"), proc::augmented_path());

  // And a real child sees exactly that.
  proc::Command cmd("/usr/bin/env");
  cmd.env = e;
  cmd.out = proc::Stdio::pipe();
  auto out = proc::run_capture(cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.bytes.find("DEZA_VEZI_TOKEN"), std::string::npos);
  EXPECT_NE(out->out.bytes.find("\nDV_PROC_TEST_C=own\n"), std::string::npos);
}

}  // namespace proc_env_test
