/*
 * Reads settings files within a byte bound without blocking on special files, lists a directory's
 * ancestors, and orders TOML table members by key. `read` opens the file without blocking, refuses
 * anything that is not a regular file within the limit, and then reads in a loop. That loop also
 * refuses a file that grew past the limit after `fstat`.
 */
#include "acp/profile/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/fs.hpp"

namespace reda_vovu_zira::acp::profile::settings_file {

Read read(const std::filesystem::path& path, std::size_t limit) {
  Read out;
  // Without O_NONBLOCK, opening a FIFO with no writer would wait indefinitely.
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    out.state = (errno == ENOENT || errno == ENOTDIR) ? Read::State::missing : Read::State::unreadable;
    return out;
  }
  // Preset so that every early return below reports an unreadable file.
  out.state = Read::State::unreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) return out;
  // The file may grow between fstat and the read: never take more than the bound.
  std::string text;
  // One byte beyond the stat size, so data added after `fstat` is noticed.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    // The buffer doubles up to `limit + 1`. With limit 10 and size 4, a growing file fills 5, then
    // 10, then 11 bytes, then stops. The file is then refused because it read past the limit.
    if (got == text.size()) {
      if (text.size() > limit) break;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return out;
  text.resize(got);
  out.state = Read::State::read;
  out.text = std::move(text);
  return out;
}

std::vector<std::filesystem::path> self_and_ancestors(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out{dir};
  // A root such as "/" has no relative path, so "/a/b" yields "/a/b", "/a" and "/".
  while (out.back().has_relative_path()) {
    std::filesystem::path parent = out.back().parent_path();
    // Stops if taking the parent no longer shortens the path.
    if (parent == out.back()) break;
    out.push_back(std::move(parent));
  }
  return out;
}

std::vector<const toml::Member*> sorted_members(const toml::Value& table) {
  std::vector<const toml::Member*> out;
  out.reserve(table.members().size());
  for (const toml::Member& m : table.members()) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](const toml::Member* a, const toml::Member* b) { return a->key < b->key; });
  return out;
}

}  // namespace reda_vovu_zira::acp::profile::settings_file
