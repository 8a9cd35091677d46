// The client libraries the node opens on first use rather than at start: a
// missing or incomplete library is an error that names it, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "http/curl_client.hpp"
#include "keychain.hpp"

namespace client_libraries_test {

namespace kc = reda_vovu_zira::keychain;
namespace http = reda_vovu_zira::http;

TEST(ClientLibraries, TheInstalledLibrariesOpenWithEveryFunction) {
  const auto secret = kc::load_client(kc::kClientLibrary);
  EXPECT_TRUE(secret.ok()) << secret.error();
  ASSERT_TRUE(http::curl_library().ok()) << http::curl_library().error();
  EXPECT_NE(http::curl().curl_easy_init, nullptr);
}

TEST(ClientLibraries, AMissingOrIncompleteLibraryIsAnErrorNamingIt) {
  struct Case {
    const char* soname;
    std::string expected;
  };
  // libm is there but holds none of the functions.
  for (const Case& c : {Case{"libdv-no-such-secret.so.0", "could not be loaded"}, Case{"libm.so.6", "lacks g_object_unref"}}) {
    auto st = kc::load_client(c.soname);
    ASSERT_FALSE(st.ok()) << c.soname;
    EXPECT_NE(st.error().find("the Secret Service client library (" + std::string(c.soname) + ")"), std::string::npos)
        << st.error();
    EXPECT_NE(st.error().find(c.expected), std::string::npos) << st.error();
  }
  for (const Case& c : {Case{"libdv-no-such-curl.so.4", "could not be loaded"}, Case{"libm.so.6", "lacks curl_global_init"}}) {
    auto opened = http::open_curl(c.soname);
    ASSERT_FALSE(opened.ok()) << c.soname;
    EXPECT_NE(opened.error().find("the HTTP client library (" + std::string(c.soname) + ")"), std::string::npos)
        << opened.error();
    EXPECT_NE(opened.error().find(c.expected), std::string::npos) << opened.error();
  }
}

}  // namespace client_libraries_test
