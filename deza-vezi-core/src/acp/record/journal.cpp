/*
 * Persists the State as a single JSON snapshot in a private directory that a lock file guards.
 * `open` creates and checks the directory, takes the lock, reads and checks the snapshot, ends
 * turns a previous process left running, writes the result back and only then marks the lock file.
 * `write` replaces the snapshot through a temporary file, fsync, rename and a directory fsync, and
 * `read` caps the size before `decode` and `check`. An optional step hook reports each point
 * reached.
 */
#include "acp/record/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acp/record/clock.hpp"
#include "acp/record/context/retention.hpp"
#include "acp/record/reader.hpp"
#include "acp/record/writer.hpp"
#include "host/closer.hpp"

namespace reda_vovu_zira::acp::record::journal {
namespace {

using host::error_text;
using host::UniqueFd;

constexpr const char* kStateName = "state.json";
constexpr const char* kTempName = "state.tmp";
constexpr const char* kLockName = "journal.lock";
// Failures of the version or of the count limits share one message, and those of single records
// share the next.
constexpr std::string_view kCapacity = "acp_journal_corrupt: unsupported version or record capacity";
constexpr std::string_view kInvalidRecord = "acp_journal_corrupt: invalid retained record";

std::atomic<StepHook> g_hook{nullptr};

void step(std::string_view name) {
  // With no hook set, `step` does nothing.
  if (StepHook h = g_hook.load(std::memory_order_relaxed)) h(name);
}

// The path without trailing separators ("/" stays "/").
std::filesystem::path trimmed(const std::filesystem::path& p) {
  // For example "a/b//" becomes "a/b".
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Creates `dir` and every missing parent with mode 0700; an existing directory is fine.
int make_private_dirs(const std::filesystem::path& dir) {
  // An empty path succeeds without creating anything.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  // When a parent is missing, the parents are created first and then the directory is tried again.
  // For a/b/c with only "." present, c fails, then b fails, a is made, then b, then c.
  if (err == ENOENT) {
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return err;
    if (int e = make_private_dirs(parent)) return e;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  // An existing path is accepted only when it is a directory. stat follows links, and `open`
  // rejects a symlinked root later with O_NOFOLLOW.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

bool within(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// The terminal object: "text" and "text_truncated", exactly one of the string
// members "stop_reason" and "error_reason", optional "usage", and a
// "session_id" of 1 to 256 bytes only after version 1 and without a session.
bool valid_terminal(const Json& t, const State& s, const Entry& e) {
  if (!t.is_object()) return false;
  int reasons = 0;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "text" || k == "stop_reason" || k == "error_reason") {
      if (!v.is_string()) return false;
      // `reasons` counts stop_reason and error_reason, not text.
      reasons += k == "text" ? 0 : 1;
    } else if (k == "text_truncated") {
      if (!v.is_boolean()) return false;
    } else if (k == "session_id") {
      // "session_id" is refused in version 1 and on an entry that has its own session.
      if (!v.is_string() || !within(v.get_ref<const std::string&>(), 1, 256) || s.version == 1 || e.session)
        return false;
    } else if (k != "usage") {
      return false;
    }
  }
  if (!t.contains("text") || !t.contains("text_truncated") || reasons != 1) return false;
  // The size limit applies to the compact text.
  return writer::compact(t).size() <= kMaxTerminalBytes;
}

bool valid_entry(const State& s, const Entry& e) {
  if (e.tail->text.size() > limits::kReplyTailBytes) return false;
  if (e.prompt && writer::string_bytes(*e.prompt) > kMaxPromptJsonBytes) return false;
  if (!e.tools->valid()) return false;
  if (e.continued_from && !context::valid_parent(*e.continued_from)) return false;
  if (e.session_binding && !is_hex(*e.session_binding, 64)) return false;
  if (e.terminal && !valid_terminal(*e.terminal, s, e)) return false;
  // A session is allowed only from version 2 on and on an unreleased entry, and its compact size
  // plus that of the terminal must fit within `kMaxTerminalBytes`.
  if (e.session) {
    if (s.version == 1 || e.released || !e.session->valid()) return false;
    std::size_t bytes = writer::compact(e.session->to_json()).size();
    if (e.terminal) bytes += writer::compact(*e.terminal).size();
    if (bytes > kMaxTerminalBytes) return false;
  }
  return true;
}

Status check(const State& s) {
  // Only versions 1 to 3 are read.
  if (s.version < 1 || s.version > 3 || !context::validate(s.contexts) || s.entries.size() > kMaxEntries)
    return fail(std::string(kCapacity));
  std::size_t unreleased = 0;
  for (const auto& e : s.entries) unreleased += e->released ? 0 : 1;
  if (unreleased > kMaxUnreleased) return fail(std::string(kCapacity));

  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> turns;
  std::set<std::string_view> results;
  for (const auto& cow : s.entries) {
    const Entry& e = *cow;
    // The sets hold views into the entries. The triple (agent, conversation, turn) and the result
    // id must each be unique, and an issue time, when present, must not be 0.
    bool ok = within(e.agent, 1, kMaxIdentifierBytes) && within(e.conversation, 1, kMaxIdentifierBytes) &&
              within(e.turn, 1, kMaxIdentifierBytes) && turns.emplace(e.agent, e.conversation, e.turn).second &&
              results.insert(e.result_id).second && is_hex(e.result_id, 32) && e.generation != 0 &&
              is_hex(e.payload_hash, 64) && (!e.issued_at_ms || *e.issued_at_ms != 0);
    if (ok && e.released) {
      // A released entry has ended, has no terminal and names one of the two release reasons. An
      // unreleased one has a terminal exactly when it has ended.
      ok = !e.terminal && e.ended && (*e.released == "expired" || *e.released == "acknowledged");
    } else if (ok) {
      ok = e.terminal.operator bool() == e.ended.has_value();
    }
    if (!ok || !valid_entry(s, e)) return fail(std::string(kInvalidRecord));
  }
  return {};
}

// Turns left running by a previous process end as uncertain; their
// interruptions are kept for an explicit continuation.
void recover(State& state) {
  // Every unfinished entry is ended first and only then retained, because `retain_interruption`
  // finds the entry by result id and reads its terminal. It keeps only those whose terminal counts
  // as interrupted.
  std::vector<std::string> unfinished;
  for (auto& cow : state.entries) {
    if (cow->ended) continue;
    unfinished.push_back(cow->result_id);
    cow.edit().finish(Failed{std::string(kRestarted)});
  }
  for (const auto& id : unfinished) context::retain_interruption(state, id);
  context::retention::spend_unattributed_briefings(state.contexts);
}

}  // namespace

void set_step_hook(StepHook hook) { g_hook.store(hook, std::memory_order_relaxed); }

Result<State> decode(std::string_view text) {
  // Only whitespace may follow the value; the parser need not walk it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto parsed = reader::parse(text);
  if (!parsed.ok()) return fail("acp_journal_corrupt: {}", parsed.error());
  auto state = State::from_json(*parsed);
  if (!state.ok()) return fail("acp_journal_corrupt: {}", state.error());
  DV_TRY(check(*state));
  return state;
}

Result<std::pair<Journal, State>> Journal::open(const std::filesystem::path& dir) {
  // Uses the default lock limits.
  return open(dir, journal_lock::Limits{});
}

Result<std::pair<Journal, State>> Journal::open(const std::filesystem::path& given,
                                                const journal_lock::Limits& limits) {
  // Without trimming, "a/b/" would have parent_path "a/b" and fail the root comparison.
  const std::filesystem::path dir = trimmed(given);
  if (int err = make_private_dirs(dir)) return fail("acp_journal_open: {}", error_text(err));

  // Opened without following a link: the descriptor is the directory we check.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ELOOP comes from O_NOFOLLOW on a symlink, and ENOTDIR from O_DIRECTORY on a file.
  if (!dirfd) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fail("acp_journal_open: the journal root must be a directory, not a symlink");
    return fail(error_text(err));
  }
  struct stat st {};
  if (::fstat(dirfd.get(), &st) != 0) return fail(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("acp_journal_open: the journal root must be a directory, not a symlink");
  // The mode is set through the checked descriptor, not through the path.
  if (::fchmod(dirfd.get(), 0700) != 0) return fail(error_text(errno));

  // A root directory has no parent to sync.
  if (dir == dir.root_path()) return fail("acp_journal_open: missing parent");
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  {
    UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) return fail(error_text(errno));
    // Syncing the parent makes the entry of a newly created journal directory durable.
    if (::fsync(pfd.get()) != 0) return fail(error_text(errno));
  }

  auto taken = journal_lock::take(dir / kLockName, limits);
  if (!taken.ok()) {
    const auto& e = taken.error();
    // An Open failure is reported with its errno text. Every other failure counts as busy, and its
    // message depends on whether an error code came back.
    if (e.kind == journal_lock::TakeError::Kind::Open)
      return fail("acp_journal_lock: {}", e.error ? error_text(*e.error) : std::string("unknown error"));
    return fail("acp_journal_busy: another node owns this profile, or locking is unavailable: {}",
                e.error ? "lock acquisition failed due to I/O error"
                        : "lock acquisition failed because the operation would block");
  }
  Journal journal(dir, std::move(dirfd), std::move(taken).value());

  // Reads, ends unfinished turns, raises the version, and writes the snapshot back before the lock
  // file is marked.
  DV_TRY_ASSIGN(State state, journal.read());
  recover(state);
  state.raise_version_for_members();
  DV_TRY(journal.write(state));

  static constexpr char kMark[] = {'A', 'C', 'P', '1'};
  ssize_t n;
  do {
    // Writes four bytes at offset 0, retrying on EINTR. A short write is reported as EIO.
    n = ::pwrite(journal.lock_.fd(), kMark, sizeof kMark, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("acp_journal_initialize: {}", error_text(errno));
  if (n != static_cast<ssize_t>(sizeof kMark)) return fail("acp_journal_initialize: {}", error_text(EIO));
  // Once the mark is durable, `read` treats a missing snapshot as corruption. A crash before the
  // mark leaves an empty lock file, and the profile then opens as empty.
  if (::fsync(journal.lock_.fd()) != 0) return fail("acp_journal_initialize: {}", error_text(errno));
  step("lock_initialized");
  return std::pair<Journal, State>(std::move(journal), std::move(state));
}

Result<State> Journal::read() const {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
  UniqueFd fd(::openat(dirfd_.get(), kStateName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err != ENOENT) return fail("acp_journal_read: {}", error_text(err));
    struct stat st {};
    if (::fstat(lock_.fd(), &st) != 0) return fail(error_text(errno));
    // A missing snapshot is accepted only while the lock file is still empty.
    if (st.st_size != 0) return fail("acp_journal_corrupt: initialized profile is missing its snapshot");
    return State{};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("acp_journal_read: expected a regular snapshot file");

  std::string text;
  // The buffer holds one byte more than the limit, so an oversize file is caught by reading it,
  // not by trusting st_size. It starts at st_size + 1, so for st_size 100 the reads give 100 bytes
  // and then 0, and it grows in 64 KiB steps if the file grew.
  const std::size_t cap = kMaxSnapshotBytes + 1;
  text.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got == cap) break;
      text.resize(std::min(cap, got + 65536));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("acp_journal_read: {}", error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // `got` reaches `cap` only when the file holds more than kMaxSnapshotBytes bytes.
  if (got >= cap) return fail("acp_journal_read: snapshot exceeds 40 MiB");
  text.resize(got);
  return decode(text);
}

Status Journal::write(const State& state) {
  State::Encoded enc;
  state.encode(enc);
  // The size is checked before any file is touched.
  if (enc.size > kMaxSnapshotBytes) return fail("acp_journal_capacity: snapshot exceeds 40 MiB");

  const std::string target = (dir_ / kStateName).string();
  // The temporary file is created new; a leftover one is removed first.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dirfd_.get(), kTempName, kCreate, 0600));
  // A temporary file left by an earlier write is removed, and the create is tried once more.
  if (!fd && errno == EEXIST) {
    if (::unlinkat(dirfd_.get(), kTempName, 0) != 0 && errno != ENOENT)
      return fail("remove {}: {}", (dir_ / kTempName).string(), error_text(errno));
    fd.reset(::openat(dirfd_.get(), kTempName, kCreate, 0600));
  }
  if (!fd) return fail("write {}: {}", target, error_text(errno));
  step("tmp_created");
  // Every failure up to and including the rename removes the temporary file.
  auto undo = [&](int err) {
    ::unlinkat(dirfd_.get(), kTempName, 0);
    return fail("write {}: {}", target, error_text(err));
  };
  // Created new with 0600 above: the umask can only take bits away, never
  // open the file to others, so no fchmod is needed.
  if (int err = host::write_pieces(fd.get(), enc.pieces)) return undo(err);
  step("tmp_written");
  if (::fsync(fd.get()) != 0) return undo(errno);
  step("tmp_synced");
  // Flushed: nothing is written through the descriptor again. It stays open
  // as the new state file's, so that the next write's rename only unlinks.
  if (::renameat(dirfd_.get(), kTempName, dirfd_.get(), kStateName) != 0) return undo(errno);
  step("renamed");
  // The replaced file, gone from the directory, is freed once its last
  // descriptor closes: after this write, on the closer thread.
  UniqueFd replaced = std::exchange(written_, std::move(fd));
  // Syncing the directory makes the rename durable. errno is taken before `close_later`, which
  // could change it.
  const int synced = ::fsync(dirfd_.get()) == 0 ? 0 : errno;
  host::close_later(std::move(replaced));
  // On this failure the new snapshot is already in place under its name, yet the call reports an
  // error.
  if (synced != 0) return fail("sync directory {}: {}", dir_.string(), error_text(synced));
  step("dir_synced");
  return {};
}

}  // namespace reda_vovu_zira::acp::record::journal
