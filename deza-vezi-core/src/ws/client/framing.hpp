// The frames the presence link writes itself: whole (final) text or binary
// messages from the client, masked as every client frame must be, appended
// to a buffer that goes on the wire as it is. No Asio or Beast here.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace reda_vovu_zira::ws::client::framing {

// A masking key, in the order its bytes go on the wire.
using MaskKey = std::array<unsigned char, 4>;

// Bytes of the header (masking key included) of a frame carrying `payload_bytes`.
[[nodiscard]] std::size_t header_bytes(std::size_t payload_bytes) noexcept;

// Appends one final frame carrying `payload` (text, or binary when asked),
// with the shortest length field that holds its size, masked with `key`.
void append_frame(std::string& out, std::string_view payload, bool binary, const MaskKey& key);

// XORs `n` bytes of `in` with `key` (repeated) into `out`; `out` may be `in`.
// Masks a payload, and unmasks a masked one.
void apply_mask(unsigned char* out, const unsigned char* in, std::size_t n, const MaskKey& key) noexcept;

// Unpredictable masking keys, one per frame: drawn from the system's random
// source in blocks, so a key costs a copy, not a system call.
class MaskKeys {
 public:
  MaskKey next();

 private:
  void refill();
  std::array<unsigned char, 4096> pool_{};
  std::size_t at_ = pool_.size();
};

}  // namespace reda_vovu_zira::ws::client::framing
