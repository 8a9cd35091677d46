// Dates and times written as RFC 3339 ("2026-01-02T03:04:05.678+01:00"),
// read into milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace reda_vovu_zira::host::rfc3339 {

// The instant in milliseconds since the Unix epoch (negative before it), or
// none when the text is not a full date and time with an offset ("Z", "z" or
// "+hh:mm"/"-hh:mm"). "T" may be "t" or a blank; fractions of any length are
// cut to milliseconds; a leap second (":60") counts as the next second.
std::optional<std::int64_t> parse_ms(std::string_view text);

}  // namespace reda_vovu_zira::host::rfc3339
