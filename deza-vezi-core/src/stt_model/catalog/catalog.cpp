/*
 * Looks up speech catalog rows by id and derives download specs, listing entries and resolved
 * model files from them. Every lookup takes the rows explicitly and defaults to speech(), which
 * returns the rows installed by use_speech or else the built-in ones. spec checks transcription
 * models before diarization sets, so an id found among the models is never looked up as a set.
 */
#include "stt_model/catalog/catalog.hpp"

#include <atomic>

namespace reda_vovu_zira::stt_model::catalog {

namespace {
// Stays null until use_speech runs; the release store pairs with the acquire load so a thread that
// sees the pointer also sees the copied rows.
std::atomic<const Speech*> g_speech{nullptr};

std::uint64_t sum_of(std::span<const Artifact> files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}
}  // namespace

const Speech& speech() {
  if (const Speech* s = g_speech.load(std::memory_order_acquire)) return *s;
  return built_in_speech();
}

// Only the Speech struct is copied and is never deleted; its spans still refer to the caller's
// arrays, which is why those must live on.
void use_speech(const Speech& rows) { g_speech.store(new Speech(rows), std::memory_order_release); }

std::optional<TranscriptionModel> transcription_model(std::string_view id, const Speech& rows) {
  // Linear scan in row order; if two rows shared an id, the first would win.
  for (const auto& m : rows.models)
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<engine::SttEngine> engine_of(std::string_view id, const Speech& rows) {
  if (auto m = transcription_model(id, rows)) return m->engine;
  return std::nullopt;
}

std::optional<Tarball> tarball_of(std::string_view id, const Speech& rows) {
  if (auto m = transcription_model(id, rows)) return m->tarball;
  return std::nullopt;
}

std::optional<DiarizationSet> diarization_set(std::string_view id, const Speech& rows) {
  for (const auto& d : rows.diarization)
    if (d.id == id) return d;
  return std::nullopt;
}

std::optional<DownloadSpec> spec(std::string_view id, const Speech& rows) {
  if (auto m = transcription_model(id, rows))
    return DownloadSpec{std::string(m->dir), {m->files.begin(), m->files.end()}, true};
  if (auto d = diarization_set(id, rows))
    return DownloadSpec{std::string(d->id), {d->files.begin(), d->files.end()}, false};
  return std::nullopt;
}

std::vector<model::CatalogEntry> catalog(const Speech& rows) {
  std::vector<model::CatalogEntry> out;
  for (const auto& m : rows.models)
    out.push_back({std::string(m.id), std::string(m.label), sum_of(m.files) + rows.silero.size});
  for (const auto& d : rows.diarization) out.push_back({std::string(d.id), std::string(d.label), sum_of(d.files)});
  return out;
}

std::optional<ModelFiles> from_model_in_dir(std::string_view id, const std::filesystem::path& dir,
                                            const Speech& rows) {
  auto m = transcription_model(id, rows);
  if (!m) return std::nullopt;
  ModelFiles f;
  f.encoder = dir / std::string(m->encoder);
  f.decoder = dir / std::string(m->decoder);
  f.tokens = dir / std::string(m->tokens);
  if (m->joiner) f.joiner = dir / std::string(*m->joiner);
  // "encoder.int8.onnx" sets int8, while "encoder.onnx" leaves it false.
  f.int8 = m->encoder.find(".int8.") != std::string_view::npos;
  f.engine = m->engine;
  return f;
}

}  // namespace reda_vovu_zira::stt_model::catalog
