/*
 * Replaces a file whole by writing a sibling temporary, flushing it, and renaming it over the
 * target. write and write_durable only choose whether the parent directory is also flushed after
 * the rename. temp_path fixes the temporary's name, so replace can remove a leftover temporary and
 * retry its exclusive create under that same name.
 */
#include "atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/fs.hpp"

namespace reda_vovu_zira::atomic {

using host::error_text;
using host::UniqueFd;

std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // Only the last extension is replaced, so "a.b.json" becomes "a.b.tmp".
  tmp.replace_extension("tmp");
  return tmp;
}

Status replace(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode, bool durable) {
  const std::filesystem::path tmp = temp_path(target);
  // The mask keeps the permission, set-id and sticky bits, so 0100644 becomes 0644.
  const auto bits = static_cast<mode_t>(mode & 07777);

  {
    // The temporary is created new. One left by an interrupted write (or
    // anything else in its place) is removed and the creation tried again.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // O_EXCL means an existing file or symlink at the temporary's name is never written through.
    UniqueFd fd(::open(tmp.c_str(), kCreate, bits));
    // There is one retry only: if something takes the name again between unlink and open, the
    // second open's error is returned.
    if (!fd && errno == EEXIST) {
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return fail("remove {}: {}", tmp.string(), error_text(errno));
      fd.reset(::open(tmp.c_str(), kCreate, bits));
    }
    if (!fd) return fail("write {}: {}", target.string(), error_text(errno));
    // The creation mode went through the umask; set the bits exactly.
    if (::fchmod(fd.get(), bits) != 0) return fail("write {}: {}", target.string(), error_text(errno));
    // write_all returns its error number instead of leaving it in errno.
    if (int err = host::write_all(fd.get(), bytes)) return fail("write {}: {}", target.string(), error_text(err));
    // The data is flushed before the rename, so the rename never publishes bytes still in the
    // cache.
    if (::fsync(fd.get()) != 0) return fail("write {}: {}", target.string(), error_text(errno));
    // release hands the descriptor over so UniqueFd does not close it a second time; EINTR is
    // taken as closed.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail("write {}: {}", target.string(), error_text(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("write {}: {}", target.string(), error_text(errno));

  if (!durable) return {};
  // This runs after the rename, so on failure the new content is already in place but an error is
  // still returned; "/" has no file name.
  if (!target.has_filename() || target == target.root_path()) return fail("atomic write requires a parent directory");
  // A bare file name lives in the current directory.
  std::filesystem::path parent = target.parent_path();
  // For "token", parent_path() is empty, so the current directory is synced.
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("sync directory {}: {}", parent.string(), error_text(errno));
  // Syncing the directory makes the rename itself durable, not only the file's bytes.
  if (::fsync(dir.get()) != 0) return fail("sync directory {}: {}", parent.string(), error_text(errno));
  return {};
}

Status write(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode) {
  return replace(target, bytes, mode, false);
}

Status write_durable(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode) {
  return replace(target, bytes, mode, true);
}

}  // namespace reda_vovu_zira::atomic
