/*
 * Implements the owned descriptor and whole-transfer helpers on raw POSIX calls: each loop retries
 * EINTR and short transfers and returns an errno value rather than throwing. read_all checks a
 * regular file's remaining size against the caller's limit and the machine's memory plus swap
 * before reading anything. make_dirs climbs toward the root only when mkdir reports a missing
 * parent.
 */
#include "host/fs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace reda_vovu_zira::host {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string error_text(int err) { return std::system_category().message(err); }

namespace {

// The most memory this machine could ever lend: its memory and swap together.
// One buffer larger than that cannot be held, whatever the allocator answers
// first (where the kernel promises memory freely, it would be filled until
// the process is killed).
std::uint64_t machine_memory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return UINT64_MAX;
  // mem_unit scales both counts to bytes, with a reported unit of 0 taken as 1; when sysinfo fails
  // the ceiling is UINT64_MAX, so only the caller's limit applies.
  return (std::uint64_t{si.totalram} + si.totalswap) * std::max<std::uint64_t>(si.mem_unit, 1);
}

}  // namespace

int read_all(int fd, std::string& out, std::size_t limit) {
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      // Bytes past the current offset: a 100-byte file read from offset 30 leaves 70; an offset at
      // or past the end, or a failed lseek, gives 0.
      const auto left = static_cast<std::uint64_t>(at >= 0 && at < st.st_size ? st.st_size - at : 0);
      if (left > limit) return EFBIG;
      if (out.size() + left > machine_memory()) return ENOMEM;
      out.reserve(out.size() + static_cast<std::size_t>(left));
    }
    std::size_t got = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const auto piece = static_cast<std::size_t>(n);
        // Written as limit - got, which cannot wrap because got never exceeds limit, unlike got +
        // piece with kNoReadLimit.
        if (piece > limit - got) return EFBIG;
        got += piece;
        out.append(buf, piece);
      } else if (n == 0) {
        return 0;
      } else if (errno != EINTR) {
        return errno;
      }
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return errno;
    } else if (n == 0) {
      return EIO;
    }
  }
  return 0;
}

int write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (auto p : pieces)
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  std::size_t at = 0;
  while (at < iov.size()) {
    // At most IOV_MAX vectors go to one writev call; a longer list is sent over several calls.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    // Skips the pieces the write finished: with pieces of 4 and 6 bytes and 7 written, the first
    // is passed and 3 bytes are trimmed from the front of the second.
    while (at < iov.size() && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      ++at;
    }
    if (left > 0) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return 0;
}

static bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_dir(dir)) return {};
    return std::error_code(EEXIST, std::system_category());
  }
  if (err != ENOENT) return std::error_code(err, std::system_category());
  // A parent is missing: make it, then try again.
  std::filesystem::path parent = dir.parent_path();
  // A path with no parent left, such as a single relative name or the root, keeps the original
  // error.
  if (parent.empty() || parent == dir) return std::error_code(err, std::system_category());
  if (auto ec = make_dirs(parent)) return ec;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  // The directory may have appeared between the two mkdir calls; that still counts as success.
  if (err == EEXIST && is_dir(dir)) return {};
  return std::error_code(err, std::system_category());
}

}  // namespace reda_vovu_zira::host
