// The test service's fast frame reader, on frames the node's own writer
// makes and on frames no client may send.
#include "testkit/ws_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/client/framing.hpp"

namespace ws_wire_test {

namespace {

namespace wire = testkit::ws_wire;
namespace framing = reda_vovu_zira::ws::client::framing;
using Status = wire::Parsed::Status;

// A fixed, nonzero mask key, so every frame from the node's writer is masked the way a client must
// send it, and two calls with the same payload give the same bytes.
constexpr framing::MaskKey kKey{0x12, 0x34, 0xAB, 0xCD};

// Builds one whole client frame with the node's own framing writer; `binary` picks the binary
// opcode, otherwise the frame is text.
std::string client_frame(std::string_view payload, bool binary = false) {
  std::string out;
  framing::append_frame(out, payload, binary, kKey);
  return out;
}

// A masked frame with the given first byte and length byte(s), payload all 'p' (masked with a zero key).
std::string raw_frame(unsigned char first, std::string length_bytes, std::size_t payload) {
  // The first byte carries FIN, the reserved bits and the opcode. `length_bytes` must already hold
  // the mask bit, so '\x83' means masked with length 3.
  std::string out;
  out.push_back(static_cast<char>(first));
  out += length_bytes;
  // The four zero bytes are the mask key, so masking leaves the payload unchanged and the parser
  // reads the 'p' bytes back as written.
  out += std::string(4, '\0');
  out += std::string(payload, 'p');
  return out;
}

// The lengths straddle each length encoding: 125 is the last one-byte length, 126 and 65535 take
// the two-byte form, and 65536 and 200000 take the eight-byte form.
TEST(TestServiceWire, ParsesWhatTheNodeWritesAtEveryLength) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 1000u, 65535u, 65536u, 200000u}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // The payload cycles through 23 letters, so a byte read from the wrong offset changes the
    // compared text. Odd lengths go out as binary and even lengths as text.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 23);
    // A second frame follows, so the parse must stop exactly at the first frame's end instead of
    // reading on.
    std::string bytes = client_frame(payload, n % 2 == 1) + client_frame("next");
    // `first` is the size of the leading frame: the total less one "next" frame, whose bytes are
    // the same on every call because the key is fixed.
    const std::size_t first = bytes.size() - client_frame("next").size();
    // Every cut short of the whole frame asks for more.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, first / 2, first - 1}) {
      std::string copy = bytes.substr(0, std::min(cut, first));
      if (copy.size() == first) continue;
      // The 1 MiB limit (1048576) is above the largest payload of 200000, so the size check never
      // decides these cases.
      EXPECT_EQ(wire::parse_client_frame(copy.data(), copy.size(), 1u << 20).status, Status::need_more) << cut;
    }
    auto p = wire::parse_client_frame(bytes.data(), bytes.size(), 1u << 20);
    ASSERT_EQ(p.status, Status::frame);
    EXPECT_TRUE(p.fin);
    EXPECT_EQ(p.opcode, n % 2 == 1 ? wire::Opcode::binary : wire::Opcode::text);
    // `consumed` must equal the first frame's size, because the next parse starts at that offset.
    EXPECT_EQ(p.consumed, first);
    EXPECT_EQ(p.payload, payload);
    auto second = wire::parse_client_frame(bytes.data() + p.consumed, bytes.size() - p.consumed, 1u << 20);
    ASSERT_EQ(second.status, Status::frame);
    EXPECT_EQ(second.payload, "next");
  }
}

TEST(TestServiceWire, ReadsFragmentsAndControlFrames) {
  // The first bytes are 0x01 (text without FIN), 0x80 (continuation with FIN), 0x89 (ping) and
  // 0x88 (close). Each length byte carries the mask bit, giving lengths 3, 2, 1 and 0.
  std::string bytes = raw_frame(0x01, std::string(1, '\x83'), 3) + raw_frame(0x80, std::string(1, '\x82'), 2) +
                      raw_frame(0x89, std::string(1, '\x81'), 1) + raw_frame(0x88, std::string(1, '\x80'), 0);
  struct Want {
    bool fin;
    wire::Opcode opcode;
    std::size_t size;
  };
  const std::vector<Want> wants{{false, wire::Opcode::text, 3},
                                {true, wire::Opcode::continuation, 2},
                                {true, wire::Opcode::ping, 1},
                                {true, wire::Opcode::close, 0}};
  // `at` advances by each frame's `consumed`; finishing exactly at `bytes.size()` shows no byte
  // was skipped or read twice.
  std::size_t at = 0;
  for (const auto& want : wants) {
    auto p = wire::parse_client_frame(bytes.data() + at, bytes.size() - at, 100);
    ASSERT_EQ(p.status, Status::frame);
    EXPECT_EQ(p.fin, want.fin);
    EXPECT_EQ(p.opcode, want.opcode);
    EXPECT_EQ(p.payload, std::string(want.size, 'p'));
    at += p.consumed;
  }
  EXPECT_EQ(at, bytes.size());
}

TEST(TestServiceWire, RefusesFramesNoClientMaySend) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  // 0xC1 sets RSV1, and opcode 3 is reserved. The unmasked case's length byte lacks the mask bit.
  // 0x09 is a ping without FIN. In "long ping", 0xFE is the mask bit plus the 126 marker, and
  // 0x007E (126) exceeds the 125 a control frame may carry. In the next case, length 5 is written
  // in the two-byte form. A 200-byte payload over the limit of 100 gives `kTooBig`. 0xFF announces
  // an eight-byte length whose top bit is set.
  const std::vector<Case> cases{
      {"reserved bit", raw_frame(0xC1, std::string(1, '\x81'), 1), wire::kProtocolError},
      {"reserved opcode", raw_frame(0x83, std::string(1, '\x81'), 1), wire::kProtocolError},
      {"unmasked", std::string("\x81\x01p", 3), wire::kProtocolError},
      {"split ping", raw_frame(0x09, std::string(1, '\x81'), 1), wire::kProtocolError},
      {"long ping", raw_frame(0x89, std::string("\xFE\x00\x7E", 3), 126), wire::kProtocolError},
      {"long form of a short length", raw_frame(0x81, std::string("\xFE\x00\x05", 3), 5), wire::kProtocolError},
      {"over the limit", raw_frame(0x81, std::string("\xFE\x00\xC8", 3), 200), wire::kTooBig},
      {"length past 2^63", raw_frame(0x82, std::string("\xFF\x80\x00\x00\x00\x00\x00\x00\x01", 9), 0),
       wire::kProtocolError},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    auto p = wire::parse_client_frame(c.bytes.data(), c.bytes.size(), 100);
    EXPECT_EQ(p.status, Status::bad);
    EXPECT_EQ(p.close_code, c.code);
    EXPECT_FALSE(p.error.empty());
  }
}

// 0x8A is FIN plus the pong opcode, and no length byte has the mask bit. 125 fits in one byte
// (0x7D), 126 is the 0x7E marker then 0x007E, and 65536 is the 0x7F marker then 0x10000 in eight
// big-endian bytes.
TEST(TestServiceWire, WritesServerFramesUnmasked) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  const std::vector<Case> cases{{0, std::string("\x8A\x00", 2)},
                                {125, std::string("\x8A\x7D", 2)},
                                {126, std::string("\x8A\x7E\x00\x7E", 4)},
                                {65536, std::string("\x8A\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'z');
    EXPECT_EQ(wire::server_frame(wire::Opcode::pong, payload), c.head + payload);
  }
  // The close code goes first in two big-endian bytes (1001 is 0x03E9), followed by the reason.
  // Code 0 gives an empty payload and drops the reason.
  EXPECT_EQ(wire::close_payload(1001, "bye"), std::string("\x03\xE9", 2) + "bye");
  EXPECT_EQ(wire::close_payload(0, "ignored"), "");
}

}  // namespace

}  // namespace ws_wire_test
