#include "download/fetch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "download/verify.hpp"
#include "http/request.hpp"
#include "proc/fd.hpp"

namespace reda_vovu_zira::download {

namespace fs = std::filesystem;

namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Status write_part(int fd, const char* data, std::size_t n, const fs::path& part) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write {}: {}", part.string(), proc::errno_text(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The partial file, created (0666 before the umask) and locked exclusively
// for this download, then emptied. A partial file another download holds is
// refused; the lock is taken on the file the name still names, so a partial
// file renamed into place meanwhile is never truncated.
Result<proc::Fd> open_partial(const fs::path& part, const fs::path& destination) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    proc::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail("download of {} already in progress", destination.string());
      return fail("create {}: {}", part.string(), proc::errno_text(errno));
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    if (::lstat(part.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      continue;  // published or removed by the download that held it: open the name again
    if (::ftruncate(fd.get(), 0) != 0) return fail("create {}: {}", part.string(), proc::errno_text(errno));
    return fd;
  }
  return fail("download of {} already in progress", destination.string());
}

// Receives the body: fills the 1 MiB buffer, and for each full buffer writes
// it, hashes it and reports progress.
struct Receiver {
  int fd = -1;
  const fs::path* part = nullptr;
  std::uint64_t size = 0;
  const FileProgress* progress = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::vector<char> buffer;
  std::size_t filled = 0;
  std::uint64_t received = 0;  // bytes handed over by the client
  std::uint64_t written = 0;
  std::optional<std::string> failure;  // a write failure or an over-long body

  bool flush() {
    if (filled == 0) return true;
    if (auto w = write_part(fd, buffer.data(), filled, *part); !w.ok()) {
      failure = w.error();
      return false;
    }
    EVP_DigestUpdate(digest, buffer.data(), filled);
    written += filled;
    filled = 0;
    if (*progress) (*progress)(written);
    return true;
  }

  bool take(std::string_view piece) {
    if (piece.size() > size - received) {
      failure = fmt::format("read body: the server sent more than the expected {} bytes", size);
      return false;
    }
    received += piece.size();
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, piece.data(), n);
      filled += n;
      piece.remove_prefix(n);
      if (filled == buffer.size() && !flush()) return false;
    }
    return true;
  }
};

std::string hex_of(EVP_MD_CTX* digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest, md, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

Status fetch_verified(const std::string& url, std::string_view sha256, std::uint64_t size,
                      const fs::path& destination, const FileProgress& progress, const Limits& limits) {
  if (verify_present(destination, size, sha256)) {
    if (progress) progress(size);
    return {};
  }
  fs::path part = destination;
  part += ".part";
  DV_TRY_ASSIGN(proc::Fd fd, open_partial(part, destination));
  auto drop_partial = [&] {
    ::unlink(part.c_str());
    fd.reset();
  };

  Digest digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    drop_partial();
    return fail("download transport: no SHA-256 digest available");
  }
  Receiver rx;
  rx.fd = fd.get();
  rx.part = &part;
  rx.size = size;
  rx.progress = &progress;
  rx.digest = digest.get();
  rx.buffer.resize(kChunk);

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
    if (status < 200 || status > 299) return false;
    body_started = true;
    return rx.take(piece);
  });

  if (rx.failure) {
    drop_partial();
    return fail("{}", *rx.failure);
  }
  if (answer.status != 0 && (answer.status < 200 || answer.status > 299) && !body_started) {
    drop_partial();
    if (answer.error && answer.status >= 300 && answer.status <= 399)
      return fail("download transport: {}", *answer.error);  // too many redirects
    return fail("download HTTP {}", answer.status);
  }
  if (answer.error) {
    drop_partial();
    if (answer.status == 0) return fail("download transport: {}", *answer.error);
    return fail("read body: {}", *answer.error);
  }
  if (!rx.flush()) {
    drop_partial();
    return fail("{}", *rx.failure);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    const int err = errno;
    drop_partial();
    return fail("write {}: {}", part.string(), proc::errno_text(err));
  }
  const std::string got = hex_of(digest.get());
  if (got != sha256) {
    drop_partial();
    return fail("checksum mismatch for {}: expected {}, got {}", destination.string(), sha256, got);
  }
  if (::rename(part.c_str(), destination.c_str()) != 0)
    return fail("publish {}: {}", destination.string(), proc::errno_text(errno));
  write_verified_marker(destination, sha256);
  return {};
}

std::string progress_line(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return {};
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return fmt::format("\r  {:>3.0f}%  ({:.1f}/{:.1f} GB)   ", percent,
                     static_cast<double>(done) / 1e9, static_cast<double>(total) / 1e9);
}

void print_progress(std::uint64_t done, std::uint64_t total) {
  const std::string line = progress_line(done, total);
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_done() {
  std::fwrite(kDoneLine.data(), 1, kDoneLine.size(), stderr);
  std::fflush(stderr);
}

}  // namespace reda_vovu_zira::download
