#include "acp/limits.hpp"

#include <gtest/gtest.h>

namespace limits_test {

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

// Many small pieces, as a streamed reply arrives, keep exactly what one
// string cut at its front after every piece would keep.
TEST(ReplyTail, LongStreamsKeepTheSameTailAsCuttingEveryPiece) {
  using reda_vovu_zira::acp::limits::char_boundary_at_or_after;
  using reda_vovu_zira::acp::limits::kReplyTailBytes;
  const std::string pieces[] = {std::string(100, 'a'), "\xC3\xA9" + std::string(37, 'b'), "\xE2\x80\xA6", std::string(5000, 'c'),
                                std::string(1, 'd')};
  for (std::size_t mix = 1; mix <= std::size(pieces); ++mix) {
    ReplyTail tail;
    std::string reference;
    bool cut = false;
    std::size_t total = 0;
    for (std::size_t i = 0; total < 5 * kReplyTailBytes; ++i) {
      const std::string& piece = pieces[i % mix];
      tail.push(piece);
      total += piece.size();
      reference += piece;
      if (reference.size() > kReplyTailBytes) {
        cut = true;
        reference.erase(0, char_boundary_at_or_after(reference, reference.size() - kReplyTailBytes));
      }
      if (i % 97 == 0 || total >= 5 * kReplyTailBytes) {
        ASSERT_EQ(tail.text.view(), reference) << "mix " << mix << ", piece " << i;
        ASSERT_EQ(tail.truncated, cut) << "mix " << mix << ", piece " << i;
      }
    }
    ReplyTail copy = tail;
    EXPECT_EQ(copy, tail);
    copy.push("e");
    EXPECT_FALSE(copy == tail);
  }
}

}  // namespace

}  // namespace limits_test
