// The one masked reader of secrets typed or pasted at the terminal (the API
// key of `pair --token`, the values of the `secrets` commands): raw mode and
// bracketed paste on only for the read, one "*" per character on standard
// error, and the terminal put back as it was on every ending, also when
// SIGTERM, SIGHUP or SIGQUIT arrive during the read.
#pragma once

#include <cstddef>
#include <string>

#include "result.hpp"

namespace deza_vezi::secret_input {

inline constexpr std::size_t MAX_SECRET_BYTES = 65536;

// Reads one secret from the standard input's terminal, echoing on standard
// error. Prints no prompt. Errors: "enable raw mode: {}", "read secret
// input: {}", "secret input cancelled", "secret input exceeds 65536 bytes".
reda_vovu_zira::Result<std::string> read_masked();

// The same on a given terminal descriptor, echoing to `echo_fd`.
reda_vovu_zira::Result<std::string> read_masked_on(int tty_fd, int echo_fd);

// Switches raw mode off again when left early; the reader's own scope guard.
class RawGuard {
 public:
  explicit RawGuard(int fd);
  ~RawGuard();
  RawGuard(const RawGuard&) = delete;
  RawGuard& operator=(const RawGuard&) = delete;
  // The text of a failure to switch raw mode on; empty when it is on.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  bool on_ = false;
  std::string error_;
};

}  // namespace deza_vezi::secret_input
