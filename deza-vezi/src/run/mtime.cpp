#include "run/mtime.hpp"

#include <sys/stat.h>

namespace deza_vezi::run {

std::optional<FileTime> mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace deza_vezi::run
