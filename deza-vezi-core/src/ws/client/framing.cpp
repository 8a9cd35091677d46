/*
 * Builds masked client frames in place and supplies their keys. header_bytes sizes the header, and
 * append_frame grows the buffer once, then writes header, key and masked payload into it. MaskKeys
 * hands out four-byte keys from a pool of random bytes and refills it only when it is drained.
 */
#include "ws/client/framing.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace reda_vovu_zira::ws::client::framing {

std::size_t header_bytes(std::size_t payload_bytes) noexcept {
  // For example, 125 bytes give 6 header bytes, 126 give 8, and 65536 give 14.
  const std::size_t length = payload_bytes < 126 ? 0 : payload_bytes <= 0xFFFF ? 2 : 8;
  return 2 + length + 4;
}

void append_frame(std::string& out, std::string_view payload, bool binary, const MaskKey& key) {
  const std::size_t n = payload.size();
  const std::size_t head = header_bytes(n);
  const std::size_t at = out.size();
  // The buffer grows once, and the frame is written straight into the new space.
  out.resize(at + head + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  *p++ = binary ? 0x82 : 0x81;  // final frame, text or binary
  if (n < 126) {
    *p++ = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<unsigned char>(n >> 8);
    *p++ = static_cast<unsigned char>(n);
  } else {
    *p++ = 0x80 | 127;
    // The 64-bit length goes out most significant byte first, as the protocol's network order
    // requires.
    const auto wide = static_cast<std::uint64_t>(n);
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(wide >> shift);
  }
  std::memcpy(p, key.data(), 4);
  p += 4;

  apply_mask(p, reinterpret_cast<const unsigned char*>(payload.data()), n, key);
}

void apply_mask(unsigned char* out, const unsigned char* in, std::size_t n, const MaskKey& key) noexcept {
  // Eight bytes at a time: the key repeats every four, so a word holds it twice.
  unsigned char twice[8];
  std::memcpy(twice, key.data(), 4);
  std::memcpy(twice + 4, key.data(), 4);
  std::uint64_t word_key;
  std::memcpy(&word_key, twice, 8);
  std::size_t i = 0;
  // Each step covers eight bytes, so every word starts at a multiple of four and lines up with the
  // key's phase. memcpy avoids unaligned access.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= word_key;
    std::memcpy(out + i, &w, 8);
  }
  // The tail takes the key byte at index i mod 4, keeping the same phase as the word loop.
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

MaskKey MaskKeys::next() {
  // `at_` starts at the pool size, so the first call refills. A refill gives 1024 keys.
  if (at_ + 4 > pool_.size()) refill();
  MaskKey k;
  std::memcpy(k.data(), pool_.data() + at_, 4);
  at_ += 4;
  return k;
}

void MaskKeys::refill() {
  std::size_t got = 0;
  while (got < pool_.size()) {
    // Short reads and EINTR keep the loop going; any other error stops it, and the remaining bytes
    // come from the fallback below.
    const ssize_t n = ::getrandom(pool_.data() + got, pool_.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < pool_.size()) {  // no getrandom (an old kernel or a sandbox): the library's source
    std::random_device rd;
    for (std::size_t i = got; i < pool_.size(); i += 4) {
      const auto r = rd();
      std::memcpy(pool_.data() + i, &r, std::min<std::size_t>(4, pool_.size() - i));
    }
  }
  at_ = 0;
}

}  // namespace reda_vovu_zira::ws::client::framing
