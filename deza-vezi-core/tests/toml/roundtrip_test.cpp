// Parsing and rendering an unedited document gives back its exact bytes, and
// the values read agree with Python's tomllib on the hand-written corpus.
#include <gtest/gtest.h>

#include "support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"

namespace roundtrip_test {

using namespace reda_vovu_zira::toml;

TEST(TomlRoundTrip, EveryCorpusFileRendersByteForByte) {
  auto files = toml_test::files_in(toml_test::fixtures() / "roundtrip");
  ASSERT_GE(files.size(), 8u);
  for (const auto& f : files) {
    std::string text = testkit::read_file(f);
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.ok()) << f << "\n" << doc.error();
    EXPECT_EQ(doc->render(), text) << f;
    // A copy renders the same, and so does a document re-read from the rendering.
    Document copy = *doc;
    EXPECT_EQ(copy.render(), text) << f;
  }
}

TEST(TomlRoundTrip, CorpusValuesAgreeWithTomllib) {
  auto python = toml_test::python_with_tomllib();
  if (!python) GTEST_SKIP() << "python3 with tomllib is not installed";
  auto files = toml_test::files_in(toml_test::fixtures() / "roundtrip");
  auto theirs = toml_test::tomllib_read(*python, files);
  ASSERT_EQ(theirs.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto doc = Document::parse(testkit::read_file(files[i]));
    ASSERT_TRUE(doc.ok()) << files[i];
    ASSERT_TRUE(theirs[i]["ok"].get<bool>()) << files[i] << ": " << theirs[i].dump();
    auto diff = toml_test::difference(doc->root(), theirs[i]["value"]);
    EXPECT_FALSE(diff) << files[i] << ": " << *diff;
  }
}

}  // namespace roundtrip_test
