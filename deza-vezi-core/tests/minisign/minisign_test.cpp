// The minisign layer against Debian's minisign: keys made by the test itself,
// pre-hashed and legacy signatures, and every part of a signature file that
// must be checked (the message, the key id, the trusted comment).
#include <gtest/gtest.h>

#include "minisign/minisign.hpp"
#include "testkit/testkit.hpp"

namespace minisign_test {

namespace minisign_layer_test {

namespace ms = reda_vovu_zira::minisign;
namespace fs = std::filesystem;

// Each Keys makes a fresh minisign key pair in its own temporary directory. -W stores the secret
// key without a password, so signing never prompts.
struct Keys {
  testkit::TempDir dir;
  std::string pub;  // the 56-character key line
  Keys() {
    auto r = testkit::run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    auto text = testkit::read_file(dir / "k.pub");
    auto nl = text.find('\n');
    // k.pub holds an untrusted comment line and then the key. For text "c\nKEY\n", nl is 1 and the
    // substring between the first two newlines is KEY.
    pub = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }
  // Signs `message` with minisign; the signature file's text.
  std::string sign(const std::string& message, bool legacy = false, const std::string& comment = "release 9") {
    // Each call overwrites m and m.sig, so the minisign -V check below reads whichever message was
    // signed last.
    testkit::write_file(dir / "m", message);
    std::vector<std::string> argv{"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "m").string(),
                                  "-x", (dir / "m.sig").string(), "-t", comment};
    // -l asks minisign for a legacy signature, which parse_signature reports as not pre-hashed.
    if (legacy) argv.push_back("-l");
    auto r = testkit::run(argv);
    // EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a function that
    // returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    return testkit::read_file(dir / "m.sig");
  }
};

TEST(MinisignLayer, AcceptsWhatMinisignSignsAndNothingElse) {
  Keys keys, other;
  const std::string message = "{\"version\":\"9.0.0\"}\n";
  auto key = ms::parse_public_key(keys.pub);
  ASSERT_TRUE(key.ok()) << key.error();

  auto sig = ms::parse_signature(keys.sign(message));
  ASSERT_TRUE(sig.ok()) << sig.error();
  // Without -l minisign signs a hash of the message.
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "release 9");
  EXPECT_TRUE(ms::verify(*key, *sig, message).ok());

  // minisign itself agrees on what we accept.
  auto check = testkit::run({"minisign", "-V", "-P", keys.pub, "-m", (keys.dir / "m").string(), "-x",
                             (keys.dir / "m.sig").string(), "-q"});
  EXPECT_EQ(check.status, 0) << check.err;

  struct Case {
    std::string name;
    ms::Signature sig;
    std::string message;
    std::string error;
  };
  std::vector<Case> cases;
  // The 20-byte message keeps its length: its final newline becomes a space, so only the content
  // differs.
  cases.push_back({"one byte changed", *sig, message.substr(0, message.size() - 1) + " ", "the signature does not match the message"});
  cases.push_back({"empty message", *sig, "", "the signature does not match the message"});
  auto comment = *sig;
  comment.trusted_comment = "release 10";
  // Only the trusted comment changes. The global signature covers it, so this fails with its own
  // error even though the message matches.
  cases.push_back({"trusted comment changed", comment, message, "the trusted comment is not covered by the signature"});
  auto other_sig = ms::parse_signature(other.sign(message));
  ASSERT_TRUE(other_sig.ok());
  // The key id is compared before any signature check, so another key's signature is refused by
  // id.
  cases.push_back({"another key", *other_sig, message, "the signature was made with another key"});
  auto forged_id = *other_sig;
  forged_id.key_id = key->key_id;  // another key's signature under our key id
  // Once the id matches, the check reaches the signature itself and fails there.
  cases.push_back({"another key under our id", forged_id, message, "the signature does not match the message"});
  auto legacy = ms::parse_signature(keys.sign(message, true));
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->prehashed);
  // Legacy signatures are refused unless verify is given Legacy::allow.
  cases.push_back({"legacy", *legacy, message, "a legacy signature (not pre-hashed)"});
  for (const auto& c : cases) {
    auto v = ms::verify(*key, c.sig, c.message);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
  // The legacy form verifies only when allowed.
  EXPECT_TRUE(ms::verify(*key, *legacy, message, ms::Legacy::allow).ok());
}

TEST(MinisignLayer, MalformedTextIsRefused) {
  Keys keys;
  const std::string good = keys.sign("m");
  // Splits on '\n'. Text after the last newline is dropped, which for a newline-terminated file
  // leaves exactly its lines.
  auto lines = [&] {
    std::vector<std::string> l;
    std::string rest = good;
    for (auto nl = rest.find('\n'); nl != std::string::npos; nl = rest.find('\n')) {
      l.push_back(rest.substr(0, nl));
      rest.erase(0, nl + 1);
    }
    return l;
  }();
  // The layout is untrusted comment, signature, trusted comment, global signature.
  ASSERT_EQ(lines.size(), 4u);
  // join puts back a newline after every line, so join(lines) rebuilds the original text, as the
  // next check shows.
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  EXPECT_TRUE(ms::parse_signature(join(lines)).ok());
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"three lines", join({lines[0], lines[1], lines[2]}), "a signature has four lines"},
      {"no untrusted comment", join({"comment", lines[1], lines[2], lines[3]}), "the first line is not an untrusted comment"},
      {"short signature", join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}),
       "the signature line is not 74 bytes of base64"},
      {"no trusted comment", join({lines[0], lines[1], "comment", lines[3]}), "the third line is not a trusted comment"},
      {"bad global signature", join({lines[0], lines[1], lines[2], "!!"}), "the global signature line is not 64 bytes of base64"},
      {"trailing text", join({lines[0], lines[1], lines[2], lines[3], "more"}), "text after the global signature"},
  };
  for (const auto& c : cases) {
    auto s = ms::parse_signature(c.text);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
  // Windows line ends read the same.
  std::string crlf;
  // CRLF line ends parse the same as plain newlines.
  for (auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(ms::parse_signature(crlf).ok());

  // The bad keys are: empty, one character short (55), one extra (57), and the right length but
  // not base64.
  for (const std::string& bad : std::vector<std::string>{"", keys.pub.substr(1), keys.pub + "A", std::string(56, '!')})
    EXPECT_FALSE(ms::parse_public_key(bad).ok()) << bad;
  // Blanks and a newline around the key line are accepted.
  EXPECT_TRUE(ms::parse_public_key("  " + keys.pub + "\n").ok());
}

}  // namespace minisign_layer_test

}  // namespace minisign_test
