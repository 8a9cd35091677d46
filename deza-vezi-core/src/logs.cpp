#include "logs.hpp"
#include "json_fast.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "atomic.hpp"
#include "host/fs.hpp"
#include "json.hpp"

// Concurrency: every record goes out in one O_APPEND write, so records of
// concurrent writers never interleave. A cut holds an exclusive flock on the
// journal while it reads it and renames the shortened copy over it; appenders
// hold a shared flock while they write and reopen when the file they hold
// was replaced meanwhile, so no record lands in a file that is being dropped.
// A process keeps its journal open, and its shared lock held, between
// records (see Kept below): a record then costs a stat and its write.
// The cut goes through atomic::replace, so a crash never leaves the log empty.

namespace reda_vovu_zira::logs {
namespace {

using host::UniqueFd;

// The state of the open journal an append needs (size, links, identity),
// without its times. Asking for the times would make the kernel stamp the
// next write with a fine-grained time, an inode update on every record;
// not asking leaves it the coarse clock's cheap update.
int look_at(int fd, struct stat& st) {
  struct statx sx {};
  // A kernel or a system-call filter without statx still answers fstat.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE, &sx) !=
      0)
    return ::fstat(fd, &st);
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_nlink = sx.stx_nlink;
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  return 0;
}

// Whether `st` (of an open descriptor) is the file now at `path`.
bool is_file_at(const struct stat& st, const std::filesystem::path& path) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && st.st_dev == now.st_dev && st.st_ino == now.st_ino;
}

// Tries `op` (a non-blocking flock) until it succeeds or `wait` has passed.
bool flock_within(int fd, int op, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Read access lets an append look at the last byte; a write-only journal still takes records.
UniqueFd open_journal(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return fd;
}

// The journal this process appends to, kept open from record to record (one
// open file per process: the profile's journal). Appends of the process go
// through it one at a time under `mu`. Its shared lock stays held between
// records, so while the process keeps the journal no other process cuts it
// (their cut is a try that gives way); this process cuts it itself once its
// own record takes the file past the limit, letting go of the descriptor
// and its lock first. Every append still checks that the descriptor is the
// journal, and opens the path again when a removal (or a cut by a process
// that got in before the lock was taken) has replaced it.
struct Kept {
  std::mutex mu;
  std::string dir;              // the profile directory of `path`
  std::filesystem::path path;   // its journal
  UniqueFd fd;
  bool shared = false;  // `fd` holds the shared lock
  // Where this process's last record ended in the file (0: not known). A
  // file of another size was written by someone else since, so its last
  // byte is looked at before the next record.
  std::uint64_t end = 0;

  // Closing the descriptor lets go of its lock (a forked child's copy closes
  // without touching its parent's: the lock belongs to the open file).
  void forget() {
    fd.reset();
    shared = false;
    end = 0;
  }
};

Kept& kept() {
  static Kept* k = [] {
    auto* made = new Kept;
    // A forked child must neither find the lock held by a thread it does not
    // have nor share the parent's open file (a lock is per open file).
    ::pthread_atfork([] { kept().mu.lock(); }, [] { kept().mu.unlock(); },
                     [] {
                       kept().forget();
                       kept().mu.unlock();
                     });
    return made;
  }();
  return *k;
}

// Makes `k.fd` the journal at `k.path`, share-locked (the lock is kept), with
// `st` its state. False when no descriptor could be had; `k.shared` false when
// a cut that cannot be waited out (a stopped process) holds the file: then
// the record is written unlocked rather than lost.
bool ready_for_append(Kept& k, const Limits& limits, struct stat& st) {
  const std::filesystem::path& path = k.path;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!k.fd) {
      k.fd = open_journal(path);
      k.end = 0;
      if (!k.fd) return false;
    }
    if (!k.shared) k.shared = flock_within(k.fd.get(), LOCK_SH, limits.trim_wait);
    if (look_at(k.fd.get(), st) != 0) {
      k.forget();
      continue;
    }
    // A file still linked once is the file at the path unless the profile
    // directory itself moved (its journal then moves with it); a cut or a
    // removal leaves ours unlinked, and a file with more links is looked up.
    if (!k.shared || (st.st_nlink == 1 || is_file_at(st, path))) return true;
    // A cut replaced the file (or it was removed or moved): append to what is at the path now.
    k.forget();
  }
  k.forget();
  k.fd = open_journal(path);
  return k.fd && look_at(k.fd.get(), st) == 0;
}

// The newest lines of `text` within the limits, in file order, each ending in "\n".
std::string newest_lines(std::string_view text, const Limits& limits) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::size_t taken = 0;
  std::uint64_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (taken >= limits.keep_lines) break;
    if (total + it->size() + 1 > limits.keep_bytes) break;
    total += it->size() + 1;
    ++taken;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = lines.size() - taken; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  return out;
}

void trim(const std::filesystem::path& path, const Limits& limits) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  // Another process cutting right now does the work.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_file_at(st, path)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= limits.trim_above_bytes) return;
  // Only the end of the file is read: the lines a cut keeps lie within its
  // last keep_bytes + keep_lines bytes (each may have lost a "\r" besides its
  // "\n"), and the byte before them tells whether they start at a line. The
  // bound leaves room for records appended meanwhile by writers that gave up
  // waiting for the cut.
  const std::uint64_t window = limits.keep_bytes + limits.keep_lines + 1;
  const std::uint64_t from = size > window ? size - window : 0;
  if (from > 0 && ::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return;
  std::string text;
  if (host::read_all(fd.get(), text, static_cast<std::size_t>(2 * window)) != 0) return;
  std::string_view tail(text);
  if (from > 0) {
    const std::size_t nl = tail.find('\n');
    tail = nl == std::string_view::npos ? std::string_view() : tail.substr(nl + 1);
  }
  std::string kept = newest_lines(tail, limits);
  (void)atomic::write(path, kept, static_cast<std::uint32_t>(st.st_mode & 07777));
}

}  // namespace

void append(const host::Paths& paths, std::string_view kind, const json::Json& entry) {
  append(paths, kind, entry, Limits{});
}

void append(const host::Paths& paths, std::string_view kind, const json::Json& entry, const Limits& limits) {
  // The record {"ts","kind","entry"} in its compact text, put together bit
  // by bit: the entry is written where it is, not copied into a record first.
  std::string line;
  line.reserve(256);
  line += "{\"ts\":";
  line += std::to_string(json::now_ms());
  line += ",\"kind\":";
  json::fast::append_string(line, kind);
  line += ",\"entry\":";
  json::fast::append(line, entry);
  line += "}\n";

  std::filesystem::path path;  // named here only when a cut or a look at the file follows
  std::uint64_t size = 0;
  bool have_size = false;
  {
    Kept& k = kept();
    std::lock_guard hold(k.mu);
    // The journal is named again only for another profile than the last record's.
    if (k.dir != paths.dir().native()) {
      k.forget();
      k.path = paths.logs_path();
      k.dir = paths.dir().native();
    }
    struct stat st {};
    if (ready_for_append(k, limits, st)) {
      const auto at = static_cast<std::uint64_t>(st.st_size);
      if (at > 0 && at != k.end) {
        // A record cut short by a crash has no line feed; start on a fresh
        // line so this record does not join it. A concurrent append of
        // another process still in progress also ends mid-line for a moment:
        // the size then moves between the two looks, and nothing is added
        // (at worst a blank line, which readers skip).
        char last = '\n';
        struct stat again {};
        if (::pread(k.fd.get(), &last, 1, static_cast<off_t>(at - 1)) == 1 && last != '\n' &&
            look_at(k.fd.get(), again) == 0 && again.st_size == st.st_size)
          line.insert(line.begin(), '\n');
      }
      ssize_t n;
      do {
        n = ::write(k.fd.get(), line.data(), line.size());
      } while (n < 0 && errno == EINTR);
      // At least this large; concurrent appends only add, and their writers check too.
      size = at + static_cast<std::uint64_t>(n > 0 ? n : 0);
      have_size = true;
      // Our record ends the file only when it went out whole onto the size we saw.
      k.end = n == static_cast<ssize_t>(line.size()) ? size : 0;
      // Past the limit, the cut below needs the file free of this process's own lock.
      if (size > limits.trim_above_bytes) k.forget();
    }
    if (!have_size || size > limits.trim_above_bytes) path = k.path;
  }
  if (!have_size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  if (size > limits.trim_above_bytes) trim(path, limits);
}

void record_transcribe(const host::Paths& paths, json::Json entry) { append(paths, "transcribe", std::move(entry)); }

namespace {

// The journal opened for reading, only when it is a regular file (a FIFO or
// device in its place would block or never end).
UniqueFd open_regular(const std::filesystem::path& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
  return fd;
}

// Reads exactly `n` bytes at `offset` unless the file ends first; the count read, or -1.
ssize_t pread_full(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A line that cannot hold a record of `kind`: its kind would appear in the
// raw text, or the text uses escapes. Spares parsing most other lines.
bool cannot_be_kind(std::string_view line, std::optional<std::string_view> kind) {
  if (!kind || kind->empty()) return false;
  return line.find(*kind) == std::string_view::npos && line.find('\\') == std::string_view::npos;
}

}  // namespace

bool has_kind(const json::Json& record, std::string_view kind) {
  if (!record.is_object()) return false;
  auto it = record.find("kind");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

std::vector<json::Json> recent(const host::Paths& paths, std::size_t count, std::optional<std::string_view> kind) {
  return recent_in(paths.logs_path(), count, kind);
}

std::vector<json::Json> recent_in(const std::filesystem::path& file, std::size_t count,
                                  std::optional<std::string_view> kind, const ReadLimits& limits,
                                  std::optional<Seen>* seen) {
  std::vector<json::Json> out;
  if (seen) seen->reset();
  struct stat st {};
  UniqueFd fd = open_regular(file, st);
  if (!fd) return out;
  if (seen)
    *seen = Seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size)};
  if (count == 0) return out;

  // Newest first from the end; the order is restored at the end. `frag`
  // holds the part of the current line that lies after the block being read.
  const std::size_t block = std::max<std::size_t>(limits.block_bytes, 1);
  std::vector<char> buf(block);
  std::string frag;
  bool overlong = false;  // the current line passed the cap: drop it whole
  auto take = [&](std::string_view line) {
    line = strip_cr(line);
    if (line.empty() || cannot_be_kind(line, kind)) return;
    auto v = json::read(line);
    if (!v) return;
    if (kind && !has_kind(*v, *kind)) return;
    out.push_back(std::move(*v));
  };
  // Adds `piece` in front of the current line, watching the cap.
  auto prepend = [&](std::string_view piece) {
    if (overlong) return;
    if (frag.size() + piece.size() > limits.max_line_bytes) {
      overlong = true;
      std::string().swap(frag);
      return;
    }
    frag.insert(0, piece);
  };

  std::uint64_t pos = static_cast<std::uint64_t>(st.st_size);
  while (pos > 0 && out.size() < count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, pos));
    pos -= n;
    ssize_t got = pread_full(fd.get(), buf.data(), n, pos);
    if (got != static_cast<ssize_t>(n)) break;  // the file shrank or failed under us: keep what we have
    std::size_t end = n;
    while (end > 0 && out.size() < count) {
      const char* base = buf.data();
      const void* hit = ::memrchr(base, '\n', end);
      if (!hit) break;
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      std::string_view piece(base + nl + 1, end - nl - 1);
      if (frag.empty() && !overlong) {
        if (piece.size() <= limits.max_line_bytes) take(piece);
      } else {
        prepend(piece);
        if (!overlong) take(frag);
        frag.clear();
      }
      overlong = false;
      end = nl;
    }
    if (out.size() >= count) break;
    prepend(std::string_view(buf.data(), end));
  }
  if (pos == 0 && out.size() < count && !overlong && !frag.empty()) take(frag);
  std::reverse(out.begin(), out.end());
  return out;
}

Follower::Follower(std::filesystem::path file, ReadLimits limits) : file_(std::move(file)), limits_(limits) {
  struct stat st {};
  UniqueFd fd = open_regular(file_, st);
  if (!fd) return;
  start_at(Seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size)});
}

Follower::Follower(std::filesystem::path file, std::optional<Seen> start, ReadLimits limits)
    : file_(std::move(file)), limits_(limits) {
  if (start) start_at(*start);
}

void Follower::start_at(const Seen& seen) {
  have_id_ = true;
  dev_ = seen.dev;
  ino_ = seen.ino;
  mark_ = seen.size;
  if (seen.size == 0) return;
  struct stat st {};
  UniqueFd fd = open_regular(file_, st);
  // Another file by now, or a cut: the next poll sees that and starts over.
  if (!fd || static_cast<std::uint64_t>(st.st_dev) != dev_ || static_cast<std::uint64_t>(st.st_ino) != ino_ ||
      static_cast<std::uint64_t>(st.st_size) < seen.size)
    return;
  // Look back for the start of the last line; a line longer than the cap is skipped.
  const std::uint64_t size = seen.size;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, limits_.max_line_bytes + 1));
  std::string tail(n, '\0');
  if (pread_full(fd.get(), tail.data(), n, size - n) != static_cast<ssize_t>(n)) return;
  if (tail.back() == '\n') return;
  const std::size_t nl = tail.rfind('\n');
  if (nl == std::string::npos && n < size) return;  // longer than the cap
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  if (json::read(strip_cr(std::string_view(tail).substr(start)))) return;
  mark_ = size - (n - start);  // still being written: give it once it is complete
}

void Follower::poll(const std::function<bool(std::string_view)>& on_line) {
  struct stat st {};
  UniqueFd fd = open_regular(file_, st);
  if (!fd) {
    // Missing, unreadable or not a regular file: empty until that changes.
    mark_ = 0;
    have_id_ = false;
    return;
  }
  const bool replaced = have_id_ && (st.st_dev != dev_ || st.st_ino != ino_);
  have_id_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (replaced || size < mark_) mark_ = 0;
  if (size == mark_) return;

  std::uint64_t pos = mark_;
  // The mark sits at a line start unless the file was rewritten in place (or
  // a line was skipped half read): then resume at the next line start.
  bool skipping = false;
  if (pos > 0) {
    char before = '\n';
    if (pread_full(fd.get(), &before, 1, pos - 1) != 1) return;
    skipping = before != '\n';
  }
  const std::size_t block = std::max<std::size_t>(limits_.block_bytes, 1);
  std::vector<char> buf(block);
  std::string line;
  while (pos < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - pos));
    ssize_t got = pread_full(fd.get(), buf.data(), n, pos);
    if (got <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (at < chunk.size()) {
      const std::size_t nl = chunk.find('\n', at);
      const std::string_view piece = chunk.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (!skipping) {
        if (line.size() + piece.size() > limits_.max_line_bytes) {
          skipping = true;
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      // A whole line: the mark moves past it.
      mark_ = pos + nl + 1;
      const bool give = !skipping;
      skipping = false;
      at = nl + 1;
      if (give) {
        std::string_view whole = strip_cr(line);
        if (!whole.empty() && !on_line(whole)) return;
      }
      line.clear();
    }
    pos += static_cast<std::uint64_t>(got);
  }
  // An incomplete last line stays for the next poll, unless it is already
  // past the cap: then it is skipped up to its end.
  if (skipping && pos > mark_) mark_ = pos;
}

}  // namespace reda_vovu_zira::logs
