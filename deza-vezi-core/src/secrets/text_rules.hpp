// Small byte-level rules on UTF-8 texts that several secret checks share:
// control characters (C0, DEL and C1) and Unicode white space at the ends.
#pragma once

#include <string>
#include <string_view>

namespace reda_vovu_zira::secrets::text {

// True when the text holds a code point in U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view s);

// The text without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);

// The field-name rule: 1 to 256 bytes, no control character, "#" or "?",
// and no empty, "." or ".." piece between "/" separators.
bool valid_field(std::string_view field);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// A valid HTTP field value: every byte a tab, or 0x20 and above but not 0x7F.
bool header_value(std::string_view s);

}  // namespace reda_vovu_zira::secrets::text
