/*
 * Checks the host text helpers: trim_space strips Unicode White_Space, valid_utf8 accepts only
 * well-formed UTF-8, and visible rewrites the bytes a terminal would act on as printable escapes.
 */
#include "host/text.hpp"

#include <gtest/gtest.h>

namespace text_test {

using reda_vovu_zira::host::trim_space;
using reda_vovu_zira::host::valid_utf8;

TEST(HostText, TrimSpaceKnowsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  abc\n", "abc"},
      {"\t\r\n", ""},
      {"\xc2\xa0" "id" "\xe2\x80\x83", "id"},     // no-break space, em space
      {"\xe3\x80\x80" "x y" "\xe3\x80\x80", "x y"},  // ideographic space
      {"\xc3\xa9", "\xc3\xa9"},                      // é is not space
      {"a\xc2", "a\xc2"},                            // malformed tail stays
      {"\xe2\x80\x8b" "z", "\xe2\x80\x8b" "z"},      // zero-width space is not White_Space
  };
  // Only whole White_Space characters come off either end; malformed bytes and non-space
  // characters such as the zero-width space stay.
  for (auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(HostText, Utf8Validity) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xe2\x82"));          // cut short
}

TEST(HostText, VisibleShowsWhatATerminalWouldActOn) {
  using reda_vovu_zira::host::visible;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"cr\rback\b", "cr\\x0dback\\x08"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},       // C1 CSI, well-formed
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // NBSP is kept
      {"\x9b" "31m", "\\x9b31m"},             // a stray byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(c.in), c.want) << c.in;
  // With false, visible_if hands the text back unchanged.
  EXPECT_EQ(reda_vovu_zira::host::visible_if(false, "\x1b"), "\x1b");
  EXPECT_EQ(reda_vovu_zira::host::visible_if(true, "\x1b"), "\\x1b");
}

}  // namespace text_test
