/*
 * Buffers body bytes in a fixed vector and, each time it fills or flush is called, writes the
 * whole buffer to the descriptor and only then feeds the same bytes to an OpenSSL SHA-256 context,
 * so the digest covers exactly what reached the file. A failed digest setup leaves digest_ null,
 * which every method checks first.
 */
#include "download/hashed_file.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "download/verify.hpp"
#include "proc/fd.hpp"

namespace reda_vovu_zira::download {

struct HashedFile::Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

HashedFile::HashedFile(int fd, std::string name, std::size_t buffer)
    : fd_(fd), name_(std::move(name)), digest_(std::make_unique<Digest>()) {
  // When the context cannot be made or initialised, digest_ is dropped and the buffer is left
  // unsized; ready() then reports false.
  if (!digest_->ctx || EVP_DigestInit_ex(digest_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    digest_.reset();
    return;
  }
  // A requested size of 0 becomes 1 byte, so the fill loop in write always makes progress.
  buffer_.resize(buffer == 0 ? 1 : buffer);
}

HashedFile::~HashedFile() = default;

Status HashedFile::flush() {
  if (!digest_) return fail("write {}: no SHA-256 digest available", name_);
  const char* data = buffer_.data();
  std::size_t n = filled_;
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write {}: {}", name_, proc::errno_text(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  // Hashing follows the complete write: a write error returns before the digest, written_ or
  // filled_ change.
  EVP_DigestUpdate(digest_->ctx.get(), buffer_.data(), filled_);
  written_ += filled_;
  filled_ = 0;
  return {};
}

Status HashedFile::write(std::string_view bytes) {
  if (!digest_) return fail("write {}: no SHA-256 digest available", name_);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), buffer_.size() - filled_);
    std::memcpy(buffer_.data() + filled_, bytes.data(), n);
    filled_ += n;
    bytes.remove_prefix(n);
    if (filled_ == buffer_.size()) DV_TRY(flush());
  }
  return {};
}

std::string HashedFile::hex() {
  if (!digest_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest_->ctx.get(), md, &len) != 1) return {};
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace reda_vovu_zira::download
