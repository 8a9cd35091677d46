/*
 * Downloads one file into place with a SHA-256 check. A file that verify_present already confirms
 * is kept. Otherwise the body streams into a locked ".part" file through Receiver and HashedFile,
 * which cap the length, buffer, hash and report progress. The digest is compared, and the file is
 * renamed over the destination before the verified marker is written. Every failure before the
 * rename removes the partial file through drop_partial. The print helpers draw a carriage-return
 * progress line on stderr.
 */
#include "download/fetch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "download/hashed_file.hpp"
#include "download/verify.hpp"
#include "http/request.hpp"
#include "proc/fd.hpp"

namespace reda_vovu_zira::download {

namespace fs = std::filesystem;

namespace {

// The partial file, created (0666 before the umask) and locked exclusively
// for this download, then emptied. A partial file another download holds is
// refused; the lock is taken on the file the name still names, so a partial
// file renamed into place meanwhile is never truncated.
Result<proc::Fd> open_partial(const fs::path& part, const fs::path& destination) {
  // Eight attempts bound the loop when the name keeps being replaced under us.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_NOFOLLOW refuses a symlink at the partial name, and there is no O_TRUNC, so nothing is cut
    // before the lock is held.
    proc::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    // LOCK_NB fails at once instead of waiting on a download that holds the file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail("download of {} already in progress", destination.string());
      return fail("create {}: {}", part.string(), proc::errno_text(errno));
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    // The device and inode of the locked descriptor must match the name's, or the lock is on a
    // file no longer reachable by that name.
    if (::lstat(part.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      continue;  // published or removed by the download that held it: open the name again
    if (::ftruncate(fd.get(), 0) != 0) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    return fd;
  }
  return fail("download of {} already in progress", destination.string());
}

// Receives the body: at most `size` bytes, through the 1 MiB buffer of
// `file`, with progress reported each time a full buffer is written.
struct Receiver {
  HashedFile* file = nullptr;
  std::uint64_t size = 0;
  const FileProgress* progress = nullptr;
  // This includes bytes still waiting in the buffer, unlike file->written().
  std::uint64_t received = 0;  // bytes handed over by the client
  std::optional<std::string> failure;  // a write failure or an over-long body

  bool report(Status written, std::uint64_t before) {
    if (!written.ok()) {
      failure = written.error();
      return false;
    }
    // Progress is reported only when the written count moved during the call, and only if a
    // callback is set.
    if (file->written() != before && *progress) (*progress)(file->written());
    return true;
  }

  bool flush() {
    const std::uint64_t before = file->written();
    return report(file->flush(), before);
  }

  bool take(std::string_view piece) {
    // received never exceeds size, so the subtraction cannot wrap: size 100, received 90 and a
    // 20-byte piece fail, since 20 > 10.
    if (piece.size() > size - received) {
      failure = fmt::format("read body: the server sent more than the expected {} bytes", size);
      return false;
    }
    received += piece.size();
    const std::uint64_t before = file->written();
    return report(file->write(piece), before);
  }
};

}  // namespace

Status fetch_verified(const std::string& url, std::string_view sha256, std::uint64_t size,
                      const fs::path& destination, const FileProgress& progress, const Limits& limits) {
  // A verified file costs no request; progress still reports the full size once.
  if (verify_present(destination, size, sha256)) {
    if (progress) progress(size);
    return {};
  }
  fs::path part = destination;
  part += ".part";
  DV_TRY_ASSIGN(proc::Fd fd, open_partial(part, destination));
  // Unlinking by name and then closing releases the lock only after the name is gone.
  auto drop_partial = [&] {
    ::unlink(part.c_str());
    fd.reset();
  };

  HashedFile file(fd.get(), part.string(), kChunk);
  if (!file.ready()) {
    drop_partial();
    return fail("download transport: no SHA-256 digest available");
  }
  Receiver rx;
  rx.file = &file;
  rx.size = size;
  rx.progress = &progress;

  http::Request request;
  request.url = url;
  http::Limits hl;
  hl.connect = limits.connect;
  hl.read = limits.read;
  hl.follow_redirects = true;
  hl.max_redirects = limits.max_redirects;
  hl.extra_ca_file = limits.extra_ca_file;
  hl.receive_buffer = 512L * 1024;
  bool body_started = false;
  const auto answer = http::stream(request, hl, [&](long status, std::string_view piece) {
    // A non-2xx answer stops the stream before any byte reaches the file.
    if (status < 200 || status > 299) return false;
    body_started = true;
    return rx.take(piece);
  });

  if (rx.failure) {
    drop_partial();
    return fail("{}", *rx.failure);
  }
  // Status 0 means no answer arrived; a non-2xx status before any body byte is the server's
  // refusal.
  if (answer.status != 0 && (answer.status < 200 || answer.status > 299) && !body_started) {
    drop_partial();
    if (answer.error && answer.status >= 300 && answer.status <= 399)
      return fail("download transport: {}", *answer.error);  // too many redirects
    return fail("download HTTP {}", answer.status);
  }
  // An error after a 2xx body began is a broken read; with status 0 the connection itself failed.
  if (answer.error) {
    drop_partial();
    if (answer.status == 0) return fail("download transport: {}", *answer.error);
    return fail("read body: {}", *answer.error);
  }
  // The final flush writes the buffered tail that take never wrote out.
  if (!rx.flush()) {
    drop_partial();
    return fail("{}", *rx.failure);
  }
  // EINVAL is ignored because POSIX lets fsync fail that way on files that cannot be synced.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    const int err = errno;
    drop_partial();
    return fail("write {}: {}", part.string(), proc::errno_text(err));
  }
  const std::string got = file.hex();
  // The comparison is exact, so the expected digest must use the same case as hex().
  if (got != sha256) {
    drop_partial();
    return fail("checksum mismatch for {}: expected {}, got {}", destination.string(), sha256, got);
  }
  // If the rename fails, the partial file is left in place.
  if (::rename(part.c_str(), destination.c_str()) != 0)
    return fail("publish {}: {}", destination.string(), proc::errno_text(errno));
  // The marker is written only after the file has its final name.
  write_verified_marker(destination, sha256);
  return {};
}

std::string progress_line(std::uint64_t done, std::uint64_t total) {
  // A total of 0 gives no line, which avoids dividing by zero.
  if (total == 0) return {};
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  // Sizes are decimal gigabytes: done 1.5e9 of 3e9 prints "\r   50%  (1.5/3.0 GB)   ", and the
  // trailing spaces cover longer earlier lines.
  return fmt::format("\r  {:>3.0f}%  ({:.1f}/{:.1f} GB)   ", percent,
                     static_cast<double>(done) / 1e9, static_cast<double>(total) / 1e9);
}

void print_progress(std::uint64_t done, std::uint64_t total) {
  const std::string line = progress_line(done, total);
  if (line.empty()) return;
  // fwrite sends the line unformatted, and fflush shows it at once even though it ends without a
  // newline.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_done() {
  std::fwrite(kDoneLine.data(), 1, kDoneLine.size(), stderr);
  std::fflush(stderr);
}

}  // namespace reda_vovu_zira::download
