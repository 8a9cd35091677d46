/*
 * Removes the files a kit start stages in an execution directory, both on request and for starts
 * no node finished. remove opens the execution directory without following links and hands each
 * staged name to remove_at, which walks directories through their descriptors and unlinks links
 * themselves. Claim objects record directories in a mutex-guarded multiset of path strings.
 * remove_unfinished skips a directory that is claimed, has nothing staged, no longer reads
 * "preparing", or was handed to a supervisor while the installer lock is held. sweep applies it to
 * every real directory two levels under the canonical store root.
 */
#include "ws/cookbook/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "host/fs.hpp"
#include "log.hpp"
#include "ws/cookbook/store.hpp"

namespace reda_vovu_zira::ws::cookbook::staging {
namespace {

namespace fs = std::filesystem;
using host::UniqueFd;

auto& staging_log() {
  static auto logger = log::get("reda_vovu_zira::ws::cookbook");
  return logger;
}

// remove and has_staging both go by this list alone, so a newly staged name has to be added here
// to be found or removed.
constexpr const char* kStaged[] = {"archive.tmp", "archive.zip", "package"};

// Only the first failure is kept, so the returned text names the earliest path that stayed.
void note(std::string& failure, const fs::path& path, int err) {
  if (failure.empty()) failure = fmt::format("remove {}: {}", path.string(), host::error_text(err));
}

// Removes `name` from the directory open as `at`, a directory with all it
// holds. A symbolic link is removed itself: a directory is only ever opened
// with O_NOFOLLOW, and one swapped for a link meanwhile is unlinked instead.
void remove_at(int at, const std::string& name, const fs::path& shown, std::string& failure) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link report as a link, so a link to a directory skips the branch
  // below and is unlinked itself; a name already gone counts as removed.
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note(failure, shown, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        note(failure, shown, errno);
        ::close(fd);
        return;
      }
      // All names are read before anything is removed, so deleting entries cannot disturb the
      // readdir stream.
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      // Children are resolved against the descriptor of the directory actually opened, not its
      // path, so renaming a parent meanwhile cannot redirect the removal.
      for (const auto& n : names) remove_at(::dirfd(d), n, shown / n, failure);
      ::closedir(d);
      // Runs only after the contents; if a child stayed, this fails with ENOTEMPTY, but the
      // child's earlier failure is the one kept.
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(failure, shown, errno);
      return;
    }
    if (errno == ENOENT) return;
    // ELOOP or ENOTDIR means the name became a link or a non-directory after fstatat; it falls
    // through to the plain unlink.
    if (errno != ELOOP && errno != ENOTDIR) {
      note(failure, shown, errno);
      return;
    }
  }
  if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) note(failure, shown, errno);
}

// A multiset, so two Claims on one directory both count and the first destroyed leaves the other's
// entry in place.
std::mutex claims_mu;
std::multiset<std::string> claims;

bool claimed(const fs::path& dir) {
  std::lock_guard lk(claims_mu);
  return claims.contains(dir.string());
}

// lstat, so a link standing in a staged name's place also counts as staging.
bool has_staging(const fs::path& dir) {
  struct stat st {};
  for (const char* name : kStaged)
    if (::lstat((dir / name).c_str(), &st) == 0) return true;
  return false;
}

// The receipt as written, without the staleness rule, says "preparing".
bool still_preparing(const fs::path& dir) {
  store::Limits as_written;
  // With the maximum as the limit, age times 1000 never reaches it, so a receipt abandoned long
  // ago still reads "preparing" instead of "uncertain".
  as_written.stale = std::chrono::milliseconds::max();
  auto read = store::read(dir, as_written);
  if (!read.ok() || !read.value().is_object()) return false;
  const auto state = read.value().find("state");
  return state != read.value().end() && *state == "preparing";
}

// A supervisor or a kit holds the installer lock. The lock is only tried,
// and let go at once; a lock that cannot be tried counts as held.
bool installer_busy(const fs::path& root) {
  UniqueFd fd(::open((root / "installer.lock").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // no supervisor can hold a lock through this name
  // LOCK_NB returns at once; a lock taken here is let go when fd closes on return, and any
  // failure, not only EWOULDBLOCK, counts as busy.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

bool real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status, so a link to a directory is not walked; on error the type is not a directory
  // and the entry is skipped.
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

}  // namespace

std::string remove(const fs::path& dir) {
  std::string failure;
  // O_NOFOLLOW makes a link in place of `dir` fail (ELOOP) and be reported; a missing `dir` yields
  // an empty result.
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    if (errno != ENOENT) note(failure, dir, errno);
    return failure;
  }
  for (const char* name : kStaged) remove_at(at.get(), name, dir / name, failure);
  return failure;
}

// Matching in claimed is by exact path string, so a Claim only covers paths spelled as sweep
// builds them.
Claim::Claim(fs::path dir) : dir_(dir.string()) {
  std::lock_guard lk(claims_mu);
  claims.insert(dir_);
}

Claim::~Claim() {
  std::lock_guard lk(claims_mu);
  if (auto it = claims.find(dir_); it != claims.end()) claims.erase(it);
}

void remove_unfinished(const fs::path& root, const fs::path& dir) {
  // The in-memory and lstat checks come first, so the receipt is read only for directories that
  // have staging and are not claimed.
  if (claimed(dir) || !has_staging(dir) || !still_preparing(dir)) return;
  struct stat st {};
  if (::lstat((dir / "runner.py").c_str(), &st) == 0 && installer_busy(root)) return;
  if (auto failure = staging::remove(dir); !failure.empty())
    staging_log()->warn("cookbook: the staging of an interrupted start stays: {}", failure);
}

void sweep(const fs::path& profile_dir) {
  std::error_code ec;
  // A "cookbooks" that is a link is not swept; canonical then gives remove_unfinished the root
  // that installer.lock is looked up in.
  if (fs::symlink_status(profile_dir / "cookbooks", ec).type() != fs::file_type::directory) return;
  const fs::path root = fs::canonical(profile_dir / "cookbooks", ec);
  if (ec) return;
  // An error ends that level's walk silently; an error inside one scope stops only that scope's
  // executions.
  for (fs::directory_iterator scope(root, ec), end; !ec && scope != end; scope.increment(ec)) {
    if (!real_dir(*scope)) continue;
    std::error_code inner;
    for (fs::directory_iterator execution(scope->path(), inner); !inner && execution != end; execution.increment(inner))
      if (real_dir(*execution)) remove_unfinished(root, execution->path());
  }
}

}  // namespace reda_vovu_zira::ws::cookbook::staging
