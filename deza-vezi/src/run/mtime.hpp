// A file's size and modification time, as the configuration watch compares
// them, or nothing when the file is missing or its metadata cannot be read
// ("nothing" is a value of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace deza_vezi::run {

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  bool operator==(const FileTime&) const = default;
};

// A file's modification time (whole seconds and nanoseconds since the Unix
// epoch) and size. A file rewritten in place (truncated, then written) changes
// one or both while the writer is at work.
struct FileShape {
  FileTime time;
  std::uint64_t size = 0;

  bool operator==(const FileShape&) const = default;
};

// Never reports an error: a file that cannot be examined gives nothing.
std::optional<FileShape> shape(const std::filesystem::path& path);

}  // namespace deza_vezi::run
