/*
 * Keeps the on-disk side of the cookbook store, each operation returning a value or one of the
 * fixed codes through Coded. private_dir creates the path part by part and enforces 0700 on its
 * last directory; lock maps journal_lock failures to codes. path and initial derive an execution's
 * directory and first receipt from the request, write and fail persist receipts by atomic replace,
 * and read loads "receipt.json" with type and size checks done both before and after opening, then
 * applies the staleness rule.
 */
#include "ws/cookbook/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "atomic.hpp"

namespace reda_vovu_zira::ws::cookbook::store {
namespace {

namespace fs = std::filesystem;
// 4 << 20 is 4,194,304 bytes (4 MiB), checked on lstat, on fstat and again while reading.
constexpr std::uint64_t kMaxReceipt = std::uint64_t{4} << 20;

// Opens a directory or file relative to nothing, never following a link.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The default of -1 means nothing is owned and nothing is closed.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::int64_t now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock before 1970 yields 0, so receipt ages computed from it never start negative.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Coded<Unit> private_dir(const fs::path& path) {
  fs::path built;
  // EEXIST is accepted for each part, including the root "/" of an absolute path; only the last
  // part's type is checked below.
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return Coded<Unit>::code("storage_unavailable");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Coded<Unit>::code("storage_unavailable");
  // All mode bits are compared, so set-id or sticky bits also trigger the chmod down to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return Coded<Unit>::code("storage_unavailable");
  return Unit{};
}

Coded<journal_lock::LockFile> lock(const fs::path& root, const Limits& limits) {
  auto taken = journal_lock::take(root / "admission.lock", limits.admission);
  if (taken.ok()) return std::move(taken).value();
  // Failing to open the lock file yields "storage_unavailable"; any other failure to take it
  // yields "admission_busy".
  const bool open = taken.error().kind == journal_lock::TakeError::Kind::Open;
  Coded<journal_lock::LockFile> out{journal_lock::LockFile(-1)};
  out.v.emplace<1>(open ? "storage_unavailable" : "admission_busy");
  return out;
}

fs::path path(const fs::path& root, const request::Request& request) {
  // The scope hashes the expected identity, so the same execution_id under two identities lands in
  // two directories.
  return root / request.scope() / request.execution_id;
}

json::Json initial(const request::Request& request) {
  json::Json r = json::Json::object();
  r["protocol"] = 1;
  r["execution_id"] = request.execution_id;
  r["state"] = "preparing";
  // The stored fingerprint lets a later start with this execution_id be compared with the one that
  // created it.
  r["fingerprint"] = request.fingerprint();
  r["updated_at"] = now();
  r["steps"] = json::Json::array();
  return r;
}

Coded<json::Json> read(const fs::path& execution_dir, const Limits& limits) {
  const fs::path file = execution_dir / "receipt.json";
  struct stat st {};
  // Any lstat failure, not only a missing file, reads as "unknown_execution"; a receipt that
  // exists but cannot be used reads as "receipt_unavailable".
  if (::lstat(file.c_str(), &st) != 0) return Coded<json::Json>::code("unknown_execution");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReceipt)
    return Coded<json::Json>::code("receipt_unavailable");
  // The checks again on what was opened: the name may have been swapped since.
  Fd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return Coded<json::Json>::code("receipt_unavailable");
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReceipt)
    return Coded<json::Json>::code("receipt_unavailable");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Coded<json::Json>::code("receipt_unavailable");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Guards against a file that grew past the cap after fstat.
    if (text.size() > kMaxReceipt) return Coded<json::Json>::code("receipt_unavailable");
  }
  auto parsed = json::parse(text);
  if (!parsed.ok()) return Coded<json::Json>::code("receipt_unavailable");
  json::Json value = std::move(parsed).value();
  if (value.is_object()) {
    auto state = value.find("state");
    if (state != value.end() && state->is_string() &&
        (state->get_ref<const std::string&>() == "running" || state->get_ref<const std::string&>() == "preparing")) {
      // An absent, non-integer or negative "updated_at" stays 0, which makes the receipt as old as
      // the clock and so stale.
      std::int64_t at = 0;
      if (auto u = value.find("updated_at"); u != value.end()) {
        if (auto i = json::as_i64(*u); i && *i >= 0) at = *i;
      }
      const std::int64_t age = std::max<std::int64_t>(0, now() - at);
      // With the default 91,000 ms: updated 91 s ago gives 91 * 1000 = 91,000, which reaches the
      // limit and reads "uncertain"; 90 s stays as written. Only the returned value changes, not
      // the file.
      if (age * 1000 >= limits.stale.count()) {
        value["state"] = "uncertain";
        value["error"] = "process_interrupted";
      }
    }
  }
  return value;
}

Coded<Unit> write(const fs::path& file, const json::Json& value) {
  // Any failure of the replace is reported as "storage_unavailable", without its cause.
  if (!atomic::replace(file, json::compact(value), 0600, true).ok()) return Coded<Unit>::code("storage_unavailable");
  return Unit{};
}

Coded<json::Json> fail(const fs::path& execution_dir, json::Json receipt, const std::string& code) {
  // A non-object receipt is replaced by an empty object so the fields can be set.
  if (!receipt.is_object()) receipt = json::Json::object();
  receipt["state"] = "failed";
  receipt["error"] = code;
  receipt["updated_at"] = now();
  // The updated receipt is returned only once it is written.
  if (!write(execution_dir / "receipt.json", receipt).ok()) return Coded<json::Json>::code("storage_unavailable");
  return receipt;
}

}  // namespace reda_vovu_zira::ws::cookbook::store
