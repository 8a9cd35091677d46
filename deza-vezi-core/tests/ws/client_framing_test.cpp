// The frames the presence link builds itself: header and length forms at
// every size boundary, masking with the frame's own key, runs of frames
// appended to one buffer, and the masking keys.
#include "ws/client/framing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace client_framing_test {

namespace {

namespace framing = reda_vovu_zira::ws::client::framing;

// One frame read back the way a server reads it.
struct Parsed {
  bool fin = false;
  unsigned rsv = 0;
  unsigned opcode = 0;
  bool masked = false;
  int length_form = 0;  // 7, 16 or 64 bits
  std::uint64_t length = 0;
  framing::MaskKey key{};
  std::string wire_payload;  // as sent (masked)
  std::string payload;       // unmasked
};

// Reads the frame at `at` and moves `at` past it; fails the test on a short buffer.
Parsed parse(const std::string& buf, std::size_t& at) {
  Parsed f;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf.at(at + i)); };
  f.fin = (byte(0) & 0x80) != 0;
  f.rsv = (byte(0) >> 4) & 0x7;
  f.opcode = byte(0) & 0x0F;
  f.masked = (byte(1) & 0x80) != 0;
  std::size_t pos = 2;
  f.length = byte(1) & 0x7F;
  f.length_form = 7;
  if (f.length == 126) {
    f.length = (std::uint64_t{byte(2)} << 8) | byte(3);
    f.length_form = 16;
    pos = 4;
  } else if (f.length == 127) {
    f.length = 0;
    for (int i = 0; i < 8; ++i) f.length = (f.length << 8) | byte(2 + static_cast<std::size_t>(i));
    f.length_form = 64;
    pos = 10;
  }
  if (f.masked) {
    for (std::size_t i = 0; i < 4; ++i) f.key[i] = byte(pos + i);
    pos += 4;
  }
  EXPECT_LE(at + pos + f.length, buf.size()) << "frame runs past the buffer";
  f.wire_payload = buf.substr(at + pos, static_cast<std::size_t>(f.length));
  f.payload = f.wire_payload;
  if (f.masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(static_cast<unsigned char>(f.payload[i]) ^ f.key[i & 3]);
  at += pos + static_cast<std::size_t>(f.length);
  return f;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

TEST(ClientFraming, EverySizeUsesTheShortestLengthFormAndRoundTrips) {
  struct Case {
    std::size_t size;
    int form;
  };
  const std::vector<Case> cases{{0, 7},       {1, 7},       {7, 7},       {8, 7},          {9, 7},
                                {125, 7},     {126, 16},    {127, 16},    {65'535, 16},    {65'536, 64},
                                {70'001, 64}, {(std::size_t{1} << 20) + 3, 64}};
  const framing::MaskKey key{0xA5, 0x00, 0xFF, 0x3C};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload = pattern(c.size, static_cast<unsigned>(c.size));
    std::string out;
    framing::append_frame(out, payload, false, key);
    EXPECT_EQ(out.size(), framing::header_bytes(c.size) + c.size);
    std::size_t at = 0;
    const Parsed f = parse(out, at);
    EXPECT_EQ(at, out.size());
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.rsv, 0u);
    EXPECT_EQ(f.opcode, 0x1u);
    EXPECT_TRUE(f.masked) << "client frames are always masked";
    EXPECT_EQ(f.length_form, c.form);
    EXPECT_EQ(f.length, c.size);
    EXPECT_EQ(f.key, key);
    EXPECT_EQ(f.payload, payload);
    // Every byte went through the key (the key's zero byte leaves its lane as is).
    for (std::size_t i = 0; i < c.size; ++i)
      ASSERT_EQ(static_cast<unsigned char>(f.wire_payload[i]),
                static_cast<unsigned char>(payload[i]) ^ key[i & 3])
          << "byte " << i;
  }
}

// A run: frames of mixed kinds and sizes appended behind bytes already
// queued read back one by one, each with its own key, nothing between them.
TEST(ClientFraming, ARunOfFramesReadsBackInOrderBehindQueuedBytes) {
  const std::string queued = "\x8A\x80\x01\x02\x03\x04";  // an empty masked pong queued earlier
  std::string out = queued;
  framing::MaskKeys keys;
  struct Sent {
    std::string payload;
    bool binary;
    framing::MaskKey key;
  };
  std::vector<Sent> sent;
  const std::vector<std::size_t> sizes{3, 126, 0, 3'000'000, 125, 65'536, 17};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Sent s{pattern(sizes[i], static_cast<unsigned>(i)), i % 3 == 1, keys.next()};
    framing::append_frame(out, s.payload, s.binary, s.key);
    sent.push_back(std::move(s));
  }
  ASSERT_EQ(out.compare(0, queued.size(), queued), 0) << "queued bytes stay in front, untouched";
  std::size_t at = queued.size();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Parsed f = parse(out, at);
    EXPECT_EQ(f.opcode, sent[i].binary ? 0x2u : 0x1u);
    EXPECT_TRUE(f.fin && f.masked);
    EXPECT_EQ(f.key, sent[i].key);
    EXPECT_EQ(f.payload.size(), sent[i].payload.size());
    EXPECT_TRUE(f.payload == sent[i].payload);
  }
  EXPECT_EQ(at, out.size());
}

// Keys come from the system's random source: across several refills of the
// pool they do not repeat (a repeat among 5,000 random 32-bit keys has odds
// of about 1 in 300) and are not all alike in any byte.
TEST(ClientFraming, MaskKeysDoNotRepeat) {
  framing::MaskKeys keys;
  std::set<framing::MaskKey> seen;
  std::set<unsigned char> first_bytes;
  for (int i = 0; i < 5'000; ++i) {
    const auto k = keys.next();
    seen.insert(k);
    first_bytes.insert(k[0]);
  }
  EXPECT_GE(seen.size(), 4'998u);
  EXPECT_GT(first_bytes.size(), 200u);
  framing::MaskKeys other;
  EXPECT_NE(other.next(), keys.next()) << "two sources do not share a sequence";
}

}  // namespace

}  // namespace client_framing_test
