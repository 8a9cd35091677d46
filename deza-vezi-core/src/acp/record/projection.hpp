// The status snapshot of a retained turn and the transitions that end and
// release it (`Entry::snapshot`, `Entry::finish`, `Entry::release`, declared
// on Entry in state.hpp and defined in projection.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "acp/record/state.hpp"

namespace reda_vovu_zira::acp::record::projection {

inline constexpr std::uint64_t kRetentionSecs = 86400;
// "[…]": the marker in front of a reply text that lost its beginning.
inline constexpr std::string_view kCutMarker = "[\xE2\x80\xA6]";
inline constexpr std::string_view kTooLarge = "acp_result_too_large: terminal metadata exceeded 128 KiB";
inline constexpr std::string_view kExpired = "acp_result_expired: retained result expired";

}  // namespace reda_vovu_zira::acp::record::projection
