/*
 * Decodes one client WebSocket frame from the front of a buffer and encodes server frames and
 * close payloads for the test service. Parsing validates the header as soon as its bytes are
 * present, so a bad or oversized frame is refused before its payload arrives. A default Parsed
 * means more bytes are needed. On success the payload is unmasked in place in the caller's buffer,
 * and the returned view points into that buffer.
 */
#include "testkit/ws_wire.hpp"

#include <cstring>

#include "ws/client/framing.hpp"

namespace testkit::ws_wire {

namespace {

// Marks the frame as bad and carries the close code and error text for the reply.
Parsed refuse(std::uint16_t code, std::string_view error) {
  Parsed p;
  p.status = Parsed::Status::bad;
  p.close_code = code;
  p.error = error;
  return p;
}

}  // namespace

Parsed parse_client_frame(char* data, std::size_t size, std::uint64_t max_payload) {
  Parsed p;
  if (size < 2) return p;
  auto* b = reinterpret_cast<unsigned char*>(data);
  const bool fin = (b[0] & 0x80) != 0;
  // The three reserved bits must be zero, since no extension is negotiated.
  if ((b[0] & 0x70) != 0) return refuse(kProtocolError, "reserved bits set");
  const unsigned op = b[0] & 0x0F;
  const bool control = (op & 0x08) != 0;
  // Only the continuation, text, binary, close, ping and pong opcodes are accepted.
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return refuse(kProtocolError, "reserved opcode");
  // Client frames must carry the mask bit.
  if ((b[1] & 0x80) == 0) return refuse(kProtocolError, "unmasked client frame");
  std::uint64_t length = b[1] & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (size < 4) return p;
    length = (std::uint64_t{b[2]} << 8) | b[3];
    // A 16-bit length below 126, such as 100, should have used the 7-bit form and is refused.
    if (length < 126) return refuse(kProtocolError, "length not in its shortest form");
    at = 4;
  } else if (length == 127) {
    if (size < 10) return p;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    // The top bit of the 64-bit length must be clear.
    if (length >> 63) return refuse(kProtocolError, "length out of range");
    if (length <= 0xFFFF) return refuse(kProtocolError, "length not in its shortest form");
    at = 10;
  }
  if (control && (!fin || length > 125)) return refuse(kProtocolError, "split or oversized control frame");
  // max_payload limits each data frame, not the whole message, and control frames are held to 125
  // instead.
  if (!control && length > max_payload) return refuse(kTooBig, "message too big");
  // Written as a subtraction so that a huge length cannot overflow at + 4 + length.
  if (size < at + 4 || size - (at + 4) < length) return p;
  reda_vovu_zira::ws::client::framing::MaskKey key;
  std::memcpy(key.data(), b + at, 4);
  at += 4;
  const auto n = static_cast<std::size_t>(length);
  reda_vovu_zira::ws::client::framing::apply_mask(b + at, b + at, n, key);
  p.status = Parsed::Status::frame;
  // consumed covers header, mask key and payload, so the caller can drop exactly this frame from
  // its buffer.
  p.consumed = at + n;
  p.fin = fin;
  p.opcode = static_cast<Opcode>(op);
  p.payload = std::string_view(data + at, n);
  return p;
}

// Server frames always set FIN, are never masked and use the shortest length form. For example, a
// 300-byte payload gets the bytes 126, 0x01, 0x2C after the first byte.
std::string server_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out.reserve(n + 10);
  out.push_back(static_cast<char>(0x80 | static_cast<unsigned char>(opcode)));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    const auto wide = static_cast<std::uint64_t>(n);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((wide >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // Code 0 gives an empty payload, so the close frame carries no status.
  if (code == 0) return {};
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // The reason is cut to 123 bytes so that the payload, with its two code bytes, stays within the
  // 125-byte control-frame limit.
  out.append(reason.substr(0, 123));
  return out;
}

}  // namespace testkit::ws_wire
