// Differential test against Python's tomllib: on the fixture corpus and on
// generated and mutated documents, both readers make the same accept/reject
// decision and read the same values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "generate.hpp"
#include "support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"

namespace differential_test {

using namespace reda_vovu_zira::toml;

namespace {

// One input for both readers: tomllib reads `file` from disk, while our parser reads `text`, so
// the two must hold the same bytes.
struct Case {
  std::filesystem::path file;
  std::string text;
};

// Known, deliberate difference: tomllib reads integers of any size, while we
// refuse those that do not fit 64 bits, as TOML 1.0 asks.
bool known_difference(const ParseError& ours) { return ours.message.find("integer out of range") != std::string::npos; }

// Hands every file to tomllib in one call, then parses each text here and compares. Only cases
// where both readers agree are counted as accepted or rejected. Any disagreement fails, except our
// refusal of an out-of-range integer.
void compare(const std::vector<Case>& cases, const std::string& python, int& accepted, int& rejected) {
  std::vector<std::filesystem::path> files;
  for (const auto& c : cases) files.push_back(c.file);
  auto theirs = toml_test::tomllib_read(python, files);
  // Results are matched to cases by position, so the counts must agree before `theirs[i]` is
  // indexed.
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ParseError err;
    auto doc = Document::parse(cases[i].text, &err);
    bool they_accept = theirs[i]["ok"].get<bool>();
    if (doc.ok() != they_accept) {
      // The excuse applies only when we refuse; accepting what tomllib refuses is always reported.
      if (!doc.ok() && known_difference(err)) continue;
      ADD_FAILURE() << cases[i].file << (doc.ok() ? ": we accept, tomllib refuses: " + theirs[i]["error"].get<std::string>()
                                                  : ": we refuse, tomllib accepts:\n" + doc.error())
                    << "\n--- document ---\n"
                    << cases[i].text << "\n---";
      continue;
    }
    if (!doc.ok()) {
      ++rejected;
      continue;
    }
    ++accepted;
    // An accepted document must render back to its exact input bytes before its values are
    // compared.
    EXPECT_EQ(doc->render(), cases[i].text);
    // `difference` yields something that tests true only when the two value trees differ, and it
    // carries the text to report.
    if (auto diff = toml_test::difference(doc->root(), theirs[i]["value"]))
      ADD_FAILURE() << cases[i].file << ": " << *diff << "\n--- document ---\n" << cases[i].text << "\n---";
  }
}

}  // namespace

TEST(TomlDifferential, FixtureCorpusAgreesWithTomllib) {
  auto python = toml_test::python_with_tomllib();
  if (!python) GTEST_SKIP() << "python3 with tomllib is not installed";
  std::vector<Case> cases;
  for (const char* dir : {"roundtrip", "invalid"})
    for (const auto& f : toml_test::files_in(toml_test::fixtures() / dir)) cases.push_back({f, testkit::read_file(f)});
  for (const auto& f : toml_test::files_in(toml_test::fixtures() / "edits", ".toml"))
    cases.push_back({f, testkit::read_file(f)});
  int accepted = 0, rejected = 0;
  compare(cases, *python, accepted, rejected);
  // Requiring both counts above zero shows the corpus reached each side of the decision.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

TEST(TomlDifferential, GeneratedAndMutatedDocumentsAgreeWithTomllib) {
  auto python = toml_test::python_with_tomllib();
  if (!python) GTEST_SKIP() << "python3 with tomllib is not installed";
  testkit::TempDir dir;
  // DEZA_VEZI_TOML_SOAK=<count> runs a longer, freshly seeded round by hand.
  const char* soak = std::getenv("DEZA_VEZI_TOML_SOAK");
  int count = soak ? std::atoi(soak) : 2400;
  // A fixed seed makes the default run repeatable; a soak run draws a fresh seed each time.
  std::mt19937 rng(soak ? std::random_device{}() : 20240611u);
  std::vector<std::string> corpus;
  for (const auto& f : toml_test::files_in(toml_test::fixtures() / "roundtrip")) corpus.push_back(testkit::read_file(f));
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    std::string text;
    // The cases split by i % 3: pure generated documents, mutated generated documents, and mutated
    // fixtures taken in turn.
    if (i % 3 == 0) {
      text = toml_test::generate_document(rng);
    } else if (i % 3 == 1) {
      text = toml_test::mutate(toml_test::generate_document(rng), rng);
    } else {
      text = toml_test::mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
    }
    // Each text is written to a temporary file because tomllib is given paths.
    auto path = dir / ("doc" + std::to_string(i) + ".toml");
    testkit::write_file(path, text);
    cases.push_back({path, std::move(text)});
  }
  int accepted = 0, rejected = 0;
  compare(cases, *python, accepted, rejected);
  // The generator must exercise both sides of the decision.
  EXPECT_GT(accepted, count / 6);
  EXPECT_GT(rejected, count / 6);
  std::cout << "accepted " << accepted << ", refused " << rejected << "\n";
}

}  // namespace differential_test
