/*
 * Runs the bench command from a folder listing to a summary table. `run` does every check that can
 * end the command before printing the banner: the provider, the folder's pairs, the Silero VAD,
 * the model list, the thread count and the optional diarizer. Then `bench_model` loads each model
 * in turn and feeds every pair through `measure`, which runs the job pipeline in memory and scores
 * the text. Per-recording lines go to standard output; skips and failures go to standard error.
 * The shared `output_gone` flag, set by `write_line`, stops the loops once standard output has no
 * reader.
 */
#include "transcribe/bench.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "bench/score.hpp"
#include "config/paths.hpp"
#include "device.hpp"
#include "diarize/diarizer.hpp"
#include "engine.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "job.hpp"
#include "pipeline.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "stt_model/installed.hpp"
#include "utf8.hpp"
#include "vad.hpp"

namespace deza_vezi::bench {
namespace {

namespace fs = std::filesystem;
namespace stt = deza_vezi_stt;
namespace stt_catalog = reda_vovu_zira::stt_model::catalog;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;

// The match is exact and case-sensitive, so "a.WAV" is not taken as a recording.
bool audio_extension(std::string_view ext) {
  return std::find(std::begin(kAudioExtensions), std::end(kAudioExtensions), ext) != std::end(kAudioExtensions);
}

// The extension without its dot; empty for none (".txt" alone is a name, not an extension).
std::string extension_of(const fs::path& p) {
  // "a.txt" gives ".txt" and then "txt". "a." gives "." and then an empty string, the same as no
  // extension.
  std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// `text` padded with spaces to `width` characters (not bytes) on the right.
std::string pad_right(std::string_view text, std::size_t width) {
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). "né" is 3 bytes but 2
  // characters, so a width of 4 adds 2 spaces. Text already wider than `width` is returned whole,
  // not cut.
  std::size_t chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Set once the reader of the standard output has gone (`bench | head`): the
// remaining recordings are not measured for nobody.
bool output_gone = false;

// `write_all` returns an error number. Only EPIPE or EBADF on standard output marks the reader as
// gone. Failures on standard error are ignored, since there is nowhere left to report them.
void write_line(int fd, std::string line) {
  line = reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(fd), line);
  const int e = reda_vovu_zira::host::write_all(fd, line);
  if (fd == STDOUT_FILENO && (e == EPIPE || e == EBADF)) output_gone = true;
}
void out(std::string text) { write_line(STDOUT_FILENO, std::move(text)); }
void err(std::string text) { write_line(STDERR_FILENO, std::move(text)); }

// The whole file, a regular one that memory can hold, or the reason it cannot be read.
Result<std::string> read_whole(const fs::path& path) {
  return stt::store::read_regular(path, reda_vovu_zira::host::kNoReadLimit);
}

// Whole seconds plus nanoseconds, in single precision.
float seconds_since(std::chrono::steady_clock::time_point start) {
  // The whole seconds and the remainder are converted apart and then added. For 2.5 s elapsed that
  // is 2 + 500000000 / 1e9 = 2.5.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Failing to open the folder is an error. An error partway through the listing only stops it, and
// the entries gathered so far are returned, in the directory's own unsorted order.
Result<std::vector<fs::path>> list_dir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read dir {}: {}", dir, error_text(ec.value()));
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// The diarizer of the named engine, loaded from the present sets.
Result<std::unique_ptr<stt::diarize::Diarizer>> load_diarizer(const reda_vovu_zira::host::Paths& paths,
                                                           const std::string& name, std::int32_t threads) {
  // The download hint names the speaker-diarization set for Pyannote and the Nemotron set for any
  // other engine. The missing message is given both when no sets are present and when
  // `Diarizer::load` succeeds with nothing loaded. A real load error passes through unchanged.
  DV_TRY_ASSIGN(const auto engine, stt::diarize::Engine::from_str(name));
  const std::string_view hint = engine == stt::diarize::Engine::Pyannote ? stt_catalog::kSpeakerDiarization
                                                                         : stt_catalog::kNemotronDiarization;
  const auto missing = [&] { return fail("diarization model not downloaded — `deza-vezi model download {}`", hint); };
  const auto sets = reda_vovu_zira::stt_model::diarization_if_present(paths);
  if (!sets) return missing();
  auto loaded = stt::diarize::Diarizer::load(*sets, engine, threads);
  if (!loaded.ok()) return std::move(loaded).take_error();
  if (!loaded.value()) return missing();
  return std::make_unique<stt::diarize::Diarizer>(std::move(*loaded.value()));
}

// One model over every pair; nothing here ends the command.
void bench_model(const reda_vovu_zira::host::Paths& paths, const std::string& id, const std::vector<Pair>& pairs,
                 stt::engine::Provider provider, std::int32_t threads, const std::optional<std::string>& language,
                 stt::vad::Detector& detector, const stt::diarize::Diarizer* diarizer, std::vector<Report>& reports) {
  // A model whose files are absent, or that fails to load, is left out of `reports` and so out of
  // the table. The "loading … " line has no newline, so the same stderr line ends in "ok" or
  // "FAILED".
  const auto files = reda_vovu_zira::stt_model::model_files(paths, id);
  if (!files) {
    err(fmt::format("skip {}: not downloaded\n", id));
    return;
  }
  const auto choice = stt::device::choose(stt::device::Preference::pin(provider), *files);
  err(fmt::format("loading {} on {} … ", id, choice.label()));
  auto opts = stt::engine::EngineOpts::create(threads, choice.provider);
  opts.language = language;
  auto recognizer = stt::engine::Transcriber::load(*files, opts);
  if (!recognizer.ok()) {
    err(fmt::format("FAILED: {}\n", recognizer.error()));
    return;
  }
  err("ok\n");
  // The steps are built once per model and reused for every pair, so the recognizer, VAD and
  // diarizer are shared across recordings.
  const stt::pipeline::Steps steps = stt::pipeline::steps_of(*recognizer, detector, diarizer);
  stt::job::JobParams params;
  params.language = language;
  params.diarize = diarizer != nullptr;

  Report report{.model = id};
  for (const auto& pair : pairs) {
    // A gone reader returns before the report is pushed, so the model's partial totals are dropped
    // along with the table.
    if (output_gone) return;
    auto audio = read_whole(pair.audio);
    if (!audio.ok()) {
      err(fmt::format("  {} {}: read {}: {}\n", id, pair.name, pair.audio.string(), audio.error()));
      continue;
    }
    auto reference = read_whole(pair.text);
    // An unreadable reference and one that is not valid UTF-8 take the same reporting path below,
    // so a bad text skips its recording just as a missing one does.
    if (reference.ok() && !reda_vovu_zira::utf8::valid(*reference))
      reference = fail("the text is not valid UTF-8");
    if (!reference.ok()) {
      err(fmt::format("  {} {}: read {}: {}\n", id, pair.name, pair.text.string(), reference.error()));
      continue;
    }
    auto measured = measure(*audio, *reference, pair.name, params, steps);
    if (!measured.ok()) {
      err(fmt::format("  {} {}: {}\n", id, pair.name, measured.error()));
      continue;
    }
    const Measured& m = *measured;
    // Only recordings that were read and scored add to the totals, so `n` counts successes, not
    // pairs.
    out(recording_line(id, pair.name, m.wer, m.cer, real_time_factor(m.processing_s, m.audio_s)) + "\n");
    report.n += 1;
    report.wer_sum += m.wer;
    report.cer_sum += m.cer;
    report.audio_s += m.audio_s;
    report.processing_s += m.processing_s;
  }
  // Pushed even when `n` is 0, so a loaded model with no completed recording still gets a table
  // row showing zeros.
  reports.push_back(std::move(report));
}

}  // namespace

// For each "<stem>.txt" entry, looks for an audio entry with the same stem. The text entry never
// matches itself, because "txt" is not an audio extension. With "a.mp3" listed before "a.wav",
// "a.mp3" is taken. The search is linear per text file. The stable sort keeps listing order among
// equal names.
std::vector<Pair> discover_pairs(const std::vector<fs::path>& entries) {
  std::vector<Pair> pairs;
  for (const auto& text : entries) {
    if (extension_of(text) != "txt") continue;
    const std::string stem = text.stem().string();
    if (!reda_vovu_zira::utf8::valid(stem)) continue;
    const auto audio = std::find_if(entries.begin(), entries.end(), [&](const fs::path& p) {
      return p.stem().string() == stem && audio_extension(extension_of(p));
    });
    if (audio != entries.end()) pairs.push_back(Pair{stem, *audio, text});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.name < b.name; });
  return pairs;
}

// The loop runs while `start <= size`, so the piece after the last comma is still seen. " a, ,b,"
// yields "a", "", "b", "" and returns ["a", "b"]. Empty text returns an empty list. Duplicates are
// kept.
std::vector<std::string> parse_models(std::string_view text) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = reda_vovu_zira::host::trim_space(text.substr(start, end - start));
    if (!piece.empty()) ids.emplace_back(piece);
    start = end + 1;
  }
  return ids;
}

std::vector<std::string> downloaded_models(const reda_vovu_zira::host::Paths& paths) {
  return reda_vovu_zira::stt_model::downloaded_transcription_models(paths);
}

std::string list_form(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    for (char c : ids[i]) {
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '\0': text += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            text += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          else
            text += c;
      }
    }
    text += '"';
  }
  return text + "]";
}

// 30 s of processing for 60 s of audio gives 0.50. Zero or negative audio gives 0 instead of
// dividing.
float real_time_factor(float processing_s, float audio_s) { return audio_s > 0.0f ? processing_s / audio_s : 0.0f; }

// Error rates arrive as fractions and are shown as percentages. A WER of 0.123 prints as " 12.3%".
std::string recording_line(std::string_view model, std::string_view name, float wer, float cer, float rtf) {
  return fmt::format("  {} {} wer={:>5.1f}%  cer={:>5.1f}%  rtf={:.2f}", pad_right(model, 32), pad_right(name, 16),
                     wer * 100.0f, cer * 100.0f, rtf);
}

// The header widths 34+5+10+10+9 add up to the 68-character rule.
std::string table_text(const std::vector<Report>& reports) {
  std::string text = "\n";
  text += fmt::format("{:<34}{:>5}{:>10}{:>10}{:>9}\n", "model", "n", "WER", "CER", "RTF");
  text += std::string(68, '-') + "\n";
  // WER and CER are means per recording, but RTF comes from the totals. 10 s on 20 s plus 30 s on
  // 40 s gives 40/60 = 0.67, not the mean 0.625.
  for (const auto& r : reports) {
    const float n = static_cast<float>(r.n);
    const float wer = r.n > 0 ? r.wer_sum / n * 100.0f : 0.0f;
    const float cer = r.n > 0 ? r.cer_sum / n * 100.0f : 0.0f;
    text += fmt::format("{}{:>5}{:>8.1f}% {:>8.1f}% {:>8.2f}\n", pad_right(r.model, 34), r.n, wer, cer,
                        real_time_factor(r.processing_s, r.audio_s));
  }
  return text;
}

void print_table(const std::vector<Report>& reports) { out(table_text(reports)); }

Result<Measured> measure(std::string_view audio, std::string_view reference, const std::string& name,
                         const stt::job::JobParams& params, const stt::pipeline::Steps& steps) {
  // The pair's name is the job's file name: no extension hint, the decoder
  // goes by the bytes.
  stt::job::Job job = stt::job::Job::create("bench", name, params);
  // Save and progress callbacks that do nothing keep the job in memory, with no store writes and
  // no notices.
  const stt::pipeline::Save save = [](const stt::job::Job&) {};
  const stt::pipeline::Report report = [](const stt::pipeline::Notice&) {};
  // Only `run_job` is timed. Reading the files and scoring fall outside `processing_s`.
  const auto start = std::chrono::steady_clock::now();
  auto result = stt::pipeline::run_job(job, audio, steps, save, report, "bench");
  const float processing_s = seconds_since(start);
  if (!result.ok()) return std::move(result).take_error();
  DV_TRY_ASSIGN(const float wer, stt::bench::wer(reference, result->text));
  DV_TRY_ASSIGN(const float cer, stt::bench::cer(reference, result->text));
  // If the pipeline set no duration, `audio_s` is 0 and the real-time factor later shows 0.
  return Measured{wer, cer, job.audio_duration_s.value_or(0.0f), processing_s};
}

// Everything up to the banner returns an error and prints nothing on standard output. After the
// banner, the command returns success even if every model was skipped.
Status run(const Options& options) {
  DV_TRY_ASSIGN(const fs::path dir, config::config_dir());
  const reda_vovu_zira::host::Paths paths(dir);
  DV_TRY_ASSIGN(const auto provider, stt::engine::Provider::parse(options.provider));
  DV_TRY_ASSIGN(const auto entries, list_dir(options.dir));
  const std::vector<Pair> pairs = discover_pairs(entries);
  if (pairs.empty()) return fail("no <name>.txt + audio pairs found in {}", options.dir);

  const auto silero = reda_vovu_zira::stt_model::silero_if_present(paths);
  if (!silero) return fail("Silero VAD not downloaded — `deza-vezi model download <transcription-model>`");
  DV_TRY_ASSIGN(auto detector, stt::vad::build_vad(silero->string()));

  // An explicit `--models` replaces the downloaded list outright. "--models ," parses to nothing
  // and fails below.
  const std::vector<std::string> models = options.models ? parse_models(*options.models) : downloaded_models(paths);
  if (models.empty()) return fail("no transcription models to bench (none downloaded / listed)");

  const std::int32_t threads = options.threads.value_or(stt::runtime::worker_threads());
  // A zero or negative count, such as `--threads 0`, is refused here, before any model is loaded.
  if (threads < 1) return fail("--threads must be at least 1 (got {})", threads);

  // The diarizer is loaded once and shared by every model's steps, so each model's run uses the
  // same diarizer.
  std::unique_ptr<stt::diarize::Diarizer> diarizer;
  if (options.diarizer) {
    auto loaded = load_diarizer(paths, *options.diarizer, threads);
    if (!loaded.ok()) return std::move(loaded).take_error();
    diarizer = std::move(loaded).value();
  }

  out(fmt::format("bench: {} file(s) · provider {} · threads {} · language {} · diarize {} · models {}\n\n",
                  pairs.size(), provider.debug_name(), threads, options.language.value_or("(engine default)"),
                  diarizer ? diarizer->engine_for(std::nullopt) : "off", list_form(models)));

  std::vector<Report> reports;
  for (const auto& id : models) {
    // Returning success here drops the remaining models and the table without an error.
    if (output_gone) return {};
    bench_model(paths, id, pairs, provider, threads, options.language, detector, diarizer.get(),
                reports);
  }
  if (output_gone) return {};
  print_table(reports);
  return {};
}

}  // namespace deza_vezi::bench
