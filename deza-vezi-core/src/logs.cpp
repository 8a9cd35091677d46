#include "logs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "atomic.hpp"
#include "host/fs.hpp"

// Concurrency: every record goes out in one O_APPEND write, so records of
// concurrent writers never interleave. A cut holds an exclusive flock on the
// journal while it reads it and renames the shortened copy over it; appenders
// hold a shared flock around their write and reopen when the file they opened
// was replaced meanwhile, so no record lands in a file that is being dropped.
// The cut goes through atomic::replace, so a crash never leaves the log empty.

namespace reda_vovu_zira::logs {
namespace {

using host::UniqueFd;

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

struct Opened {
  UniqueFd fd;
  struct stat st {};
  bool have_st = false;
};

// The journal opened for appending, share-locked, and still the file at `path`.
Opened open_for_append(const std::filesystem::path& path, const Limits& limits) {
  Opened o;
  for (int attempt = 0; attempt < 4; ++attempt) {
    o.fd = open_journal(path);
    if (!o.fd) return o;
    // A cut that cannot be waited out (a stopped process) must not stop the
    // log: write unlocked then.
    bool locked = flock_within(o.fd.get(), LOCK_SH, limits.trim_wait);
    o.have_st = ::fstat(o.fd.get(), &o.st) == 0;
    if (!locked || !o.have_st || is_file_at(o.st, path)) return o;
    // A cut replaced the file while we waited: append to the new one.
  }
  o.fd = open_journal(path);
  o.have_st = o.fd && ::fstat(o.fd.get(), &o.st) == 0;
  return o;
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
  if (static_cast<std::uint64_t>(st.st_size) <= limits.trim_above_bytes) return;
  std::string text;
  if (host::read_all(fd.get(), text) != 0) return;
  std::string kept = newest_lines(text, limits);
  (void)atomic::write(path, kept, static_cast<std::uint32_t>(st.st_mode & 07777));
}

}  // namespace

void append(const host::Paths& paths, std::string_view kind, json::Json entry) {
  append(paths, kind, std::move(entry), Limits{});
}

void append(const host::Paths& paths, std::string_view kind, json::Json entry, const Limits& limits) {
  json::Json record = json::Json::object();
  record["ts"] = json::now_ms();
  record["kind"] = std::string(kind);
  record["entry"] = std::move(entry);
  std::string line = json::compact(record);
  line.push_back('\n');

  const std::filesystem::path path = paths.logs_path();
  std::uint64_t size = 0;
  bool have_size = false;
  {
    Opened o = open_for_append(path, limits);
    if (o.fd) {
      if (o.have_st && o.st.st_size > 0) {
        // A record cut short by a crash has no line feed; start on a fresh
        // line so this record does not join it. A concurrent append still in
        // progress also ends mid-line for a moment: the size then moves
        // between the two looks, and nothing is added (at worst a blank line,
        // which readers skip).
        char last = '\n';
        struct stat again {};
        if (::pread(o.fd.get(), &last, 1, o.st.st_size - 1) == 1 && last != '\n' &&
            ::fstat(o.fd.get(), &again) == 0 && again.st_size == o.st.st_size)
          line.insert(line.begin(), '\n');
      }
      ssize_t n;
      do {
        n = ::write(o.fd.get(), line.data(), line.size());
      } while (n < 0 && errno == EINTR);
      // At least this large; concurrent appends only add, and their writers check too.
      if (o.have_st) {
        size = static_cast<std::uint64_t>(o.st.st_size) + static_cast<std::uint64_t>(n > 0 ? n : 0);
        have_size = true;
      }
    }
  }
  if (!have_size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  if (size > limits.trim_above_bytes) trim(path, limits);
}

void record_transcribe(const host::Paths& paths, json::Json entry) { append(paths, "transcribe", std::move(entry)); }

std::vector<json::Json> recent(const host::Paths& paths, std::size_t count, std::optional<std::string_view> kind) {
  std::vector<json::Json> out;
  if (count == 0) return out;
  std::string text;
  {
    UniqueFd fd(::open(paths.logs_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || host::read_all(fd.get(), text) != 0) return out;
  }
  // Newest first from the end; the order is restored at the end.
  std::size_t end = text.size();
  while (end > 0 && out.size() < count) {
    std::size_t line_end = text[end - 1] == '\n' ? end - 1 : end;
    std::size_t nl = line_end == 0 ? std::string::npos : text.rfind('\n', line_end - 1);
    std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + start, line_end - start);
    end = start;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<json::Json> read = json::read(line);
    if (!read) continue;
    json::Json v = std::move(*read);
    if (kind) {
      if (!v.is_object()) continue;
      auto it = v.find("kind");
      if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>() != *kind) continue;
    }
    out.push_back(std::move(v));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace reda_vovu_zira::logs
