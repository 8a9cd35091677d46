// Owned file descriptors and close-on-exec pipes for the child-process layer.
#pragma once

#include <utility>

#include "result.hpp"

namespace reda_vovu_zira::proc {

// A file descriptor that is closed when the owner goes away. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

// A pipe whose two ends are close-on-exec. Error: the system error text.
Result<PipeEnds> make_pipe();

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace reda_vovu_zira::proc
