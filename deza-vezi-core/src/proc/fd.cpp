/*
 * Implements Fd's close-on-replace, close-on-exec pipe creation and thread-safe errno text.
 */
#include "proc/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reda_vovu_zira::proc {

void Fd::reset(int fd) noexcept {
  // Resetting to the held descriptor keeps it open instead of closing it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<PipeEnds> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return PipeEnds{Fd(p[0]), Fd(p[1])};
}

std::string errno_text(int err) {
  // strerror_r (GNU form) is thread-safe; strerror is not.
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

}  // namespace reda_vovu_zira::proc
