// The job store: one private directory per job under the profile's
// transcribe directory, holding `job.json` and the job's audio. No index and
// no lock: `job.json` is always replaced whole (a synced temporary sibling
// renamed over it), so a reader in any process sees an old or a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"
#include "result.hpp"

namespace deza_vezi_stt::store {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// The largest `job.json` that is read or written; a larger one, a link or
// anything but a regular file in its place is never read: the job is
// unreadable. It is far above the record of the longest audio a job takes
// (some 50-70 MiB with word timings), and a record that would pass it is
// never written: the write fails with `too_large_text` instead.
inline constexpr std::size_t kMaxJobFileBytes = std::size_t{256} << 20;

// "the transcript is too large to record (N bytes)": the error of a record
// `write_job` refuses, N being the record's size.
std::string too_large_text(std::uint64_t bytes);
// Whether `write_job` refused the record as too large.
bool refused_as_too_large(const Status& written);

class Store {
 public:
  // `max_record` bounds the records read and written (kMaxJobFileBytes but
  // in tests).
  explicit Store(std::filesystem::path root, std::size_t max_record = kMaxJobFileBytes)
      : root_(std::move(root)), max_record_(max_record) {}

  const std::filesystem::path& root() const { return root_; }

  // root/ID; touches nothing.
  std::filesystem::path job_dir(std::string_view id) const;
  // The job directories that hold a regular `job.json`, in directory order.
  std::vector<std::string> list_job_ids() const;
  // Reads root/ID/job.json, opened without following a link, only when it
  // is a regular file of at most the store's bound.
  Result<job::Job> read_job(std::string_view id) const;
  // True when root/ID/job.json is there but is a file `read_job` never
  // reads: a link, not a regular file, or larger than the store's bound.
  bool refuses_job_file(std::string_view id) const;
  // Replaces root/ID/job.json with the record; one larger than the store's
  // bound is not written (`too_large_text`), and job.json stays as it was.
  Status write_job(const job::Job& job) const;
  // The same, reusing (and keeping) the text of finished chunks that an
  // earlier write of the same run encoded.
  Status write_job(const job::Job& job, job::ChunkTexts& texts) const;
  // Writes the audio as root/ID/NAME and returns that path.
  Result<std::filesystem::path> put_audio(std::string_view id, std::string_view bytes, std::string_view name) const;
  Result<std::string> read_audio(const job::Job& job) const;

 private:
  // Creates root (0700 when new) and root/ID (0700); refuses links.
  Result<std::filesystem::path> make_job_dir(std::string_view id) const;
  Status write_job_with(const job::Job& job, job::ChunkTexts* texts) const;

  std::filesystem::path root_;
  std::size_t max_record_;
};

enum class Links { follow, refuse };

// Reads a whole regular file of at most `limit` bytes; a directory, FIFO or
// device is refused at once rather than read, a larger file before anything
// is read ("File too large"), and with Links::refuse a link in its place.
// A file that memory cannot hold is "not enough memory to hold N bytes";
// any other error is the system's reason.
Result<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, Links links = Links::follow);

}  // namespace deza_vezi_stt::store
