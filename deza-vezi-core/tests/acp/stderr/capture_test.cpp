// The agent's stderr capture: which lines it keeps, how `explain` uses them,
// and the drain over a real process's stream with CRLF, bad bytes, very long
// lines and a last line without its line feed.
#include "acp/stderr/capture.hpp"

#include "../acp_test.hpp"

namespace capture_test {

namespace {

using namespace acp_test;
namespace se = reda_vovu_zira::acp::stderr;

std::unique_ptr<se::Stderr> recorded(std::initializer_list<std::string_view> lines) {
  auto s = std::make_unique<se::Stderr>();
  for (auto l : lines) s->record(l);
  return s;
}

TEST(AcpStderr, KeepsTheFirstErrorAndTheLastLine) {
  auto s = recorded({"", "Error: bad token", "   at Object.run (/app/x.js:1:2)", "retrying"});
  EXPECT_EQ(s->first_error(), "Error: bad token");
  EXPECT_EQ(s->last_line(), "retrying");
  EXPECT_EQ(se::explain("initialize timed out", *s), "initialize timed out \u2014 the agent said: Error: bad token");

  auto only = recorded({"retrying"});
  EXPECT_EQ(se::explain("session/load timed out", *only), "session/load timed out \u2014 the agent said: retrying");

  auto nothing = recorded({"", "   ", "at Object.run (/app/x.js:1:2)", "at node:internal/main:3"});
  EXPECT_FALSE(nothing->last_line().has_value());
  EXPECT_EQ(se::explain("the ACP agent process ended", *nothing), "the ACP agent process ended");

  auto detail = recorded({"Error: boom"});
  EXPECT_EQ(se::explain("bad; agent detail: disk full (code -32603)", *detail),
            "bad; agent detail: disk full (code -32603)");

  // Lines are kept as read, untrimmed.
  auto spaced = recorded({"  fatal: no config  "});
  EXPECT_EQ(se::explain("x", *spaced), "x \u2014 the agent said:   fatal: no config  ");
}

TEST(AcpStderr, WhichLinesCountAsErrorsAndWhichAreStackFrames) {
  struct Case {
    const char* line;
    bool recorded;
    bool error;
  };
  const Case cases[] = {
      {"atlas: loaded", true, false},    // no space after "at"
      {"at foo", true, false},           // neither ")" at the end nor ":"
      {"at foo (bar)", false, false},    // a stack frame
      {"at foo:1", false, false},        // a stack frame
      {"errors: 3 files", true, true},
      {"FATAL x", true, true},
      {"  Error: indented", true, true},
      {"warning: error in x", true, false},
      {"erro", true, false},
      {"\t\n", false, false},
  };
  for (const auto& c : cases) {
    se::Stderr s;
    s.record(c.line);
    EXPECT_EQ(s.last_line().has_value(), c.recorded) << c.line;
    EXPECT_EQ(s.first_error().has_value(), c.error) << c.line;
  }
  // The first error stays; later ones only move the last line.
  auto s = recorded({"Error: one", "Error: two"});
  EXPECT_EQ(s->first_error(), "Error: one");
  EXPECT_EQ(s->last_line(), "Error: two");
}

TEST(AcpStderr, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(se::lossy_utf8("plain \u00e9"), "plain \u00e9");
  EXPECT_EQ(se::lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(se::lossy_utf8("x\xe2\x82"), "x\uFFFD");                      // a cut sequence counts once
  EXPECT_EQ(se::lossy_utf8("\xf0\x9f\x98" "x"), "\uFFFD" "x");
  EXPECT_EQ(se::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");        // a surrogate is no character
  EXPECT_EQ(se::lossy_utf8("\xc0\xaf"), "\uFFFD\uFFFD");                  // nor an overlong form
}

// Runs the raw agent writing `stderr_hex` to its stderr, drains it to the end.
std::shared_ptr<se::Stderr> drain_bytes(const std::string& hex, se::Limits limits = {}) {
  rt::Runtime runtime(small_runtime());
  auto capture = std::make_shared<se::Stderr>();
  runtime.block_on([](asio::any_io_executor ex, std::string bytes, std::shared_ptr<se::Stderr> cap,
                      se::Limits lim) -> asio::awaitable<void> {
    Json script = Json::array({Json{{"stderr_hex", bytes}}});
    auto child = raw_agent(ex, script);
    co_await se::drain(std::move(*child.take_stderr()), "test-agent", cap, lim);
  }(runtime.executor(), hex, capture, limits));
  return capture;
}

std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(AcpStderr, DrainReadsLinesOfARealStream) {
  LogCapture logs("reda_vovu_zira::acp::stderr=debug,info");
  auto s = drain_bytes(hex_of("  Error: first\r\nok\xff\xfe tail\n\nlast without line feed"));
  EXPECT_EQ(s->first_error(), "  Error: first");
  EXPECT_EQ(s->last_line(), "last without line feed");
  const auto text = logs.text();
  EXPECT_NE(text.find("acp[test-agent]:   Error: first"), std::string::npos) << text;
  // Bad bytes are replaced and the drain goes on past them.
  EXPECT_NE(text.find("acp[test-agent]: ok\uFFFD\uFFFD tail"), std::string::npos) << text;
}

TEST(AcpStderr, DrainKeepsAtMostFourKibibytesOfALine) {
  auto longer = drain_bytes(hex_of(std::string(10000, 'a') + "\n"));
  EXPECT_EQ(longer->last_line(), std::string(4096, 'a'));

  auto exact_crlf = drain_bytes(hex_of(std::string(4096, 'b') + "\r\n"));
  EXPECT_EQ(exact_crlf->last_line(), std::string(4096, 'b'));

  auto multibyte = drain_bytes(hex_of(std::string(4095, 'c') + "\u00e9\n"));
  EXPECT_EQ(multibyte->last_line(), std::string(4095, 'c'));  // never half a character

  auto then_short = drain_bytes(hex_of(std::string(9000, 'd') + "\nError: after the long one\n"));
  EXPECT_EQ(then_short->first_error(), "Error: after the long one");
}

}  // namespace

}  // namespace capture_test
