// Parse errors name the line and column of the offending text and quote the
// line with carets under it.
#include <gtest/gtest.h>

#include "toml/document.hpp"

namespace report_test {

using namespace reda_vovu_zira::toml;

// The report has a header with the 1-based line and column, an empty gutter line, the source line
// prefixed by its number, a caret under each character of the offending text, and then the
// message. In "ctx_size = 0x" the "0" is character 12, so the two carets cover "0x".
TEST(TomlReport, QuotesTheLineWithCaretsUnderTheSpan) {
  auto doc = Document::parse("a = 1\nctx_size = 0x\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error(),
            "TOML parse error at line 2, column 12\n"
            "  |\n"
            "2 | ctx_size = 0x\n"
            "  |            ^^\n"
            "invalid number: expected a digit after 0x");
}

TEST(TomlReport, PositionsOfTypicalMistakes) {
  struct Case {
    std::string text;
    std::size_t line, column;
    std::string message_part;
  };
  // Each case gives the 1-based line and column where the error is reported and a piece of the
  // message. For a repeated header such as "[a]", the column is 2: the position of the name just
  // after the bracket, not the bracket itself.
  std::vector<Case> cases = {
      {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"[a]\n[a]\n", 2, 2, "defined more than once"},
      {"name = \"open\nnext = 1\n", 1, 8, "unterminated string"},
      {"x = 1\r\ny = 01\r\n", 2, 5, "leading zeros"},
      {"a = {b = 1,\n c = 2}\n", 1, 12, "expected a key"},
      {"s = \"\\q\"\n", 1, 6, "invalid escape"},
      {"d = 2023-02-29\n", 1, 5, "no such day"},
      {"a = 1 b = 2\n", 1, 7, "line break after the statement"},
      {"# é\nkey = \"é\\x\"\n", 2, 9, "invalid escape"},  // columns count characters, not bytes
      {"tab\t= true\n\t\tx =\n", 2, 6, "expected a value"},
      {"a = \"\xff\"\n", 1, 6, "invalid UTF-8"},
      {"n = 9223372036854775808\n", 1, 5, "integer out of range"},
      {"[[a]]\n[a]\n", 2, 2, "already an array of tables"},
      {"a.b = 1\n[a]\n", 2, 2, "defined more than once"},
      {"t = {x = 1}\n[t.y]\n", 2, 2, "inline value"},
  };
  for (const auto& c : cases) {
    ParseError err;
    // The error reaches the caller twice, through the out-parameter and through the result. The
    // last check holds both copies of the report equal.
    auto doc = Document::parse(c.text, &err);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(err.at.line, c.line) << c.text << "\n" << err.report;
    EXPECT_EQ(err.at.column, c.column) << c.text << "\n" << err.report;
    EXPECT_NE(err.message.find(c.message_part), std::string::npos) << err.message;
    EXPECT_EQ(doc.error(), err.report);
  }
}

// An escape byte in the source must not reach the report raw. It is shown as U+FFFD, whose UTF-8
// bytes are EF BF BD.
TEST(TomlReport, ControlBytesInTheQuotedLineAreShownAsReplacementCharacters) {
  auto doc = Document::parse("a = \"x\x1b[31m\"\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().find('\x1b'), std::string::npos);
  EXPECT_NE(doc.error().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(TomlReport, SpansOfValuesPointAtTheirText) {
  auto doc = Document::parse("# c\n[[servers]]\nid = \"x\"\nport = 8080  # p\n");
  ASSERT_TRUE(doc.ok());
  const Value* port = doc->get(entry("servers", 0), "port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(doc->text().substr(port->span().begin, port->span().end - port->span().begin), "8080");
  EXPECT_EQ(doc->position(port->span().begin).line, 4u);
  EXPECT_EQ(doc->position(port->span().begin).column, 8u);
  // An array-of-tables entry's span covers only its header name, without the brackets.
  const Value* server = doc->get(entry("servers", 0));
  EXPECT_EQ(doc->text().substr(server->span().begin, server->span().end - server->span().begin), "servers");
  // report() formats any span in the same layout as parse errors, so callers can point at a value
  // that parsed but fails their own checks.
  EXPECT_EQ(doc->report(port->span(), "invalid value: integer `8080`, expected a port below 1024"),
            "TOML parse error at line 4, column 8\n"
            "  |\n"
            "4 | port = 8080  # p\n"
            "  |        ^^^^\n"
            "invalid value: integer `8080`, expected a port below 1024");
}

}  // namespace report_test
