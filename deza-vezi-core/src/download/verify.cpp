/*
 * Decides whether a file on disk is the expected download: the size from stat comes first, then a
 * ".verified" marker beside the file is read and compared with the expected digest, and only when
 * that fails is the whole file hashed in 1 MiB reads. A hash match rewrites the marker, so the
 * next check of an unchanged file costs a stat and a small read. Marker trouble is never an error:
 * a marker that cannot be read or written only means hashing again later.
 */
#include "download/verify.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "host/text.hpp"
#include "proc/fd.hpp"

namespace reda_vovu_zira::download {

namespace fs = std::filesystem;

namespace {

// ASCII letters compare without case, so "AB" equals "ab"; strings of different lengths, such as
// "ab" and "ab0", never match.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The marker's text when it is a small regular file.
std::optional<std::string> read_marker(const fs::path& marker) {
  // O_NONBLOCK keeps open from waiting when the marker is a FIFO; the regular-file check below
  // then refuses it, as it refuses anything over 4096 bytes.
  proc::Fd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the read with what was got so far; the resize keeps just those
    // bytes.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::optional<std::string> hash_file(const fs::path& path) {
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

void write_marker(const fs::path& marker, std::string_view digest) {
  // O_NOFOLLOW makes the open fail when the marker path is a symbolic link, so nothing is written
  // through one.
  proc::Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return;
  std::size_t done = 0;
  while (done < digest.size()) {
    const ssize_t n = ::write(fd.get(), digest.data() + done, digest.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // High nibble first: byte 0x3c gives "3c".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

void write_verified_marker(const fs::path& path, std::string_view sha256) { write_marker(verified_marker(path), sha256); }

fs::path verified_marker(const fs::path& path) {
  fs::path out = path;
  out += ".verified";
  return out;
}

bool verify_present(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  // Without an expected digest nothing is hashed or trusted.
  if (sha256.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  const fs::path marker = verified_marker(path);
  // The marker text is trimmed of surrounding whitespace before comparing, so a trailing newline
  // still matches.
  if (auto text = read_marker(marker); text && same_digest(host::trim_space(*text), sha256)) return true;
  auto digest = hash_file(path);
  if (!digest || !same_digest(*digest, sha256)) return false;
  write_marker(marker, sha256);
  return true;
}

}  // namespace reda_vovu_zira::download
