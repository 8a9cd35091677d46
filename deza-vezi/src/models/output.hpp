// Output of the model commands: each text is written whole at once, so a
// piped reader sees it as soon as it is printed, straight to the descriptor
// (whatever stdio still holds goes first). Write errors are ignored (a
// closed pipe must not fail a download or a chat).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace deza_vezi::models {

inline void write_flushed(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fflush(stream);
  const int fd = ::fileno(stream);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
inline void to_stdout(std::string_view text) { write_flushed(stdout, text); }
inline void to_stderr(std::string_view text) { write_flushed(stderr, text); }

}  // namespace deza_vezi::models
