// How secret values enter the program: `secrets store` reads them from the
// terminal with masked echo, from one piped value or from a piped JSON
// object, and hands them straight to the native vault; `secrets recover`
// finishes an interrupted change. Both print the vault's outcome as one line
// of JSON. No value ever reaches an argument, an output line or an error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/secrets.hpp"
#include "edit/native_secrets.hpp"
#include "result.hpp"
#include "secrets/native.hpp"

namespace deza_vezi::secrets::native {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using Values = reda_vovu_zira::secrets::native::Values;

inline constexpr std::size_t kStdinValueLimit = 65538;
inline constexpr std::size_t kStdinJsonLimit = 524288;

// At most `limit` bytes of UTF-8 text from descriptor `fd`, read to its end;
// one byte more is read to tell that the input is longer.
Result<std::string> read_bounded(int fd, std::size_t limit);

// One JSON object of string values, keys distinct: field -> value.
Result<Values> parse_json(std::string_view text);

// The value of `--stdin`: one final line ending ("\n" or "\r\n") removed.
std::string strip_line_ending(std::string text);

// Prints {"aliases":[…],"cleanup_pending":…} on one line; a pending clean-up
// is then the command's failure.
Status report(const edit::native_secrets::NativeOutcome& outcome);

using StoreInput = commands::SecretsCmd::Store;

// The values from the chosen input (standard input is descriptor 0).
Result<Values> read_values(const StoreInput& input);

Status store(const StoreInput& input);
Status recover();

}  // namespace deza_vezi::secrets::native
