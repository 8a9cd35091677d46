/*
 * Supplies the record's own time and random identifiers. `now_ms` returns the pinned value held in
 * one process-wide atomic, or else the system clock converted by `to_record_ms`. `new_id` draws 16
 * bytes through `fill_random`, which uses getrandom(2) and falls back to /dev/urandom, and
 * hex-encodes them. `is_hex` checks identifiers of a given length.
 */
#include "acp/record/clock.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace reda_vovu_zira::acp::record {
namespace {

// Fills `buf` from getrandom(2), or from /dev/urandom where the call is missing.
Status fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    // getrandom may return fewer bytes than asked, so the loop carries on from `got`. EINTR
    // retries, and ENOSYS leaves the loop for the file fallback.
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    // A return of 0 sets no errno, so it is reported as EIO.
    int e = n < 0 ? errno : EIO;
    return fail("ACP result identity: {}", std::error_code(e, std::generic_category()).message());
  }
  // Past this point getrandom is missing, and the fallback reads only the bytes it did not supply.
  if (got == len) return {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("ACP result identity: {}", std::error_code(errno, std::generic_category()).message());
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file (n == 0) before `len` bytes is a failure reported as EIO.
    int e = n < 0 ? errno : EIO;
    ::close(fd);
    return fail("ACP result identity: {}", std::error_code(e, std::generic_category()).message());
  }
  ::close(fd);
  return {};
}

}  // namespace

std::uint64_t to_record_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Times before the epoch give 0, not a wrapped unsigned value.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder below one second is truncated to whole milliseconds, for example 5.0079 s gives
  // 5 * 1000 + 7 = 5007.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000U + static_cast<std::uint64_t>(millis.count());
}

namespace {
// UINT64_MAX: the system clock.
std::atomic<std::uint64_t> g_pinned{UINT64_MAX};
}  // namespace

// An empty optional stores the UINT64_MAX sentinel, so pinning at UINT64_MAX itself also means the
// system clock.
void pin_now_ms(std::optional<std::uint64_t> at) { g_pinned.store(at.value_or(UINT64_MAX)); }

std::uint64_t now_ms() {
  std::uint64_t pinned = g_pinned.load(std::memory_order_relaxed);
  if (pinned != UINT64_MAX) return pinned;
  return to_record_ms(std::chrono::system_clock::now());
}

Result<std::string> new_id() {
  std::array<unsigned char, 16> bytes{};
  DV_TRY(fill_random(bytes.data(), bytes.size()));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0x3c becomes "3c".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    // Upper case is accepted here as well, although `new_id` writes only lower case.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace reda_vovu_zira::acp::record
