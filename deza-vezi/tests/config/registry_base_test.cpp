// The test build's registry base: read from DEZA_VEZI_TEST_REGISTRY_BASE
// (the release build reads no test variable).
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace registry_base_test {

TEST(BuildSettingsRegistryBase, TestBuildReadsTheVariable) {
  testkit::EnvGuard env;
  env.unset("DEZA_VEZI_TEST_REGISTRY_BASE");
  EXPECT_FALSE(deza_vezi::build_settings::registry_base());
  env.set("DEZA_VEZI_TEST_REGISTRY_BASE", "");
  EXPECT_FALSE(deza_vezi::build_settings::registry_base());
  env.set("DEZA_VEZI_TEST_REGISTRY_BASE", "http://127.0.0.1:9");
  EXPECT_EQ(deza_vezi::build_settings::registry_base(), "http://127.0.0.1:9");
}

}  // namespace registry_base_test
}  // namespace
