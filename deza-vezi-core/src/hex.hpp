// The value of one hexadecimal digit, for the readers of escapes and
// percent-encoding.
#pragma once

namespace reda_vovu_zira {

// 0-15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace reda_vovu_zira
