/*
 * Fills a buffer from getrandom, retrying interrupted and partial calls; only when the kernel
 * lacks the call (ENOSYS) does it carry on from /dev/urandom at the byte it reached. Any other
 * failure, or a zero-byte return, ends with the system's error text.
 */
#include "host/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "host/fs.hpp"

namespace reda_vovu_zira::host {

Status random_bytes(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    return fail(error_text(n < 0 ? errno : EIO));
  }
  if (got == len) return {};
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error_text(errno));
  while (got < len) {
    const ssize_t n = ::read(fd.get(), buf + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail("unexpected end of the random device");
    return fail(error_text(errno));
  }
  return {};
}

}  // namespace reda_vovu_zira::host
