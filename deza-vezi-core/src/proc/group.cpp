/*
 * Decides whether a process group still has a live member by combining killpg probes with a walk
 * over /proc. signal_group wraps killpg as a three-way result. scan_group probes with signal 0
 * first, then has table::walk call a visitor for each entry. The visitor filters entries with
 * getpgid, reads each stat record with read_stat_file, parses it with parse_stat and rechecks the
 * group from the record itself. Its findings sit in locals captured by reference and are read only
 * after the walk ends; group_has_live_members turns each ScanFailure kind into a message.
 */
#include "proc/group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "proc/fd.hpp"
#include "proc/table.hpp"

namespace reda_vovu_zira::proc {

Result<bool> signal_group(pid_t pgid, int sig) {
  // Ids 0 and 1 and negative ids are refused; killpg with 0 would address the caller's own group.
  if (pgid <= 1) return fail("refusing to signal process group {}", pgid);
  if (::killpg(pgid, sig) == 0) return true;
  // ESRCH means no process is left in the group, so it is reported as false rather than as an
  // error.
  if (errno == ESRCH) return false;
  return fail("signal {} to group {}: {}", sig, pgid, errno_text(errno));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The next white-space separated piece of `text`, or empty at its end.
std::string_view next_piece(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !is_space(text[j])) ++j;
  std::string_view piece = text.substr(i, j - i);
  // The piece is consumed along with any separators before it, and the separator after it stays in
  // `text`; e.g. "  R 12" yields "R" and leaves " 12".
  text.remove_prefix(j);
  return piece;
}

ScanFailure failure(ScanFailure::Kind kind, std::string detail = {}) { return ScanFailure{kind, std::move(detail)}; }

}  // namespace

std::optional<StatFields> parse_stat(std::string_view record) {
  // Field 2, the command name, is in parentheses and may itself hold ')' or spaces, so parsing
  // starts after the last ')'; e.g. "7 (a) b) S 1 7" resumes at " S 1 7".
  auto close = record.rfind(')');
  if (record.empty() || close == std::string_view::npos) return std::nullopt;
  std::string_view rest = record.substr(close + 1);
  StatFields out;
  std::string_view state = next_piece(rest);
  if (state.size() != 1) return std::nullopt;
  out.state = state.front();
  if (next_piece(rest).empty()) return std::nullopt;  // field 4, the parent
  // Field 5, which scan_group compares again with the group it probed.
  auto pgrp = table::read_u32(next_piece(rest));
  if (!pgrp) return std::nullopt;
  out.pgrp = *pgrp;
  // Fourteen pieces, fields 6 to 19, are only required to exist, so the next piece is field 20.
  // Fields after it are not examined.
  for (int i = 0; i < 14; ++i)  // fields 6 to 19
    if (next_piece(rest).empty()) return std::nullopt;
  auto threads = table::read_u32(next_piece(rest));
  if (!threads) return std::nullopt;
  out.threads = *threads;
  return out;
}

std::variant<std::optional<std::string>, ScanFailure> read_stat_file(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // ENOENT or ESRCH means the process left between the listing and the open; that gives an empty
    // optional, not a failure.
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
    return failure(ScanFailure::Kind::stat_io, errno_text(errno));
  }
  // One byte beyond the limit is allocated so an over-long record fills the buffer, ends the loop
  // and trips the size check, while a record of exactly kMaxStatBytes passes.
  std::string buf(kMaxStatBytes + 1, '\0');
  std::size_t have = 0;
  // A single read may return only part of the record, so reads repeat until end of file or a full
  // buffer.
  while (have < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A process that vanished while its record was read.
      if (errno == ESRCH) return std::optional<std::string>();
      return failure(ScanFailure::Kind::stat_io, errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxStatBytes) return failure(ScanFailure::Kind::stat_size);
  buf.resize(have);
  return std::optional<std::string>(std::move(buf));
}

std::variant<bool, ScanFailure> scan_group(pid_t pgid, const GroupScanLimits& limits) {
  // Signal 0 delivers nothing and only tests that the group exists, so a vanished group answers
  // false without reading /proc.
  auto probe = signal_group(pgid, 0);
  if (!probe.ok()) return failure(ScanFailure::Kind::signal, probe.error());
  if (!*probe) return false;

  bool dead_seen = false;
  std::optional<ScanFailure> failed;
  bool live = false;
  // Called by table::walk for each entry; the int argument is unused. Returning stop ends the walk
  // at the first failure (kept in `failed`) or at the first live member.
  auto visit = [&](pid_t pid, int) {
    // A cheap prefilter: a pid that has vanished makes getpgid return -1, which never equals a
    // pgid above 1.
    if (::getpgid(pid) != pgid) return table::Visit::next;
    // 48 bytes hold "/proc/", any int and "/stat" with room to spare.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto record = read_stat_file(path);
    if (auto* f = std::get_if<ScanFailure>(&record)) {
      failed = std::move(*f);
      return table::Visit::stop;
    }
    auto& text = std::get<std::optional<std::string>>(record);
    if (!text) return table::Visit::next;
    auto fields = parse_stat(*text);
    if (!fields) {
      failed = failure(ScanFailure::Kind::stat_invalid);
      return table::Visit::stop;
    }
    if (static_cast<pid_t>(fields->pgrp) != pgid) return table::Visit::next;  // changed group meanwhile
    // Z marks a zombie and X a dead process. One with two or more threads is a leader whose
    // threads still run and falls through to live; with at most one it only sets dead_seen.
    if (fields->state == 'Z' || fields->state == 'X') {
      dead_seen = true;
      if (fields->threads <= 1) return table::Visit::next;
    }
    live = true;
    return table::Visit::stop;
  };
  // A value from walk means the walk itself failed, and each of its kinds maps to the ScanFailure
  // kind of the same name.
  if (auto walked = table::walk(visit, table::WalkLimits{limits.max_entries, limits.deadline})) {
    switch (walked->kind) {
      case table::WalkFailure::Kind::open_proc: return failure(ScanFailure::Kind::open_proc, walked->detail);
      case table::WalkFailure::Kind::limit: return failure(ScanFailure::Kind::limit);
      case table::WalkFailure::Kind::entry: return failure(ScanFailure::Kind::entry, walked->detail);
    }
  }
  // A failed stat read or parse leaves the scan without an answer, even though the probe saw the
  // group.
  if (failed) return std::move(*failed);
  if (live) return true;
  // Members were found, and every one was a zombie or dead with at most one thread: no live
  // member.
  if (dead_seen) return false;
  // No member was seen at all. Either the group emptied during the walk, which this probe reports
  // as false, or it still exists with no member visible in /proc, which becomes the invisible
  // failure.
  auto again = signal_group(pgid, 0);
  if (!again.ok()) return failure(ScanFailure::Kind::signal, again.error());
  if (!*again) return false;
  return failure(ScanFailure::Kind::invisible);
}

Result<bool> group_has_live_members(pid_t pgid, const GroupScanLimits& limits) {
  auto r = scan_group(pgid, limits);
  // A verdict passes through unchanged; only failures are reworded.
  if (auto* live = std::get_if<bool>(&r)) return *live;
  const auto& f = std::get<ScanFailure>(r);
  switch (f.kind) {
    case ScanFailure::Kind::signal: return fail(f.detail);
    case ScanFailure::Kind::open_proc: return fail("read /proc: {}", f.detail);
    case ScanFailure::Kind::limit: return fail("scan of /proc for group {} exceeded its limits", pgid);
    case ScanFailure::Kind::entry: return fail("read /proc: {}", f.detail);
    case ScanFailure::Kind::stat_io: return fail("read a stat record of group {}: {}", pgid, f.detail);
    case ScanFailure::Kind::stat_size: return fail("a stat record of group {} is too long", pgid);
    case ScanFailure::Kind::stat_invalid: return fail("a stat record of group {} is invalid", pgid);
    case ScanFailure::Kind::invisible: return fail("could not inspect the members of group {}", pgid);
  }
  // Reached only when f.kind holds a value outside the enumerators, since every case above
  // returns.
  return fail("scan of group {} failed", pgid);
}

}  // namespace reda_vovu_zira::proc
