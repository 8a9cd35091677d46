// What the program loads at every start: the optional client libraries
// (keychain, HTTP, signatures, audio decoding, TLS) are opened on first use, and the C++
// runtime, fmt and spdlog are linked in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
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

// The code that runs at start-up is linked first, together (link/warm-text.ld):
// the section is there, starts the code, and holds the entry point.
TEST(ProgramLinking, StartUpCodeIsLinkedTogether) {
  if (!std::filesystem::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf is not installed";
  auto sections = testkit::run({"/usr/bin/readelf", "-SW", testkit::program_path()});
  ASSERT_EQ(sections.status, 0) << sections.err;
  std::smatch m;
  const std::regex warm(R"(\.text\.warm\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))");
  ASSERT_TRUE(std::regex_search(sections.out, m, warm)) << "no .text.warm section:\n" << sections.out;
  const auto start = std::strtoull(m[1].str().c_str(), nullptr, 16);
  const auto size = std::strtoull(m[2].str().c_str(), nullptr, 16);
  EXPECT_GT(size, 64u * 1024) << "the start-up list matched almost nothing";
  std::smatch text;
  ASSERT_TRUE(std::regex_search(sections.out, text, std::regex(R"(\] \.text\s+PROGBITS\s+([0-9a-f]+))"))) << sections.out;
  EXPECT_LT(start, std::strtoull(text[1].str().c_str(), nullptr, 16)) << "the start-up code is not first";
  auto header = testkit::run({"/usr/bin/readelf", "-hW", testkit::program_path()});
  ASSERT_EQ(header.status, 0) << header.err;
  ASSERT_TRUE(std::regex_search(header.out, m, std::regex(R"(Entry point address:\s+0x([0-9a-f]+))"))) << header.out;
  const auto entry = std::strtoull(m[1].str().c_str(), nullptr, 16);
  EXPECT_GE(entry, start);
  EXPECT_LT(entry, start + size) << "the entry point is outside the start-up code";
}

}  // namespace linking_test
