// The WHATWG reading of web addresses, checked against Node's URL as the
// reference implementation on the same inputs.
#include "secrets/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "testkit/testkit.hpp"

namespace url_test {

namespace url = reda_vovu_zira::secrets::url;
using reda_vovu_zira::json::Json;

namespace {

// Inputs where our reading must agree with Node's, success or failure alike.
const std::vector<std::string> kInputs = {
    "https://example.com",
    "https://EXAMPLE.com:443/",
    "HTTPS://Example.COM:8443/a/b?x=1#frag",
    "https://example.com:0443/",
    "https://example.com:/",
    "https://example.com:65535/",
    "https://example.com:65536/",
    "https://example.com:12a/",
    "https://user:pass@example.com/",
    "https://@example.com/",
    "https://a@b@example.com/",
    "https://:secret@example.com/",
    "https:example.com/path",
    "https:///example.com/",
    "https:\\\\example.com\\a\\b",
    "  https://example.com/  ",
    "https://exa\tmple.com/p\na\rth",
    "https://exa mple.com/",
    "https://example.com/a b/\"q\"/<x>/`{}`^|",
    "https://example.com/a/./b/../c",
    "https://example.com/a/%2e/b/%2E%2e/c",
    "https://example.com/a/..",
    "https://example.com/a/.",
    "https://example.com/..%2F..",
    "https://example.com/%7e%41",
    "https://example.com/caf\xc3\xa9",
    "https://example.com/?q=a b'\"<>#f g`",
    "https://example.com?",
    "https://example.com#",
    "https://example.com/#a#b",
    "https://127.0.0.1/",
    "https://127.1/",
    "https://0x7f.0.0.1/",
    "https://0177.0.0.1/",
    "https://2130706433/",
    "https://4294967296/",
    "https://1.2.3.256/",
    "https://256.1.1.1/",
    "https://1.2.3.4.5/",
    "https://example.09/",
    "https://foo.0x/",
    "https://1.2.3.4./",
    "https://[::1]/",
    "https://[0:0:0:0:0:0:0:1]:8080/",
    "https://[2001:DB8:0:0:1:0:0:1]/",
    "https://[1:0:0:2:0:0:0:3]/",
    "https://[::ffff:192.168.0.1]/",
    "https://[::1/",
    "https://[::1%25eth0]/",
    "https://exa%6Dple.com/",
    "https://exa%41mple.com/",
    "https://exa%25mple.com/",
    "https://ex^ample.com/",
    "https://example.com./",
    "https:",
    "https://",
    "https:///",
    "https://?x",
    "http://example.com:80/",
    "http://example.com:443/",
    "ws://example.com/",
    "ftp://example.com:21/x",
    "not a url",
    "://example.com",
    "1https://example.com",
};

Json node_results(const std::vector<std::string>& inputs) {
  const char* script =
      "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "console.log(JSON.stringify(inputs.map(s => { try { const u = new URL(s);"
      " return {href: u.href, origin: u.origin, protocol: u.protocol, pathname: u.pathname}; }"
      " catch (e) { return null; } })));";
  testkit::RunOptions opts;
  opts.stdin_text = Json(inputs).dump();
  auto r = testkit::run({"node", "-e", script}, opts);
  if (r.status != 0) throw std::runtime_error("node failed: " + r.err);
  return Json::parse(r.out);
}

}  // namespace

TEST(WebUrl, AgreesWithNodeOnSpecialSchemes) {
  if (testkit::run({"node", "--version"}).status != 0) GTEST_SKIP() << "node is not installed";
  Json expected = node_results(kInputs);
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    const auto& input = kInputs[i];
    const auto& want = expected[i];
    auto got = url::parse(input);
    if (want.is_null()) {
      EXPECT_FALSE(got.ok()) << "accepted what Node refuses: " << input << " -> " << got->href();
      continue;
    }
    ASSERT_TRUE(got.ok()) << "refused what Node accepts: " << input << " (Node: " << want["href"] << ")";
    EXPECT_EQ(got->href(), want["href"].get<std::string>()) << input;
    EXPECT_EQ(got->origin(), want["origin"].get<std::string>()) << input;
    EXPECT_EQ(got->scheme() + ":", want["protocol"].get<std::string>()) << input;
    EXPECT_EQ(got->path(), want["pathname"].get<std::string>()) << input;
  }
}

TEST(WebUrl, OriginsCompareSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://example.com", "https://EXAMPLE.com:443/x?y", true},
      {"https://example.com:8443", "https://example.com/", false},
      {"http://example.com", "https://example.com", false},
      {"https://127.1", "https://127.0.0.1", true},
      {"https://[::1]", "https://[0::1]:443", true},
  };
  for (const auto& c : cases) {
    auto a = url::parse(c.a), b = url::parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(a->same_origin(*b), c.same) << c.a << " vs " << c.b;
  }
  // Schemes outside the special ones are recognised and have an opaque origin.
  auto mail = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->scheme(), "mailto");
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_FALSE(mail->host().has_value());
}

TEST(WebUrl, RefusesDomainsOutsideAscii) {
  // Node converts these to punycode; we refuse them instead of carrying an
  // IDNA implementation, which only makes the grant checks stricter.
  EXPECT_FALSE(url::parse("https://b\xc3\xbc" "cher.example/").ok());
  EXPECT_FALSE(url::parse("https://b%C3%BCcher.example/").ok());
  EXPECT_FALSE(url::parse("https://example.com/\xff").ok());  // not UTF-8
}

}  // namespace url_test
