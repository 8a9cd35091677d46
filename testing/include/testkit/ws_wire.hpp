// WebSocket frames as the test service's fast reader sees them: masked
// client frames parsed (and unmasked in place) straight from the bytes read
// off the socket, many per read, and the unmasked control frames it writes
// back. No Asio or Beast here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testkit::ws_wire {

enum class Opcode : unsigned char { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the reader fails a connection with.
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kBadData = 1007;
inline constexpr std::uint16_t kTooBig = 1009;

struct Parsed {
  enum class Status { frame, need_more, bad };
  Status status = Status::need_more;
  std::size_t consumed = 0;  // bytes of the whole frame (header and payload)
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::string_view payload;  // unmasked, inside the parsed bytes
  // For `bad`: the close code to answer with and what was wrong.
  std::uint16_t close_code = 0;
  std::string_view error;
};

// Parses the frame at the front of [data, data + size), which a client sent
// and so must be masked, and unmasks its payload in place. `need_more` when
// the bytes end before the frame does; `bad` for a frame no client may send
// (reserved bits or opcodes, no mask, a split or oversized control frame) or
// a payload over `max_payload`.
Parsed parse_client_frame(char* data, std::size_t size, std::uint64_t max_payload);

// One final unmasked frame, as a server sends it.
std::string server_frame(Opcode opcode, std::string_view payload);

// The payload of a close frame: the code in network order, then the
// reason; empty for code 0 (no code).
std::string close_payload(std::uint16_t code, std::string_view reason);

}  // namespace testkit::ws_wire
