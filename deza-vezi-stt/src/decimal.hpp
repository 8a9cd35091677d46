// An unsigned decimal number as tools and file headers write it: digits only,
// a leading "+" allowed, nothing around them, no overflow of 64 bits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace deza_vezi_stt {

inline std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace deza_vezi_stt
