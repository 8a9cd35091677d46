/*
 * Takes an exclusive flock on a lock file without blocking and retries until a deadline. LockFile
 * owns the descriptor, and closing it releases the lock. TakeResult carries either the held
 * LockFile or a TakeError.
 */
#include "journal_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace reda_vovu_zira::journal_lock {

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing our own descriptor first releases any lock it held; overwriting it would leak both
    // the descriptor and the lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

TakeResult take(const std::filesystem::path& path) { return take(path, Limits{}); }

TakeResult take(const std::filesystem::path& path, const Limits& limits) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TakeError{TakeError::Kind::Open, std::error_code(errno, std::system_category())};
  // Wrapping the descriptor at once means every error return below closes it through the
  // destructor.
  LockFile file(fd);
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    int err = errno;
    // Only EWOULDBLOCK means another holder has the lock; any other failure is returned at once
    // with its code.
    if (err != EWOULDBLOCK) return TakeError{TakeError::Kind::Busy, std::error_code(err, std::system_category())};
    // The deadline is checked after a failed attempt, so a zero deadline still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return TakeError{TakeError::Kind::Busy, std::nullopt};
    std::this_thread::sleep_for(limits.step);
  }
}

}  // namespace reda_vovu_zira::journal_lock
