/*
 * Streaming speaker diarization on two ONNX graphs. probabilities makes log-mel rows lazily
 * through the preprocessor graph and hands them to stream. stream walks the recording in chunks of
 * subsampled frames and runs the model graph on each chunk with the speaker cache's context
 * embeddings. It feeds the cache the new embeddings and averaged frame probabilities, then appends
 * the chunk's per-frame sigmoid scores. segments cuts those scores into turns, and each graph's
 * runs are serialised by its own mutex.
 */
#include "diarize/nemotron.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "diarize/nemotron/cache.hpp"
#include "diarize/nemotron/exp.hpp"
#include "diarize/nemotron/mel.hpp"
#include "log.hpp"
#include "ort_api.hpp"

namespace deza_vezi_stt::diarize::nemotron {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

auto nemotron_log() { return reda_vovu_zira::log::get("deza_vezi_stt::diarize::nemotron"); }

}  // namespace

// Rows are views into features, mel::kBins values each; a trailing partial row is dropped by the
// integer division.
Result<std::vector<float>> stream(const constants::Constants& c, std::span<const float> features,
                                  const StepRunner& step) {
  const RowSource rows = [features](std::size_t lo, std::size_t hi) -> Result<std::span<const float>> {
    return features.subspan(lo * mel::kBins, (hi - lo) * mel::kBins);
  };
  return stream(c, features.size() / mel::kBins, rows, step);
}

Result<std::vector<float>> stream(const constants::Constants& c, std::size_t frames, const RowSource& rows,
                                  const StepRunner& step) {
  const std::size_t sub = c.subsampling_factor;
  const std::size_t n = c.num_speakers;
  // Any zero count or size yields no probabilities instead of a division by zero below.
  if (frames == 0 || n == 0 || sub == 0 || c.hidden_size == 0) return std::vector<float>{};
  // d is the subsampled frame count rounded up: 1000 frames at sub 8 give 125.
  const std::size_t d = (frames + sub - 1) / sub;
  cache::SpeakerCache state(c);
  std::vector<float> out;
  out.reserve(frames * n);
  std::vector<float> context;
  std::vector<float> probs;
  std::vector<float> sig;
  for (std::size_t start = 0; start < d;) {
    const std::size_t end = std::min(start + c.chunk_length, d);
    const std::size_t chunk = end - start;
    const std::size_t lo = start * sub;
    // Mel rows run from the chunk start through the right context, clamped to the recording. With
    // sub 8, chunk_length 10 and right context 2, the first chunk covers subsampled frames 0..10
    // and mel rows 0..96. mel_length never counts the recording's last frame.
    const std::size_t hi = std::min((end + c.chunk_right_context) * sub, frames);
    const std::size_t valid_end = std::min(hi, frames - 1);
    const std::int64_t mel_length = valid_end > lo ? static_cast<std::int64_t>(valid_end - lo) : 0;
    state.context_into(context);
    // r is the number of context rows the cache holds now; the step gets them together with that
    // count.
    const std::size_t r = context.size() / c.hidden_size;

    DV_TRY_ASSIGN(const std::span<const float> chunk_mel, rows(lo, hi));
    DV_TRY_ASSIGN(const StepOut o, step(chunk_mel, hi - lo, mel_length, context, r));
    // With an owner, the outputs are read in place from the graph's tensors; without one, from the
    // vectors the step filled.
    const std::span<const float> logits = o.owner ? o.logits_view : std::span<const float>(o.logits);
    const std::span<const float> embeds = o.owner ? o.embeds_view : std::span<const float>(o.embeds);

    const std::size_t logit_rows = logits.size() / n;
    const std::size_t p_rows = logit_rows / sub;
    // Only a move into the cache reads frame probabilities: the cache rows
    // (until the first compression) and the queue rows.
    const std::size_t e_rows = embeds.size() / c.hidden_size;
    // The embeddings past the r context rows, at most chunk of them, would join the queue;
    // queue_after is the queue length after that.
    const std::size_t m = std::min(r + chunk, e_rows);
    const std::size_t queue_after = state.queue_rows() + (m - std::min(r, m));
    std::size_t need_lo = 0;
    std::size_t need_hi = 0;
    // Probabilities are computed only when the queue would exceed fifo_length, and only for the
    // rows the cache update reads; every other row of probs stays 0. The pop is at least
    // speaker_cache_update_period and at most the whole queue: with fifo_length 10, queue_after 13
    // and period 4, 4 rows move.
    if (queue_after > c.fifo_length) {
      need_lo = state.compressed() ? std::min(state.cache_rows(), p_rows) : 0;
      // Of the queue, only the rows that move read them.
      const std::size_t pop = std::min(std::max(queue_after - c.fifo_length, c.speaker_cache_update_period), queue_after);
      need_hi = std::min(state.cache_rows() + pop, p_rows);
    }
    probs.assign(p_rows * n, 0.0f);
    if (need_hi > need_lo) {
      // The sigmoids of the rows read, all at once, then each frame's mean
      // over its rows, summed in row order.
      sig.resize((need_hi - need_lo) * sub * n);
      // Rows need_lo..need_hi of probs come from the contiguous logit rows need_lo*sub to
      // need_hi*sub.
      lanes::sigmoid_all(logits.subspan(need_lo * sub * n, sig.size()), sig.data());
      for (std::size_t t = need_lo; t < need_hi; ++t) {
        float* p = probs.data() + t * n;
        const float* s = sig.data() + (t - need_lo) * sub * n;
        for (std::size_t k = 0; k < sub; ++k)
          for (std::size_t j = 0; j < n; ++j) p[j] += s[k * n + j];
        for (std::size_t j = 0; j < n; ++j) p[j] /= static_cast<float>(sub);
      }
    }

    // The cache takes this chunk's embeddings and probabilities before the next chunk asks it for
    // context, so this order must hold.
    DV_TRY(state.update(embeds, probs, r, chunk));

    // The context's logit rows are skipped. With r 3, chunk 10 and sub 8, logit rows 24..104
    // become output, clamped to what the graph returned.
    const std::size_t from = std::min(sub * r, logit_rows);
    const std::size_t to = std::min(sub * (r + chunk), logit_rows);
    // The chunk's rows join the output as probabilities while they are
    // at hand.
    const std::size_t at = out.size();
    out.resize(at + (to - from) * n);
    lanes::sigmoid_all(logits.subspan(from * n, (to - from) * n), out.data() + at);
    start = end;
  }
  // The last chunk can run past the recording, so the output is cut to frames rows of num_speakers
  // values.
  if (out.size() > frames * n) out.resize(frames * n);
  return out;
}

// For each speaker, runs of frames scoring strictly above 0.5 become turns, and a NaN counts as
// silence. Frame indices are divided by 100, so frames 150..230 give a turn from 1.5 to 2.3. Turns
// are ordered by start and then by speaker index.
std::vector<EngineTurn> segments(std::span<const float> p, std::size_t speakers) {
  std::vector<EngineTurn> turns;
  if (speakers == 0) return turns;
  const std::size_t frames = p.size() / speakers;
  for (std::size_t j = 0; j < speakers; ++j) {
    std::size_t t = 0;
    while (t < frames) {
      if (!(p[t * speakers + j] > 0.5f)) {
        ++t;
        continue;
      }
      const std::size_t a = t;
      while (t < frames && p[t * speakers + j] > 0.5f) ++t;
      turns.push_back({static_cast<float>(a) / 100.0f, static_cast<float>(t) / 100.0f, j});
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [](const EngineTurn& x, const EngineTurn& y) {
    // Starts are finite here, so the plain order is the total one.
    if (x.start != y.start) return x.start < y.start;
    return x.speaker < y.speaker;
  });
  return turns;
}

// ---- the loaded engine ------------------------------------------------------

struct Nemotron::Impl {
  constants::Constants constants;
  // Each session has its own lock, because const calls sharing this Impl may run at once.
  mutable std::mutex preprocessor_lock;
  ort_api::Session preprocessor;
  mutable std::mutex model_lock;
  ort_api::Session model;
};

namespace {

// Always opens a CPU session; on failure the error names the file.
Result<ort_api::Session> open_graph(const std::filesystem::path& path, int threads) {
  auto s = ort_api::Session::from_file(path, {.threads = threads, .cuda = false});
  if (!s.ok()) return fail("load {}: {}", path.string(), s.error());
  return s;
}

}  // namespace

// The constants must give exactly kSpeakerSlots speakers, and threads below 1 become 1. Both
// graphs load from dir into one shared Impl.
Result<Nemotron> Nemotron::load(const std::filesystem::path& dir, std::int32_t threads) {
  DV_TRY_ASSIGN(const ort_api::Runtime* rt, ort_api::ensure());
  DV_TRY_ASSIGN(constants::Constants c, constants::Constants::load(dir / "constants.npz"));
  if (c.num_speakers != kSpeakerSlots)
    return fail("Nemotron export has {} speaker slots, this build expects {}", c.num_speakers, kSpeakerSlots);
  const int n_threads = std::max<std::int32_t>(threads, 1);
  auto impl = std::make_shared<Impl>();
  impl->constants = std::move(c);
  DV_TRY_ASSIGN(impl->preprocessor, open_graph(dir / "preprocessor_core.onnx", n_threads));
  DV_TRY_ASSIGN(impl->model, open_graph(dir / "model.int8.onnx", n_threads));
  nemotron_log()->info("diarization: Nemotron 3 loaded (ONNX Runtime {}, {} threads)", rt->version, n_threads);
  Nemotron out;
  out.impl_ = std::move(impl);
  return out;
}

const constants::Constants& Nemotron::settings() const { return impl_->constants; }

Result<Probabilities> Nemotron::probabilities(std::span<const float> samples) const {
  const Impl& im = *impl_;
  // The features are made block by block as the chunk loop reaches them, so
  // a long recording never holds all of them at once.
  mel::FeatureRows features(samples, [&im](std::span<const float> input, std::size_t) -> Result<mel::Block> {
    std::lock_guard lock(im.preprocessor_lock);
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(input.size())};
    auto tensor = ort_api::Tensor::floats(input, shape);
    if (!tensor.ok()) return fail("log-mel input: {}", tensor.error());
    const std::array<const char*, 1> names{"preemphasized"};
    const std::array<const ort_api::Tensor*, 1> values{&*tensor};
    auto ran = im.preprocessor.run(names, values);
    if (!ran.ok()) return fail("log-mel graph: {}", ran.error());
    // The rows are read where the graph left them: the outputs live as long
    // as the block.
    auto outputs = std::make_shared<const ort_api::Outputs>(std::move(*ran));
    const ort_api::Tensor* log_mel = outputs->find("log_mel");
    if (log_mel == nullptr) return fail("log-mel graph has no `log_mel` output");
    auto data = log_mel->read_floats();
    if (!data.ok()) return fail("log-mel output: {}", data.error());
    return mel::Block{*data, std::move(outputs)};
  });
  const RowSource rows = [&features](std::size_t lo, std::size_t hi) { return features.rows(lo, hi); };

  const std::size_t hidden = im.constants.hidden_size;
  // Feeds the chunk as [1, mel_rows, kBins] with its length, and the context as [1, context_rows,
  // hidden] with its row count. The model lock is held from the run until return, and so.owner
  // keeps the output views valid.
  auto step = [&](std::span<const float> chunk_mel, std::size_t mel_rows, std::int64_t mel_length,
                  std::span<const float> context, std::size_t context_rows) -> Result<StepOut> {
    const std::array<std::int64_t, 3> mel_shape{1, static_cast<std::int64_t>(mel_rows),
                                                static_cast<std::int64_t>(mel::kBins)};
    const std::array<std::int64_t, 1> one{1};
    const std::array<std::int64_t, 3> ctx_shape{1, static_cast<std::int64_t>(context_rows),
                                                static_cast<std::int64_t>(hidden)};
    const std::array<std::int64_t, 1> mel_len{mel_length};
    const std::array<std::int64_t, 1> ctx_len{static_cast<std::int64_t>(context_rows)};
    auto t_mel = ort_api::Tensor::floats(chunk_mel, mel_shape);
    if (!t_mel.ok()) return fail("diarization step {}: {}", "chunk_mel", t_mel.error());
    auto t_mel_len = ort_api::Tensor::int64s(mel_len, one);
    if (!t_mel_len.ok()) return fail("diarization step {}: {}", "chunk_mel_length", t_mel_len.error());
    auto t_ctx = ort_api::Tensor::floats(context, ctx_shape);
    if (!t_ctx.ok()) return fail("diarization step {}: {}", "context_embeds", t_ctx.error());
    auto t_ctx_len = ort_api::Tensor::int64s(ctx_len, one);
    if (!t_ctx_len.ok()) return fail("diarization step {}: {}", "context_length", t_ctx_len.error());
    const std::array<const char*, 4> names{"chunk_mel", "chunk_mel_length", "context_embeds", "context_length"};
    const std::array<const ort_api::Tensor*, 4> values{&*t_mel, &*t_mel_len, &*t_ctx, &*t_ctx_len};
    StepOut so;
    std::lock_guard lock(im.model_lock);
    auto ran = im.model.run(names, values);
    if (!ran.ok()) return fail("diarization step {}: {}", "run", ran.error());
    // The chunk loop reads the outputs where the graph left them.
    auto out = std::make_shared<const ort_api::Outputs>(std::move(*ran));
    for (const char* name : {"logits", "embeds"}) {
      const ort_api::Tensor* t = out->find(name);
      if (t == nullptr) return fail("diarization step has no `{}` output", name);
      auto data = t->read_floats();
      if (!data.ok()) return fail("diarization step {}: {}", name, data.error());
      (std::string_view(name) == "logits" ? so.logits_view : so.embeds_view) = *data;
    }
    so.owner = std::move(out);
    return so;
  };
  // features.frames() is the full feature row count, so the result holds frames times num_speakers
  // values.
  DV_TRY_ASSIGN(std::vector<float> p, stream(im.constants, features.frames(), rows, step));
  return Probabilities{std::move(p), im.constants.num_speakers};
}

Result<std::vector<EngineTurn>> Nemotron::diarize(std::span<const float> samples) const {
  DV_TRY_ASSIGN(Probabilities p, probabilities(samples));
  return segments(p.values, p.speakers);
}

}  // namespace deza_vezi_stt::diarize::nemotron
