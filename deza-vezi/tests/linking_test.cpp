// What the program loads at every start: the optional client libraries
// (keychain, HTTP, signatures, audio decoding, TLS) are opened on first use, and the C++
// runtime, fmt and spdlog are linked in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/testkit.hpp"

namespace linking_test {

TEST(ProgramLinking, OptionalLibrariesAreNotNeededAtStart) {
  if (!std::filesystem::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf is not installed";
  for (const std::string& program : {testkit::program_path()}) {
    auto r = testkit::run({"/usr/bin/readelf", "-d", program});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* lib : {"libsecret", "libglib", "libgio", "libcurl", "libsodium", "libzip", "libstdc++", "libboost_url", "libavformat", "libavcodec", "libavutil",
                            "libfmt", "libspdlog", "libicu", "libssl", "libcrypto"})
      EXPECT_EQ(r.out.find(lib), std::string::npos)
          << program << " needs " << lib << " at start (an OpenSSL function missing from src/tls_library.cpp?)\n"
          << r.out;
  }
  // And the program still runs.
  auto v = testkit::run({testkit::program_path(), "version"});
  EXPECT_EQ(v.status, 0) << v.err;
}

}  // namespace linking_test
