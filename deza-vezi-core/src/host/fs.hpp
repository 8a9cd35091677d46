// Low-level file helpers of the host utilities: an owned descriptor, whole
// reads and writes that survive short transfers and EINTR, directory creation
// with parents, and the system's text for an errno value.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace reda_vovu_zira::host {

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The system's message for an errno value ("No such file or directory").
std::string error_text(int err);
inline std::string error_text(const std::error_code& ec) { return ec.message(); }

// Reads from the current offset to the end, appending to `out`, at most
// `limit` bytes: more than that is EFBIG (a regular file whose size past the
// offset already passes the limit is refused before anything is read). The
// buffer is sized from the file's size only within the limit, so a sparse
// or growing file never makes it reserve more. What cannot be held in memory
// is ENOMEM, never an exception: a regular file larger than the machine's
// memory and swap together (refused before anything is read), or a buffer
// that cannot be allocated. Returns 0 or the errno value.
int read_all(int fd, std::string& out, std::size_t limit);
// The limit of a read of a file the user named, read whole whatever its size
// as long as memory can hold it.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);
// Writes every byte. Returns 0 or the errno value.
int write_all(int fd, std::string_view bytes);
// Writes every piece in order through writev, surviving short writes and
// EINTR. Returns 0 or the errno value.
int write_pieces(int fd, std::span<const std::string_view> pieces);

// Creates `dir` and its missing parents with 0777 before the umask; an
// existing directory (or a link to one) is fine. Empty path: nothing to do.
std::error_code make_dirs(const std::filesystem::path& dir);

}  // namespace reda_vovu_zira::host
