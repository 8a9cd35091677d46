// Recognising a downloaded file: its size, then its verification marker (the
// file's name with ".verified" appended, holding the expected digest), and
// only when the marker does not match, a SHA-256 of the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace reda_vovu_zira::download {

// True when the file at `path` is the expected one. Never fails; may hash the
// whole file (then writes the marker on a match). An empty expected digest
// never matches: a row without a digest in this build is never installed.
bool verify_present(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// `path` with ".verified" appended.
std::filesystem::path verified_marker(const std::filesystem::path& path);

// Writes the verification marker of `path` holding `sha256`; failures are ignored.
void write_verified_marker(const std::filesystem::path& path, std::string_view sha256);

// Two lower-case hex digits per byte, in order.
std::string to_hex(std::string_view bytes);

}  // namespace reda_vovu_zira::download
