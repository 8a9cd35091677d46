// Output of the model commands: each text is written whole and flushed at
// once, so a piped reader sees it as soon as it is printed. Write errors are
// ignored (a closed pipe must not fail a download or a chat).
#pragma once

#include <cstdio>
#include <string_view>

namespace deza_vezi::models {

inline void write_flushed(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
inline void to_stdout(std::string_view text) { write_flushed(stdout, text); }
inline void to_stderr(std::string_view text) { write_flushed(stderr, text); }

}  // namespace deza_vezi::models
