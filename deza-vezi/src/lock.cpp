/*
 * Takes exclusive flock locks on lock files. acquire tries once and refuses a busy lock with the
 * "already serving" text; wait retries every Limits::step until a deadline. Both first open the
 * file through open_lock_file and return a Held that owns the descriptor; closing it, in the
 * destructor or on move-assignment, releases the lock.
 */
#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/fs.hpp"

namespace deza_vezi::lock {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;

// Busy means another holder; failed is any other flock error, reported with its errno text.
enum class Attempt { taken, busy, failed };

// Created when missing and truncated; 0600 so that no other user can take
// the lock and hold the node off. A symbolic link in its place is refused.
Result<Held> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open {}: {}", path.string(), error_text(errno));
  return Held(fd);
}

Attempt try_flock(const Held& file, int& err) {
  // LOCK_NB makes each attempt return at once instead of blocking.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return Attempt::taken;
  err = errno;
  return err == EWOULDBLOCK ? Attempt::busy : Attempt::failed;
}

std::string seconds_text(std::chrono::milliseconds d) {
  // Whole seconds print without a fraction: 10000 ms gives "10", 1500 ms gives "1.5".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

Held& Held::operator=(Held&& other) noexcept {
  // Self-move is skipped, so the descriptor is not closed while still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Held::~Held() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Held> acquire(const std::filesystem::path& path) {
  DV_TRY_ASSIGN(Held file, open_lock_file(path));
  int err = 0;
  switch (try_flock(file, err)) {
    case Attempt::taken: return file;
    case Attempt::failed: return fail("lock {}: {}", path.string(), error_text(err));
    case Attempt::busy: break;
  }
  return fail(
      "another `deza-vezi run` is already serving this node — `deza-vezi stop` ends it, or `deza-vezi service "
      "restart` applies a new config/token to a service");
}

Result<Held> wait(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  DV_TRY_ASSIGN(Held file, open_lock_file(path));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pause is always the default Limits step of 20 ms; only the limit is a parameter.
  const auto step = Limits{}.step;
  for (;;) {
    int err = 0;
    switch (try_flock(file, err)) {
      case Attempt::taken: return file;
      case Attempt::failed: return fail("lock {}: {}", path.string(), error_text(err));
      case Attempt::busy: break;
    }
    // The deadline is checked after each attempt, so even a zero limit tries once.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("waited {}s for the lock on {} and another writer still holds it", seconds_text(limit),
                  path.string());
    std::this_thread::sleep_for(step);
  }
}

}  // namespace deza_vezi::lock
