/*
 * Reads a file's size and modification time with stat, turning any failure into an empty result
 * rather than an error.
 */
#include "run/mtime.hpp"

#include <sys/stat.h>

namespace deza_vezi::run {

std::optional<FileShape> shape(const std::filesystem::path& path) {
  struct stat st {};
  // A missing file and an unreadable one both give nothing, so the watch sees them alike.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileShape{
      FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)},
      static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace deza_vezi::run
