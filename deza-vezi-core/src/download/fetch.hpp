// Downloading one file into place with its SHA-256 checked: the body streams
// through one 1 MiB buffer into "<file>.part" (held under an exclusive lock)
// while it is hashed, and only a matching partial file is renamed over the
// destination and marked verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::download {

// The download client's bounds and trust (tests shorten and extend them).
struct Limits {
  std::chrono::milliseconds connect{10'000};
  // The longest wait for the next bytes of the body; the whole transfer has no bound.
  std::chrono::milliseconds read{30'000};
  long max_redirects = 5;
  // A PEM file of trust roots added to the platform's.
  std::string extra_ca_file;
};

// Bytes of the current file received so far.
using FileProgress = std::function<void(std::uint64_t done)>;
// (bytes done, total bytes) of a whole download.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The one-at-a-time chunk of reads, writes and hashing.
inline constexpr std::size_t kChunk = std::size_t{1} << 20;
// Progress of a whole download is reported at most every this many bytes.
inline constexpr std::uint64_t kProgressStep = std::uint64_t{8} << 20;

// Installs `destination` from `url`: an installed file (verify_present) is
// only reported as done; otherwise the body is fetched, must not exceed
// `size` and must hash to `sha256`. Blocks the calling thread.
Status fetch_verified(const std::string& url, std::string_view sha256, std::uint64_t size,
                      const std::filesystem::path& destination, const FileProgress& progress,
                      const Limits& limits = {});

// The model command's progress line: "\r  NN%  (d.d/t.t GB)   " (empty when
// the total is 0), and the line that ends a download.
std::string progress_line(std::uint64_t done, std::uint64_t total);
inline constexpr std::string_view kDoneLine = "\r  done                              \n";
// Writes progress_line to standard error.
void print_progress(std::uint64_t done, std::uint64_t total);
// Writes the "done" line to standard error.
void print_done();

}  // namespace reda_vovu_zira::download
