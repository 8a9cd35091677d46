/*
 * Provides the job commands that work on the transcription store under the config folder. `submit`
 * reads an audio file, picks a random job id and a safe stored name, and stores the audio before
 * writing a new job record. Without waiting it prints the id; with waiting it polls the store
 * until the job is Completed or Failed. `status` and `jobs` only read records. `finish` and
 * `print_result` turn a finished job into printed text or JSON, or into the job's error.
 */
#include "transcribe/commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "host/fs.hpp"
#include "host/paths.hpp"
#include "host/random.hpp"
#include "host/text.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "store.hpp"
#include "utf8.hpp"

namespace deza_vezi::transcribe {
namespace {

using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::store::Store;
using reda_vovu_zira::fail;

// Each command opens its own store from the config folder, and a failure to find that folder ends
// the command.
Result<Store> open_store() {
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  return Store(reda_vovu_zira::host::Paths(dir).transcribe_dir());
}

// The audio file whole: a regular file that memory can hold.
Result<std::string> read_input(const std::string& path) {
  // The read error is prefixed with the path given on the command line.
  auto bytes = deza_vezi_stt::store::read_regular(path, reda_vovu_zira::host::kNoReadLimit);
  if (!bytes) return fail("read {}: {}", path, bytes.error());
  return std::move(bytes).value();
}

// Flushes each line so that a job id or a status reaches a pipe right away. `err_line` needs no
// flush, because standard error is not fully buffered.
void out_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A finished job: its result printed, or its error returned.
Status finish(const Job& job, bool json) {
  // A failed job with no recorded error still fails, with "job failed".
  if (job.status == JobStatus::Completed) return print_result(job, json);
  return fail(job.error ? *job.error : std::string("job failed"));
}

}  // namespace

// Twelve random bytes become 24 lower-case hex digits after "job_", 28 characters in all, which
// matches the id column in `jobs`. Bytes 0x0a 0xff give "0aff". Without a `fill`, the host's
// random source is used, and its failure ends the submit.
Result<std::string> new_job_id(RandomFill fill) {
  unsigned char b[12];
  const Status got = fill ? fill(b, sizeof b) : reda_vovu_zira::host::random_bytes(b, sizeof b);
  if (!got.ok()) return fail("no random source for a job id: {}", got.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "job_";
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 0xF];
  }
  return id;
}

// Trailing slashes give empty parts, which are skipped. "dir/./x.wav/." gives "x.wav", "a/b/"
// gives "b", and "a/.." or "" gives "audio". Invalid UTF-8 in the name is converted by
// `utf8::lossy`.
std::string audio_name(const std::string& path) {
  // The last component that names something: "." parts are skipped, and a
  // path that ends in ".." (or has no component) names no file.
  std::string_view last;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string_view part = std::string_view(path).substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return "audio";
  std::string name = reda_vovu_zira::utf8::lossy(last);
  // The job's own files keep their names.
  if (name == "job.json" || name == "job.json.tmp" || name == "attempts") name = "audio_" + name;
  return name;
}

Status submit(const std::string& file, bool wait, bool json, bool diarize, std::optional<std::int32_t> speakers,
              const Limits& limits) {
  DV_TRY_ASSIGN(const Store store, open_store());
  DV_TRY_ASSIGN(const std::string bytes, read_input(file));
  const std::string name = audio_name(file);
  DV_TRY_ASSIGN(const std::string id, new_job_id());
  // The audio goes in before the record, so a failed `put_audio` leaves no job behind.
  DV_TRY(store.put_audio(id, bytes, name));
  deza_vezi_stt::job::JobParams params;
  // Asking for a speaker count turns diarization on by itself.
  params.diarize = diarize || speakers.has_value();
  params.num_speakers = speakers;
  DV_TRY(store.write_job(Job::create(id, name, std::move(params))));
  if (!wait) {
    // Only the id goes to standard output, so a script can capture it. The guidance goes to
    // standard error.
    out_line(id);
    err_line(fmt::format("submitted — track with `deza-vezi transcribe status {}` (needs `deza-vezi run`)", id));
    return {};
  }
  err_line(fmt::format("submitted {} — waiting…", id));
  while (true) {
    // Sleeps before every read, including the first. There is no time limit: while the job stays
    // Pending or Running this waits, and a record that cannot be read ends the wait with its
    // error.
    std::this_thread::sleep_for(limits.poll);
    DV_TRY_ASSIGN(const Job job, store.read_job(id));
    if (job.status == JobStatus::Completed || job.status == JobStatus::Failed) return finish(job, json);
  }
}

Status status(const std::string& job_id, bool json) {
  DV_TRY_ASSIGN(const Store store, open_store());
  // Refusing "", ".", ".." and any slash keeps `job_dir` to a single entry inside the store. An
  // existence check that errors is reported as an unknown job as well.
  const bool plain = !job_id.empty() && job_id != "." && job_id != ".." &&
                     job_id.find('/') == std::string::npos;
  std::error_code ec;
  if (!plain || !std::filesystem::exists(store.job_dir(job_id), ec) || ec)
    return fail("unknown job: {}", job_id);
  DV_TRY_ASSIGN(const Job job, store.read_job(job_id));
  // An unfinished job prints only its status name and counts as success.
  if (job.status == JobStatus::Pending || job.status == JobStatus::Running) {
    out_line(deza_vezi_stt::job::status_name(job.status));
    return {};
  }
  return finish(job, json);
}

Status jobs() {
  DV_TRY_ASSIGN(const Store store, open_store());
  std::vector<std::string> ids = store.list_job_ids();
  if (ids.empty()) {
    out_line("no jobs");
    return {};
  }
  // Sorted so the listing does not depend on directory order. The whole text is gathered first and
  // written once.
  std::sort(ids.begin(), ids.end());
  const bool terminal = reda_vovu_zira::host::is_terminal(STDOUT_FILENO);
  std::string out;
  for (const std::string& id : ids) {
    auto job = store.read_job(id);
    if (job) {
      out += reda_vovu_zira::host::visible_if(
          terminal, fmt::format("{:<28} {:<10} {}", id, deza_vezi_stt::job::status_name(job->status), job->audio_file));
    } else if (store.refuses_job_file(id)) {
      // A link, a special file or an oversized one is never read, but it is shown.
      out += reda_vovu_zira::host::visible_if(terminal, fmt::format("{:<28} unreadable", id));
    } else {
      continue;  // a record that does not decode is left out
    }
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

// JSON output is written as given. Plain text goes through `visible_if`, told whether standard
// output is a terminal.
Status print_result(const Job& job, bool json) {
  const auto result = deza_vezi_stt::pipeline::result_for(job);
  if (json) {
    out_line(deza_vezi_stt::result::to_text(result));
    return {};
  }
  out_line(reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(STDOUT_FILENO), result.text));
  return {};
}

}  // namespace deza_vezi::transcribe
