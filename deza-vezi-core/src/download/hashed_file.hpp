// A body written out to a file as it arrives while its SHA-256 is computed:
// the bytes pass through one buffer of a fixed size, so a download holds no
// more of its body in memory than that buffer, however large the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::download {

class HashedFile {
 public:
  // Writes to `fd` (not owned); `name` names the file in error texts.
  HashedFile(int fd, std::string name, std::size_t buffer);
  ~HashedFile();
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // False when no SHA-256 digest is available; nothing can be written then.
  bool ready() const { return digest_ != nullptr; }
  // Takes `bytes`; each time the buffer fills it is written and hashed.
  Status write(std::string_view bytes);
  // Writes and hashes what the buffer holds.
  Status flush();
  // Bytes written to the file (and hashed) so far.
  std::uint64_t written() const { return written_; }
  // The digest of everything written, as 64 lower-case hexadecimal digits;
  // call once, after flush.
  std::string hex();

 private:
  struct Digest;
  int fd_;
  std::string name_;
  std::unique_ptr<Digest> digest_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace reda_vovu_zira::download
