// Invalid documents fail cleanly: a bounded run over mutated and generated
// documents (no crash, no hang, an error that names a position inside the
// text), plus inputs built to exhaust a naive reader.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "generate.hpp"
#include "support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"

namespace fuzz_test {

using namespace reda_vovu_zira::toml;

namespace {

void check(const std::string& text) {
  ParseError err;
  auto doc = Document::parse(text, &err);
  if (doc.ok()) {
    ASSERT_EQ(doc->render(), text);
    return;
  }
  // The report starts with the position and names a line that exists.
  ASSERT_EQ(doc.error().rfind("TOML parse error at line ", 0), 0u) << doc.error();
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  ASSERT_GE(err.at.line, 1u);
  ASSERT_LE(err.at.line, lines);
  ASSERT_FALSE(err.message.empty());
}

}  // namespace

TEST(TomlFuzz, MutatedDocumentsFailCleanly) {
  std::mt19937 rng(4242);
  std::vector<std::string> corpus;
  for (const char* dir : {"roundtrip", "invalid"})
    for (const auto& f : toml_test::files_in(toml_test::fixtures() / dir)) corpus.push_back(testkit::read_file(f));
  // At least a thousand documents, then as many more as two seconds allow.
  int runs = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (runs < 200000 && (runs <= 1000 || std::chrono::steady_clock::now() < deadline)) {
    std::string text = runs % 2 == 0 ? corpus[static_cast<std::size_t>(runs / 2) % corpus.size()]
                                     : toml_test::generate_document(rng);
    for (int k = 0; k < 4; ++k) {
      text = toml_test::mutate(std::move(text), rng);
      check(text);
      ++runs;
    }
  }
  EXPECT_GT(runs, 1000);
}

std::chrono::nanoseconds thread_cpu_time() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(TomlFuzz, HostileShapesAreBounded) {
  const std::size_t n = 200000;
  std::vector<std::string> cases = {
      "a = " + std::string(n, '['),                                       // deep arrays
      "a = " + std::string(n, '{'),                                       // deep inline tables
      std::string(n, '['),                                                // a header that never closes
      "a = [" + std::string(n, '1') + "]",                                // a huge integer
      "a = \"" + std::string(n, 'x'),                                     // an unterminated string
      "a = '''" + std::string(n, '\''),                                   // quotes and more quotes
      "a = \"\"\"" + std::string(n, '"'),
      std::string(n, '#'),                                                // one long comment line
      std::string(n, '\n'),
      "a" + std::string(n, '.') + "b = 1",
  };
  std::string many_keys;  // a table with very many keys, then a duplicate of the first
  for (int i = 0; i < 50000; ++i) many_keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  cases.push_back(many_keys + "k0 = 1\n");
  std::string many_tables;
  for (int i = 0; i < 20000; ++i) many_tables += "[[t]]\nid = " + std::to_string(i) + "\n[t.sub]\nx = 1\n";
  cases.push_back(many_tables);
  std::string dotted_chain = "a";
  for (int i = 0; i < 5000; ++i) dotted_chain += ".a";
  cases.push_back(dotted_chain + " = 1\n");
  cases.push_back("[" + dotted_chain + "]\n[" + dotted_chain + "]\n");
  // The parser's own processor time, not the wall clock's, which a busy
  // machine stretches at will: a shape that made it quadratic would take
  // minutes, the linear parser takes well under a second.
  [[maybe_unused]] const auto start = thread_cpu_time();
  for (const auto& text : cases) check(text);
  // AddressSanitizer and ThreadSanitizer check every byte the parser reads:
  // there the time says nothing of the parser's own cost.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(10));
#endif
  // Nesting is capped well below what exhausts the stack.
  EXPECT_FALSE(Document::parse("a = " + std::string(200, '[') + std::string(200, ']')).ok());
  EXPECT_TRUE(Document::parse("a = " + std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(TomlFuzz, KeysWithTooManyPartsAreRefused) {
  std::string key = "a";
  for (int i = 1; i < 128; ++i) key += ".a";
  EXPECT_TRUE(Document::parse(key + " = 1\n").ok());
  EXPECT_FALSE(Document::parse(key + ".a = 1\n").ok());
}

}  // namespace fuzz_test
