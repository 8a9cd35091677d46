// Fetching the update manifest and its detached minisign signature, and
// verifying it against the build's public key before anything reads it.
#pragma once

#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::update {

// The manifest's size cap, and its signature's.
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = std::size_t{64} << 10;

// Fetches the manifest and its ".minisig", verifies the bytes as received
// against the build's key (pre-hashed signatures only) and parses them.
reda_vovu_zira::Result<reda_vovu_zira::json::Json> fetch_manifest();

// Verifies `manifest` against the signature file text `signature` with the
// key text `public_key` (empty: no trusted key). Errors: "bad update
// signature: {}" when the signature does not decode, and "update signature
// matches no trusted key — refusing to install" for every failed check.
reda_vovu_zira::Status verify_manifest(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key);

// A text member of a JSON object; none when absent or not a string.
std::optional<std::string> text_member(const reda_vovu_zira::json::Json& object, std::string_view key);

}  // namespace deza_vezi::update
