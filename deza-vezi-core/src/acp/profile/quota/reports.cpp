/*
 * Keeps the most recent window per id that an agent reported during its turns, in a JSON file
 * named after the profile's storage directory. `observe` takes a file lock, reads the stored map,
 * drops expired windows, inserts the new one and rewrites the file atomically. `stored` reads
 * without the lock and turns the windows still current into a "turn" quota. A window's lifetime
 * comes from `expiry`, which `current` compares against the present time. Failures are logged and
 * then treated as an empty or unchanged store rather than returned.
 */
#include "acp/profile/quota/reports.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>

#include "acp/record/reader.hpp"
#include "atomic.hpp"
#include "host/fs.hpp"
#include "journal_lock.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::profile::quota::reports {

namespace {

const std::shared_ptr<spdlog::logger>& reports_log() {
  static const auto l = log::get("reda_vovu_zira::acp::profile::quota::reports");
  return l;
}

// Appends to the whole path instead of replacing an extension, so "/p/work" becomes
// "/p/work.quota.json".
std::filesystem::path with_suffix(const std::filesystem::path& directory, std::string_view suffix) {
  std::filesystem::path p = directory;
  p += suffix;
  return p;
}

// Each top-level key maps to a window object that also carries "observed_at_ms"; one malformed
// entry fails the whole report.
Result<std::map<std::string, Observed>> parse_report(std::string_view text) {
  DV_TRY_ASSIGN(Json doc, record::reader::parse(text));
  if (!doc.is_object()) return record::reader::invalid_type(doc, "a map");
  std::map<std::string, Observed> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& v = it.value();
    if (!v.is_object()) return record::reader::invalid_type(v, "struct Observed");
    auto at = v.find("observed_at_ms");
    if (at == v.end()) return fail("missing field `observed_at_ms`");
    DV_TRY_ASSIGN(std::uint64_t observed, record::reader::u64(*at));
    DV_TRY_ASSIGN(Window w, window_from_json(v));
    out.insert_or_assign(it.key(), Observed{std::move(w), observed});  // a later key wins
  }
  return out;
}

// Reads at most `size` bytes and trims the buffer to what was read; end of file only sets failbit,
// so a short file is not an error.
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("{}", host::error_text(errno));
  std::string text(size, '\0');
  f.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(f.gcount()));
  if (f.bad()) return fail("{}", host::error_text(errno));
  return text;
}

}  // namespace

std::filesystem::path report_path(const std::filesystem::path& directory) { return with_suffix(directory, ".quota.json"); }
std::filesystem::path lock_path(const std::filesystem::path& directory) { return with_suffix(directory, ".quota.lock"); }

TurnReports TurnReports::of(const std::filesystem::path& directory, WindowOf window_of) {
  return TurnReports{report_path(directory), window_of, {}};
}

// With no duration the span is 604800000 ms, seven days. Both multiplication and addition saturate
// at the maximum instead of wrapping. The earlier of the end and the reset time wins: a 300-minute
// window observed at 1000000 ends at 19000000, or at 5000000 if it resets then.
std::uint64_t expiry(const Window& w, std::uint64_t observed_at_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t span = 604800000;
  if (w.duration_mins) span = *w.duration_mins > kMax / 60000 ? kMax : *w.duration_mins * 60000;
  const std::uint64_t end = observed_at_ms > kMax - span ? kMax : observed_at_ms + span;
  return w.resets_at_ms ? std::min(*w.resets_at_ms, end) : end;
}

std::map<std::string, Observed> read(const std::filesystem::path& path, const Limits& limits) {
  struct stat st {};
  // A missing file, or any stat failure, reads as empty without a log line.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Preset to the oversize error so that a file whose stat size is over the bound skips reading
  // and is logged below.
  Result<std::map<std::string, Observed>> got = fail("larger than its bound");
  if (static_cast<std::uint64_t>(st.st_size) <= limits.max_file_bytes) {
    // Read one byte past the bound so a file that grew since is refused too.
    auto text = read_bounded(path, limits.max_file_bytes + 1);
    if (!text) got = std::move(text).take_error();
    else if (text->size() > limits.max_file_bytes) got = fail("larger than its bound");
    else got = parse_report(*text);
  }
  if (!got) {
    reports_log()->warn("acp: ignoring an unreadable quota report {}: {}", path.string(), got.error());
    return {};
  }
  // Labels are rebuilt from id and duration, so whatever label the file holds is discarded.
  for (auto& [id, o] : *got) o.window.label = label(o.window.id, o.window.duration_mins);
  return std::move(got).value();
}

// `std::map` iterates in key order, so ids come out sorted and the text is stable for equal
// contents.
std::string write_text(const std::map<std::string, Observed>& windows) {
  Json doc = Json::object();
  for (const auto& [id, o] : windows) {
    Json v = to_json(o.window);
    v["observed_at_ms"] = o.observed_at_ms;
    doc[id] = std::move(v);
  }
  return json::compact(doc);
}

void TurnReports::observe(const Json& update, std::uint64_t now_ms) const {
  if (window_of == nullptr) return;
  std::optional<Window> window = window_of(update);
  if (!window) return;
  // The report path ends in ".quota.json", so replacing its extension gives the same
  // "<directory>.quota.lock" that `forget` locks.
  auto lock = journal_lock::take(std::filesystem::path(path).replace_extension("lock"),
                                 journal_lock::Limits{limits.lock_wait, std::chrono::milliseconds(20)});
  if (!lock) {
    reports_log()->warn("acp: cannot keep the profile's quota report: the quota report store is busy");
    return;
  }
  // Read and rewrite happen under the lock, so two observers cannot drop each other's windows.
  std::map<std::string, Observed> windows = read(path, limits);
  std::erase_if(windows, [&](const auto& e) { return !current(e.second, now_ms); });
  // The id is copied out before the window is moved into the map.
  std::string id = window->id;
  windows.insert_or_assign(std::move(id), Observed{std::move(*window), now_ms});
  // Written with mode 0600; a failed write is only logged and leaves the previous file.
  Status written = atomic::write(path, write_text(windows), 0600);
  if (!written) reports_log()->warn("acp: cannot keep the profile's quota report: {}", written.error());
}

// Reads without taking the lock.
std::optional<Quota> stored(const std::filesystem::path& directory, std::uint64_t now_ms, const Limits& limits) {
  std::map<std::string, Observed> windows = read(report_path(directory), limits);
  Quota q;
  q.limits_source = std::string(kSourceTurn);
  // Starts at the maximum so the minimum below becomes the time of the oldest current window.
  q.observed_at_ms = std::numeric_limits<std::uint64_t>::max();
  for (auto& [id, o] : windows) {
    if (!current(o, now_ms)) continue;
    q.observed_at_ms = std::min(q.observed_at_ms, o.observed_at_ms);
    q.limits.push_back(std::move(o.window));
  }
  if (q.limits.empty()) return std::nullopt;
  return q;
}

// Takes the same lock as `observe`, so a removal cannot interleave with a rewrite in progress.
void forget(const std::filesystem::path& directory, const Limits& limits) {
  auto lock = journal_lock::take(lock_path(directory),
                                 journal_lock::Limits{limits.lock_wait, std::chrono::milliseconds(20)});
  if (!lock) {
    reports_log()->warn("acp: cannot forget the profile's quota reports: the store is busy");
    return;
  }
  std::error_code ec;
  // With an error code, removing an already absent file returns false without setting `ec`, so
  // only real failures are logged.
  std::filesystem::remove(report_path(directory), ec);
  if (ec) reports_log()->warn("acp: cannot forget the profile's quota reports: {}", ec.message());
}

}  // namespace reda_vovu_zira::acp::profile::quota::reports
