/*
 * Reads, encodes and durably writes the native vault's single pending-change record, and opens the
 * journal under its writer lock. read_pending reads the file under a size cap, parses strict JSON
 * with duplicate keys refused, and accepts only "created" and "obsolete", each null or a string
 * that passes native_backend::valid_id. encode writes the text read_pending accepts, and
 * Journal::write swaps it in whole through atomic::replace. Journal::open must finish (directory
 * created, parent flushed, lock taken) before any read or write through the Journal.
 */
#include "secrets/native_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "atomic.hpp"
#include "secrets/native_backend.hpp"

namespace reda_vovu_zira::secrets::native_journal {

namespace {

// Closes the descriptor on every return path, including the early failure returns; -1 means
// nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::optional<Pending>> read_pending(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    // A missing file is the normal "no unfinished change" case; any other open error is a failure.
    if (errno == ENOENT) return std::optional<Pending>();
    return fail("native vault recovery metadata is unavailable");
  }
  std::string text;
  char buf[1024];
  // Reads at most kJournalLimit + 1 bytes: the extra byte is what marks a file as too large. With
  // 4096, a 5000-byte file stops at 4097 and fails at the size check below.
  while (text.size() <= kJournalLimit) {
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, kJournalLimit + 1 - text.size()));
    if (n < 0) {
      // An interrupted read is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return fail("native vault recovery metadata could not be read");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kJournalLimit) return fail("native vault recovery metadata exceeds its limit");
  auto invalid = [] { return fail("native vault recovery metadata is invalid"); };
  auto v = json::parse(text, {.refuse_duplicate_keys = true});
  if (!v) return invalid();
  // encode writes "null" for no pending change, so it reads back as none.
  if (v->is_null()) return std::optional<Pending>();
  // Any key beyond the two known ones makes the whole record invalid.
  if (!v->is_object() || json::first_unknown_key(*v, {"created", "obsolete"})) return invalid();
  Pending p;
  // An absent or null member leaves its slot empty; any other non-string value is invalid.
  for (auto [key, slot] : {std::pair{"created", &p.created}, std::pair{"obsolete", &p.obsolete}}) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return invalid();
    *slot = it->get<std::string>();
  }
  for (const auto* id : {&p.created, &p.obsolete})
    if (*id && !native_backend::valid_id(**id)) return fail("native vault recovery identifiers are invalid");
  return std::optional<Pending>(std::move(p));
}

// Both keys are always written. A Pending with neither set encodes as
// {"created":null,"obsolete":null} and reads back as a present, empty Pending, not as none.
std::string encode(const std::optional<Pending>& pending) {
  if (!pending) return "null";
  json::Json o = json::Json::object();
  o["created"] = pending->created ? json::Json(*pending->created) : json::Json(nullptr);
  o["obsolete"] = pending->obsolete ? json::Json(*pending->obsolete) : json::Json(nullptr);
  return json::compact(o);
}

Result<Journal> Journal::open(const host::Paths& paths, const journal_lock::Limits& limits) {
  auto dir = directory(paths);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return fail("native vault metadata directory is unavailable");
  auto parent = dir.parent_path();
  if (parent.empty()) return fail("native vault directory has no parent");
  Fd pd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Flushing the parent directory makes the new directory's entry durable before the lock file and
  // journal are created in it.
  if (pd.fd < 0 || ::fsync(pd.fd) != 0) return fail("native vault metadata directory could not be synced");
  auto taken = journal_lock::take(dir / "writer.lock", limits);
  if (!taken) {
    const auto& e = taken.error();
    // Only a plain busy lock with no underlying error gets the retry hint; every other failure
    // gets the generic text.
    if (e.kind == journal_lock::TakeError::Kind::Busy && !e.error)
      return fail("native vault is busy; retry after the other local operation");
    return fail("native vault lock is unavailable");
  }
  // The taken lock is stored in the Journal, so it is held for as long as the Journal object
  // lives.
  return Journal(dir / "pending.json", std::move(taken).value());
}

Result<std::optional<Pending>> Journal::peek(const host::Paths& paths) {
  return read_pending(directory(paths) / "pending.json");
}

Status Journal::write(const std::optional<Pending>& pending) const {
  std::string text = encode(pending);
  if (!atomic::replace(path_, text, 0600, true)) return fail("native vault recovery metadata could not be saved");
  return {};
}

}  // namespace reda_vovu_zira::secrets::native_journal
