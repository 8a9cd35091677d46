/*
 * Reads a settings file whole into memory, accepting only a regular file within a byte bound whose
 * text is valid UTF-8. A missing file yields an empty optional rather than an error, so callers
 * can treat it as the all-defaults case. Every other failure becomes a "read {path}: ..." error.
 */
#include "config/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "host/fs.hpp"
#include "host/text.hpp"

namespace deza_vezi::config {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::host::error_text;

Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file, std::size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  reda_vovu_zira::host::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Only ENOENT means absent; any other open failure, permission denied included, is an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("read {}: {}", file.string(), error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read {}: {}", file.string(), error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("read {}: {}", file.string(), error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", file.string());
  constexpr std::size_t kMiB = 1024 * 1024;
  // The limit is given in MiB when it divides evenly: the default 4194304 gives "larger than 4
  // MiB", while 1000 would give "larger than 1000 bytes".
  const std::string too_large =
      max_bytes % kMiB == 0 ? fmt::format("read {}: larger than {} MiB", file.string(), max_bytes / kMiB)
                            : fmt::format("read {}: larger than {} bytes", file.string(), max_bytes);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large);

  // The file may grow while it is read: never more than the bound plus one byte.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  // The buffer starts one byte past the reported size so that growth can be seen. For a 100-byte
  // file it holds 101 bytes; filling all 101 forces a resize, capped at max_bytes + 1, so have can
  // pass the bound by one byte at most.
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (have > max_bytes) return fail(too_large);
      text.resize(std::min(text.size() * 2 + 4096, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read {}: {}", file.string(), error_text(errno));
    }
    // A zero-byte read is end of file; EINTR above retries without losing bytes already gathered.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return fail(too_large);
  text.resize(have);
  // The UTF-8 check covers the whole text only after the size checks have passed.
  if (!reda_vovu_zira::host::valid_utf8(text)) return fail("read {}: stream did not contain valid UTF-8", file.string());
  return std::optional<std::string>(std::move(text));
}

}  // namespace deza_vezi::config
