// The `update` command: manifest, checks, download, unpack and swaps.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "host/fs.hpp"
#include "http/request.hpp"
#include "proc/tar.hpp"
#include "update/manifest.hpp"
#include "update/staging.hpp"
#include "update/update.hpp"
#include "version.hpp"

namespace deza_vezi::update {
namespace {

namespace fs = std::filesystem;
namespace http = reda_vovu_zira::http;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;
using reda_vovu_zira::version::is_newer;

constexpr std::size_t MAX_ARCHIVE_BYTES = std::size_t{4} << 30;

std::string unsafe(std::string_view name) {
  return fmt::format("unsafe {} in the update archive — refusing to install", name);
}

void say(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// A private temporary file beside the program that is removed unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const fs::path& dir) {
    std::string pattern = (dir / fmt::format("{}XXXXXX", DOWNLOAD_PREFIX)).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail("create a temporary file in {}: {}", dir.string(), error_text(errno));
    return TempFile(fd, pattern);
  }
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), keep_(o.keep_) {
    o.keep_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write {}: {}", path_.string(), error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("write {}: {}", path_.string(), error_text(errno));
    return {};
  }
  // Renames it to `to`; from then on it is no longer removed.
  Status move_to(const fs::path& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return fail("{}", error_text(errno));
    keep_ = true;
    return {};
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
  bool keep_ = false;
};

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  void update(std::string_view bytes) { ok = ok && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1; }
  std::optional<std::string> hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }
};

bool same_digest(std::string_view expected, std::string_view got) {
  if (expected.size() != got.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (e != got[i]) return false;
  }
  return true;
}

bool exists_no_follow(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// `p` lies at or under `root` (both canonical): a component-wise prefix.
bool under(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == p.end() || *i != *r) return false;
  return true;
}

// A name the download's temporary file could have: the prefix, then the six
// letters or digits that replace "XXXXXX".
bool download_name(std::string_view name) {
  if (!name.starts_with(DOWNLOAD_PREFIX) || name.size() != DOWNLOAD_PREFIX.size() + 6) return false;
  for (char c : name.substr(DOWNLOAD_PREFIX.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The directory of the running program (step 7).
Result<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("locate this binary: {}", ec.message());
  if (auto canonical = fs::canonical(exe, ec); !ec) exe = canonical;
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("this binary has no parent directory");
  return exe.parent_path();
}

}  // namespace

UpdateLock::~UpdateLock() {
  if (held_.fd() < 0) return;
  // Removed while still held, and only when the name is still this file's: an
  // update that opened it meanwhile finds the name gone once it gets the lock,
  // and opens it again.
  struct stat named {}, own {};
  if (::lstat(file_.c_str(), &named) == 0 && ::fstat(held_.fd(), &own) == 0 && named.st_dev == own.st_dev &&
      named.st_ino == own.st_ino)
    ::unlink(file_.c_str());
}

Result<std::optional<UpdateLock>> lock_updates(const fs::path& dir) {
  namespace journal_lock = reda_vovu_zira::journal_lock;
  const fs::path file = dir / LOCK;
  const std::string busy = fmt::format("another update of {} is in progress", (dir / "deza-vezi").string());
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto taken = journal_lock::take(file, journal_lock::Limits{std::chrono::milliseconds(0)});
    if (!taken.ok()) {
      const auto& why = taken.error();
      if (why.kind == journal_lock::TakeError::Kind::Busy && !why.error) return fail(busy);
      const int err = why.error ? why.error->value() : 0;
      if (err == ELOOP) return fail("{} is a symbolic link — refusing to lock through it; remove it first", file.string());
      if (why.kind == journal_lock::TakeError::Kind::Open &&
          ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::optional<UpdateLock>{};
      return fail("lock {}: {}", file.string(), error_text(err));
    }
    struct stat own {}, named {};
    if (::fstat(taken.value().fd(), &own) != 0) return fail("lock {}: {}", file.string(), error_text(errno));
    if (!S_ISREG(own.st_mode)) return fail("lock {}: not a regular file", file.string());
    if (::lstat(file.c_str(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino)
      continue;  // let go and removed by the update that held it: open the name again
    return std::optional<UpdateLock>(std::in_place, file, std::move(taken).value());
  }
  return fail(busy);
}

void remove_leftover_downloads(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!download_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

Status fresh_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);  // a link is removed itself; a failure shows in mkdir below
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("staging dir: {}", error_text(errno));
  return {};
}

Status check_staged(const fs::path& staging) {
  struct stat st {};
  for (const char* name : {"deza-vezi", "llama-server"}) {
    if (exists_no_follow(staging / name, st) && !S_ISREG(st.st_mode)) return fail(unsafe(name));
  }
  const fs::path libs = staging / "llama-libs";
  if (!exists_no_follow(libs, st)) return {};
  if (!S_ISDIR(st.st_mode)) return fail(unsafe("llama-libs"));
  std::error_code ec;
  const fs::path root = fs::canonical(libs, ec);
  if (ec) return fail(unsafe("llama-libs"));
  for (auto it = fs::recursive_directory_iterator(libs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec || target.is_absolute()) return fail(unsafe("llama-libs"));
    // Resolved from the link's own directory, so that a dangling link is
    // judged by where it points (every link is checked, chains included).
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || !under(resolved, root)) return fail(unsafe("llama-libs"));
  }
  if (ec) return fail(unsafe("llama-libs"));
  return {};
}

Status swap_dir(const fs::path& staged, const fs::path& target, std::string_view name) {
  const fs::path aside = target.parent_path() / fmt::format(".{}.old-{}", target.filename().string(), ::getpid());
  std::error_code ec;
  fs::remove_all(aside, ec);
  struct stat st {};
  const bool had_old = exists_no_follow(target, st);
  if (had_old && ::rename(target.c_str(), aside.c_str()) != 0) return fail("replace {}: {}", name, error_text(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (had_old) ::rename(aside.c_str(), target.c_str());
    return fail("replace {}: {}", name, error_text(err));
  }
  if (had_old) fs::remove_all(aside, ec);
  return {};
}

Status run() {
  // One update of a program at a time: the lock beside it is taken before
  // anything is fetched or removed, and held to the end. Without a directory
  // there is nothing to lock, and step 7 says why.
  const Result<fs::path> located = program_dir();
  const auto held = located.ok() ? lock_updates(*located) : Result<std::optional<UpdateLock>>(std::nullopt);
  if (!held.ok()) return fail("{}", held.error());
  // A download that an earlier run left behind when it was interrupted goes
  // first, whatever this run finds.
  if (located.ok()) remove_leftover_downloads(*located);

  // 1-3: the verified manifest, its version and floor.
  DV_TRY_ASSIGN(auto manifest, fetch_manifest());
  const auto version = text_member(manifest, "version");
  if (!version) return fail("the manifest has no version");
  const auto floor = text_member(manifest, "min_version");
  if (floor && is_newer(*floor, *version))
    return fail("manifest floor {} exceeds its latest {} — refusing", *floor, *version);

  // 4: never a downgrade.
  if (!is_newer(*version, RUNNING_VERSION)) {
    say(fmt::format("✓ deza-vezi {} is the latest.", RUNNING_VERSION));
    return {};
  }

  // 5: this platform's build.
  std::optional<std::string> url, sha256;
  if (manifest.is_object()) {
    const auto platforms = manifest.find("platforms");
    if (platforms != manifest.end() && platforms->is_object()) {
      const auto entry = platforms->find(PLATFORM);
      if (entry != platforms->end()) {
        url = text_member(*entry, "url");
        sha256 = text_member(*entry, "sha256");
      }
    }
  }
  if (!url || !sha256) return fail("no {} build for this platform ({})", *version, PLATFORM);

  // 6.
  if (floor && is_newer(*floor, RUNNING_VERSION))
    say(fmt::format("⚠ deza-vezi {} is below the required minimum — updating.", RUNNING_VERSION));
  say(fmt::format("↑ Updating deza-vezi {} → {}…", RUNNING_VERSION, *version));

  // 7: the program's directory.
  if (!located.ok()) return fail("{}", located.error());
  const fs::path dir = *located;
  std::error_code ec;

  // 8-9: the archive, hashed as it arrives into a private file that goes
  // again unless its digest matches.
  say("  downloading…");
  DV_TRY_ASSIGN(auto file, [&]() -> Result<TempFile> {
    auto f = TempFile::create(dir);
    if (!f.ok()) return fail("download: {}", f.error());
    return f;
  }());
  Sha256 hash;
  http::Request req;
  req.url = *url;
  http::Limits limits;
  limits.connect = std::chrono::seconds(5);
  limits.read = std::chrono::seconds(60);
  limits.max_body = MAX_ARCHIVE_BYTES;
  limits.follow_redirects = true;
  auto got = http::send_to(req, limits, [&](std::string_view bytes) -> Status {
    hash.update(bytes);
    return file.write(bytes);
  });
  if (!got.ok()) return fail("download: {}", got.error());
  if (auto closed = file.close(); !closed.ok()) return fail("download: {}", closed.error());
  const auto digest = hash.hex();
  if (!digest) return fail("download: the SHA-256 digest could not be computed");
  if (!same_digest(*sha256, *digest))
    return fail("checksum mismatch — refusing to install (expected {}, got {})", *sha256, *digest);

  // 10-11: a fresh staging directory holding the archive.
  const fs::path staging = dir / STAGING;
  DV_TRY(fresh_staging(staging));
  const fs::path archive = staging / "archive.tar.gz";
  if (auto moved = file.move_to(archive); !moved.ok()) return fail("write archive: {}", moved.error());

  // 12: unpack.
  auto tar = reda_vovu_zira::proc::tar::run(
      {"xzf", archive.string(), "-C", staging.string(), "--strip-components=1"});
  if (!tar.ok()) return fail("run tar: {}", tar.error());
  if (!tar->ok()) {
    fs::remove_all(staging, ec);
    return fail("extract failed (tar)");
  }

  // Nothing is replaced unless every item is what it claims to be.
  if (auto checked = check_staged(staging); !checked.ok()) {
    fs::remove_all(staging, ec);
    return checked;
  }

  // 13: the swaps, in order, of only what the archive brought.
  struct stat st {};
  if (::lstat((staging / "llama-libs").c_str(), &st) == 0)
    DV_TRY(swap_dir(staging / "llama-libs", dir / "llama-libs", "llama-libs"));
  for (const char* name : {"llama-server", "deza-vezi"}) {
    if (::lstat((staging / name).c_str(), &st) != 0) continue;
    if (::rename((staging / name).c_str(), (dir / name).c_str()) != 0)
      return fail("replace {}: {}", name, error_text(errno));
  }

  // 14.
  fs::remove_all(staging, ec);
  say(fmt::format("✓ Updated to {}. Restart deza-vezi (or its service) to apply.", *version));
  return {};
}

}  // namespace deza_vezi::update
