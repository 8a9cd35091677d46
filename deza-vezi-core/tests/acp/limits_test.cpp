#include "acp/limits.hpp"

#include <gtest/gtest.h>

namespace {

using reda_vovu_zira::acp::limits::ReplyTail;

TEST(ReplyTail, KeepsTheLastWholeCharacters) {
  ReplyTail t;
  t.push(std::string(65535, 'a'));
  t.push("b");
  EXPECT_EQ(t.text.size(), 65536u);
  EXPECT_FALSE(t.truncated);
  t.push("c");
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.text.size(), 65536u);
  EXPECT_EQ(t.text.front(), 'a');
  EXPECT_EQ(t.text.back(), 'c');

  // A cut that falls inside a character takes the whole character.
  ReplyTail u;
  std::string accented = "\xC3\xA9";  // é, then x…: 65536 bytes
  accented.append(65534, 'x');
  u.push(accented);
  u.push("y");
  EXPECT_TRUE(u.truncated);
  std::string kept(65534, 'x');
  kept.push_back('y');
  EXPECT_EQ(u.text, kept);

  ReplyTail one;
  one.push(std::string(4464, 'p') + std::string(65536, 'q'));
  EXPECT_EQ(one.text, std::string(65536, 'q'));
  EXPECT_TRUE(one.truncated);
  ReplyTail split;
  std::string ellipsis = "\xE2\x80\xA6";  // the cut lands after the first byte of …
  ellipsis.append(65535, 'q');
  split.push(ellipsis);
  EXPECT_EQ(split.text, std::string(65535, 'q'));
}

}  // namespace
