#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "host/fs.hpp"
#include "host/text.hpp"

namespace deza_vezi_stt::store {
namespace {

namespace fs = std::filesystem;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;
using reda_vovu_zira::host::UniqueFd;

constexpr const char* kJobFile = "job.json";
constexpr const char* kTempFile = "job.json.tmp";

// One path component: not empty, ".", "..", and without "/" or NUL. Ids and
// audio names never lead out of their directory.
bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Creates `p` as a private directory, or accepts an existing one (tightened
// to owner-only). A link or a non-directory in its place is refused.
int ensure_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (::chmod(p.c_str(), st.st_mode & 0700) != 0) return errno;
  }
  return 0;
}

// A private file being written: created 0600 (or truncated), written in
// pieces, synced and closed.
class PrivateFile {
 public:
  // 0 or errno.
  int open(const fs::path& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return errno;
    // An older file may carry other bits; a new one is 0600 unless the umask took more.
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_.get(), 0600) != 0) return errno;
    return 0;
  }
  // Writes `bytes` (the first error sticks); 0 or errno. A short piece
  // waits and goes out with the next long one in one call.
  int write(std::string_view bytes) {
    if (err_ != 0) return err_;
    if (bytes.size() < kShort) {
      pending_.append(bytes);
      if (pending_.size() < kShort) return 0;
      bytes = {};
    }
    err_ = write_both(pending_, bytes);
    pending_.clear();
    return err_;
  }
  // Writes `pieces` in one gathered call (after what is pending); 0 or errno.
  int write_gathered(std::span<const std::string_view> pieces) {
    if (err_ == 0 && !pending_.empty()) err_ = reda_vovu_zira::host::write_all(fd_.get(), pending_);
    pending_.clear();
    if (err_ == 0) err_ = reda_vovu_zira::host::write_pieces(fd_.get(), pieces);
    return err_;
  }
  // Syncs and closes; 0 or errno.
  int finish() {
    if (err_ == 0 && !pending_.empty()) err_ = reda_vovu_zira::host::write_all(fd_.get(), pending_);
    if (err_ != 0) return err_;
    if (::fsync(fd_.get()) != 0) return errno;
    const int raw = fd_.release();
    if (::close(raw) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  static constexpr std::size_t kShort = 4096;

  // `a` then `b` through writev, surviving short writes and EINTR.
  int write_both(std::string_view a, std::string_view b) {
    const std::array<std::string_view, 2> pieces{a, b};
    return reda_vovu_zira::host::write_pieces(fd_.get(), pieces);
  }

  UniqueFd fd_;
  int err_ = 0;
  std::string pending_;
};

int write_private(const fs::path& path, std::string_view bytes) {
  PrivateFile f;
  if (int e = f.open(path)) return e;
  if (int e = f.write(bytes)) return e;
  return f.finish();
}

// What write_record gives for a record longer than its bound.
constexpr int kTooLarge = -1;
constexpr std::string_view kTooLargeHead = "the transcript is too large to record (";

// Encodes `job` into `path`, piece by piece: a long job's record never
// sits whole in memory a second time. With the texts of a run, the record is
// handed to the file in one gathered call: its finished chunks are kept
// whole by the run anyway, and one call costs the system less than a call
// per chunk, in the write and in the sync after it. A record longer than
// `bound` is not written out: `size` gives its length and the result is
// kTooLarge. Else 0 or errno.
int write_record(const fs::path& path, const job::Job& job, job::ChunkTexts* texts, std::size_t bound,
                 std::uint64_t& size) {
  if (texts) {
    const std::vector<std::string_view> pieces = job::encode_gathered(texts->scratch(), job, *texts);
    for (std::string_view piece : pieces) size += piece.size();
    if (size > bound) return kTooLarge;
    PrivateFile f;
    if (int e = f.open(path)) return e;
    if (int e = f.write_gathered(pieces)) return e;
    return f.finish();
  }
  // The length is known once the whole record is encoded: past the bound,
  // the rest is only counted.
  struct Sink {
    PrivateFile file;
    std::uint64_t size = 0;
    std::size_t bound = 0;
  } sink;
  sink.bound = bound;
  if (int e = sink.file.open(path)) return e;
  std::string buf;
  buf.reserve((1u << 18) + (1u << 16));
  job::encode_into(
      buf, job,
      [](void* ctx, std::string_view text) {
        auto* to = static_cast<Sink*>(ctx);
        to->size += text.size();
        if (to->size <= to->bound) to->file.write(text);
      },
      &sink, std::size_t{1} << 18);
  size = sink.size + buf.size();
  if (size > bound) return kTooLarge;
  if (int e = sink.file.write(buf)) return e;
  return sink.file.finish();
}

}  // namespace

Result<std::string> read_regular(const fs::path& path, std::size_t limit, Links links) {
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow));
  if (!fd) return fail(error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  if (int e = reda_vovu_zira::host::read_all(fd.get(), out, limit)) {
    if (e == ENOMEM) return fail("not enough memory to hold {} bytes", st.st_size);
    return fail(error_text(e));
  }
  return out;
}

std::string too_large_text(std::uint64_t bytes) {
  return fmt::format("{}{} bytes)", kTooLargeHead, bytes);
}

bool refused_as_too_large(const Status& written) {
  return !written.ok() && written.error().starts_with(kTooLargeHead);
}

fs::path Store::job_dir(std::string_view id) const { return root_ / fs::path(std::string(id)); }

Result<fs::path> Store::make_job_dir(std::string_view id) const {
  const fs::path dir = job_dir(id);
  if (!plain_name(id)) return fail("create {}: {}", dir.string(), "the job id is not a plain file name");
  if (root_.has_parent_path()) {
    if (auto ec = reda_vovu_zira::host::make_dirs(root_.parent_path()))
      return fail("create {}: {}", dir.string(), error_text(ec));
  }
  if (int e = ensure_private_dir(root_)) return fail("create {}: {}", dir.string(), error_text(e));
  if (int e = ensure_private_dir(dir)) return fail("create {}: {}", dir.string(), error_text(e));
  return dir;
}

std::vector<std::string> Store::list_job_ids() const {
  std::vector<std::string> ids;
  DIR* d = ::opendir(root_.c_str());
  if (!d) return ids;
  const int dfd = ::dirfd(d);
  std::string rel;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    rel.assign(name);
    rel += '/';
    rel += kJobFile;
    struct stat st{};
    if (::fstatat(dfd, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!reda_vovu_zira::host::valid_utf8(name)) continue;
    ids.emplace_back(name);
  }
  ::closedir(d);
  return ids;
}

Result<job::Job> Store::read_job(std::string_view id) const {
  const fs::path path = job_dir(id) / kJobFile;
  if (!plain_name(id)) return fail("read {}: {}", path.string(), "the job id is not a plain file name");
  auto text = read_regular(path, max_record_, Links::refuse);
  if (!text) return fail("read {}: {}", path.string(), text.error());
  auto j = job::decode(*text);
  if (!j) return fail("decode {}: {}", path.string(), j.error());
  return std::move(j).value();
}

bool Store::refuses_job_file(std::string_view id) const {
  if (!plain_name(id)) return false;
  struct stat st{};
  if (::lstat((job_dir(id) / kJobFile).c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_record_;
}

Status Store::write_job(const job::Job& job) const { return write_job_with(job, nullptr); }

Status Store::write_job(const job::Job& job, job::ChunkTexts& texts) const { return write_job_with(job, &texts); }

Status Store::write_job_with(const job::Job& job, job::ChunkTexts* texts) const {
  DV_TRY_ASSIGN(const fs::path dir, make_job_dir(job.id));
  const fs::path tmp = dir / kTempFile;
  std::uint64_t size = 0;
  if (int e = write_record(tmp, job, texts, max_record_, size)) {
    // A partial temporary is useless; a directory in its place is left alone.
    if (e != EISDIR && e != ELOOP) ::unlink(tmp.c_str());
    if (e == kTooLarge) return fail(too_large_text(size));
    return fail("write {}: {}", tmp.string(), error_text(e));
  }
  if (::rename(tmp.c_str(), (dir / kJobFile).c_str()) != 0)
    return fail("publish {}: {}", kJobFile, error_text(errno));
  return {};
}

Result<fs::path> Store::put_audio(std::string_view id, std::string_view bytes, std::string_view name) const {
  DV_TRY_ASSIGN(const fs::path dir, make_job_dir(id));
  const fs::path path = dir / fs::path(std::string(name));
  if (!plain_name(name)) return fail("write {}: {}", path.string(), "the audio name is not a plain file name");
  if (int e = write_private(path, bytes)) return fail("write {}: {}", path.string(), error_text(e));
  return path;
}

Result<std::string> Store::read_audio(const job::Job& job) const {
  const fs::path path = job_dir(job.id) / fs::path(job.audio_file);
  if (!plain_name(job.id) || !plain_name(job.audio_file))
    return fail("read {}: {}", path.string(), "not a file of the job's directory");
  // The audio is read whole whatever its length, as long as memory can hold it.
  auto bytes = read_regular(path, reda_vovu_zira::host::kNoReadLimit);
  if (!bytes) return fail("read {}: {}", path.string(), bytes.error());
  return std::move(bytes).value();
}

}  // namespace deza_vezi_stt::store
