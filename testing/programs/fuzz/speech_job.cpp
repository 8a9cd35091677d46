// The speech job file (`job.json`) and the result built from it. A record
// that reads is written back and reads again to the same text, written whole,
// in drained pieces and gathered with kept chunk texts alike; the job store
// reads the file as the text reader does (its refusal names the file) and
// writes it back as those bytes. The record's result reads as JSON in its
// text form and agrees with its value form (the text's numbers are the
// value's 32-bit floats); a record that does not read gets the reader's
// error, and an audio file name that is not a plain name is never read.
#include <string>

#include "check.hpp"
#include "json.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "result/record.hpp"
#include "result/value.hpp"
#include "store.hpp"

namespace json = reda_vovu_zira::json;
namespace job = deza_vezi_stt::job;
namespace result = deza_vezi_stt::result;
namespace store = deza_vezi_stt::store;

namespace {

// The text form's value against the value form: the same keys in the same
// order, and numbers equal as 32-bit floats (a value that is not finite is
// null in both).
bool agrees(const json::Json& text, const json::Json& value) {
  if (value.is_number_float()) {
    return text.is_number() && static_cast<float>(text.get<double>()) == static_cast<float>(value.get<double>());
  }
  if (value.is_object()) {
    if (!text.is_object() || text.size() != value.size()) return false;
    for (auto a = text.begin(), b = value.begin(); b != value.end(); ++a, ++b)
      if (a.key() != b.key() || !agrees(a.value(), b.value())) return false;
    return true;
  }
  if (value.is_array()) {
    if (!text.is_array() || text.size() != value.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!agrees(text[i], value[i])) return false;
    return true;
  }
  return text == value;
}

bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string read_back(const std::filesystem::path& path) {
  auto text = store::read_regular(path, store::kMaxJobFileBytes);
  FUZZ_CHECK(text.ok());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const store::Store jobs(fuzz::scratch_dir() / "transcribe");
  const std::filesystem::path file = jobs.job_dir("job") / "job.json";
  std::filesystem::create_directories(file.parent_path());
  fuzz::write_file(file, text);

  auto decoded = job::decode(text);
  auto stored = jobs.read_job("job");
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().empty());
    FUZZ_CHECK(!stored.ok() && stored.error() == "decode " + file.string() + ": " + decoded.error());
    return 0;
  }
  FUZZ_CHECK(stored.ok());
  const std::string encoded = job::encode(*decoded);
  FUZZ_CHECK(job::encode(*stored) == encoded);
  auto again = job::decode(encoded);
  FUZZ_CHECK(again.ok() && job::encode(*again) == encoded);

  // Drained in the smallest pieces, and gathered with kept texts, twice.
  std::string drained, rest;
  job::encode_into(
      rest, *decoded, [](void* ctx, std::string_view t) { *static_cast<std::string*>(ctx) += t; }, &drained, 1);
  FUZZ_CHECK(drained + rest == encoded);
  job::ChunkTexts texts;
  for (int round = 0; round < 2; ++round) {
    std::string out, gathered;
    for (std::string_view piece : job::encode_gathered(out, *decoded, texts)) gathered += piece;
    FUZZ_CHECK(gathered == encoded);
  }

  // The store writes the record under the job's own id (here "job").
  job::Job record = std::move(decoded).value();
  record.id = "job";
  const std::string as_job = job::encode(record);
  FUZZ_CHECK(jobs.write_job(record).ok());
  FUZZ_CHECK(read_back(file) == as_job);
  FUZZ_CHECK(jobs.write_job(record, texts).ok());
  FUZZ_CHECK(read_back(file) == as_job);
  auto reread = jobs.read_job("job");
  FUZZ_CHECK(reread.ok() && job::encode(*reread) == as_job);

  auto audio = jobs.read_audio(record);
  if (!plain_name(record.audio_file)) {
    FUZZ_CHECK(!audio.ok() && audio.error().ends_with(": not a file of the job's directory"));
  } else if (!audio.ok()) {
    FUZZ_CHECK(!audio.error().empty());
  }

  // The result, in its text form and its value form.
  const result::VerboseJson verbose = deza_vezi_stt::pipeline::result_for(record);
  const std::string result_text = result::to_text(verbose);
  auto read = json::read(result_text);
  FUZZ_CHECK(read && read->is_object());
  FUZZ_CHECK(agrees(*read, result::to_value(verbose)));
  (void)deza_vezi_stt::pipeline::partial_transcript(record);
  return 0;
}
