/*
 * Decodes an in-memory audio file with the FFmpeg libraries and resamples it with the speech
 * toolkit, giving 16 kHz mono floats; it also builds a mono 16-bit WAV header. MemorySource feeds
 * the file's bytes to the container reader through read and seek callbacks. Decoding holds every
 * library object so that any early return releases them. decode_to_mono_16k reads packets of one
 * audio track, drains decoded buffers through append_frame into a mono signal, checks its length
 * against max_source_samples, then hands it to resample_to_16k.
 */
#include "audio.hpp"

#include "toolkit/library.hpp"

#include "ffmpeg.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace deza_vezi_stt::audio {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

namespace {

// Size of the I/O buffer the container reader fills through MemorySource::read.
constexpr int kReadBlock = 65536;
// The toolkit counts samples in signed 32-bit integers, so no signal may exceed this length.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  // When the library cannot describe the code, the raw number is given instead.
  if (ffmpeg::api().av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

// The file's bytes as a seekable source for the container reader.
struct MemorySource {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;

  // Copies up to `size` bytes from the current position; once the position reaches the end it
  // reports end of file rather than zero bytes.
  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<MemorySource*>(opaque);
    const std::size_t left = self->data.size() - self->pos;
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buf, self->data.data() + self->pos, n);
    self->pos += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<std::int64_t>(self->data.size());
    std::int64_t target = 0;
    // AVSEEK_FORCE is only a hint, so it is masked off before the mode is chosen; AVSEEK_SIZE asks
    // for the total length and leaves the position unchanged.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return size;
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = static_cast<std::int64_t>(self->pos) + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    // A target equal to the size is allowed: it sits at the end, and the next read reports end of
    // file.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    self->pos = static_cast<std::size_t>(target);
    return target;
  }
};

// Everything the container reader and the decoder own, released in reverse.
struct Decoding {
  MemorySource source;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  Decoding() = default;
  // Copying is forbidden because two copies would free the same library objects.
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
  ~Decoding() {
    ffmpeg::api().av_frame_free(&frame);
    ffmpeg::api().av_packet_free(&packet);
    ffmpeg::api().avcodec_free_context(&codec);
    // The container is closed before the I/O context because its `pb` points at `io`; with
    // AVFMT_FLAG_CUSTOM_IO set, closing leaves `io` to be freed here.
    if (fmt) ffmpeg::api().avformat_close_input(&fmt);
    if (io) {
      // The I/O context does not own its buffer, so the buffer is freed through `io->buffer`
      // before the context itself.
      ffmpeg::api().av_freep(&io->buffer);
      ffmpeg::api().avio_context_free(&io);
    }
  }
};

// One decoded sample as a float, the way the decoder's standard conversion
// maps each native format onto -1.0 .. 1.0.
template <typename T>
inline float to_float(T v);
template <>
inline float to_float<std::uint8_t>(std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) / 128.0f; }
template <>
inline float to_float<std::int16_t>(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
template <>
inline float to_float<std::int32_t>(std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }
template <>
inline float to_float<std::int64_t>(std::int64_t v) {
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
template <>
inline float to_float<float>(float v) { return v; }
template <>
inline float to_float<double>(double v) { return static_cast<float>(v); }

// Interleaves one decoded buffer into `inter` (frame by frame, channel by
// channel) and appends the mean of each frame's channels to `mono`.
template <typename T>
void mix(const AVFrame* f, int channels, bool planar, std::vector<float>& inter, std::vector<float>& mono) {
  const int n = f->nb_samples;
  const std::size_t need = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels);
  // `inter` only grows and is reused for every frame, so a long frame's capacity serves the later
  // ones.
  if (inter.size() < need) inter.resize(need);
  if (planar) {
    for (int c = 0; c < channels; ++c) {
      // Planar formats hold each channel in its own plane `extended_data[c]`; packed formats keep
      // all channels interleaved in plane 0.
      const T* src = reinterpret_cast<const T*>(f->extended_data[c]);
      for (int i = 0; i < n; ++i) inter[static_cast<std::size_t>(i) * channels + c] = to_float<T>(src[i]);
    }
  } else {
    const T* src = reinterpret_cast<const T*>(f->extended_data[0]);
    for (std::size_t k = 0; k < need; ++k) inter[k] = to_float<T>(src[k]);
  }
  const float count = static_cast<float>(channels);
  const std::size_t base = mono.size();
  mono.resize(base + static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float* fr = inter.data() + static_cast<std::size_t>(i) * channels;
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += fr[c];
    // Each mono sample is the plain mean, so channels at 0.5 and -0.5 give 0.0.
    mono[base + static_cast<std::size_t>(i)] = sum / count;
  }
}

// Appends one decoded buffer to the mono signal; false when its sample
// format is none the decoder documents.
bool append_frame(const AVFrame* f, int channels, std::vector<float>& inter, std::vector<float>& mono) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = ffmpeg::api().av_sample_fmt_is_planar(fmt) != 0;
  // The packed form folds each planar format into its packed twin, so one case covers both layouts
  // and `planar` picks how to read them.
  switch (ffmpeg::api().av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: mix<std::uint8_t>(f, channels, planar, inter, mono); return true;
    case AV_SAMPLE_FMT_S16: mix<std::int16_t>(f, channels, planar, inter, mono); return true;
    case AV_SAMPLE_FMT_S32: mix<std::int32_t>(f, channels, planar, inter, mono); return true;
    case AV_SAMPLE_FMT_S64: mix<std::int64_t>(f, channels, planar, inter, mono); return true;
    case AV_SAMPLE_FMT_FLT: mix<float>(f, channels, planar, inter, mono); return true;
    case AV_SAMPLE_FMT_DBL: mix<double>(f, channels, planar, inter, mono); return true;
    default: return false;
  }
}

// The most source samples whose 16 kHz form still fits the toolkit's signed
// 32-bit counts.
std::int64_t max_source_samples(std::int64_t rate) {
  // At 16 kHz there is no resampling, so the limit is the 32-bit count itself.
  if (rate <= 0 || rate == 16000) return kMaxCount;
  // Resampled length is about n × 16000 / rate, plus the filter's tail.
  const std::int64_t by_output = (kMaxCount - 64) / 16000 * rate;
  // Integer division runs before the multiply: at 8000 Hz, 2147483583 / 16000 = 134217, times 8000
  // gives 1073736000; at 48000 Hz the product exceeds the 32-bit limit, so that limit is returned.
  return std::min(kMaxCount, by_output);
}

using Error = reda_vovu_zira::Error;

Error too_long(std::int64_t rate) {
  // The message quotes the same limit that the length checks compare against.
  return fail("audio too long: more than {} samples at {} Hz overflow the speech toolkit's 32-bit sample counts",
              max_source_samples(rate), rate);
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::vector<float> mono, std::int64_t rate) {
  // A 16 kHz signal is returned unchanged without loading the toolkit.
  if (rate == 16000) return mono;
  if (rate < kMinSourceRate || rate > kMaxSourceRate) return fail("unsupported source sample rate: {}", rate);
  if (static_cast<std::int64_t>(mono.size()) > max_source_samples(rate)) return too_long(rate);
  auto table = toolkit::api();
  if (!table) return fail(table.error());
  const toolkit::Api& api = **table;
  const auto in_rate = static_cast<std::int32_t>(rate);
  // The cut-off sits just under half the lower rate: 48000 Hz input gives 0.495 × 16000 = 7920 Hz.
  const float cutoff = 0.495f * static_cast<float>(std::min<std::int32_t>(in_rate, 16000));
  toolkit::LinearResampler* r = api.create_linear_resampler(in_rate, 16000, cutoff, 6);
  if (!r) return fail("unsupported source sample rate: {}", rate);
  const toolkit::ResampleOut* out =
      api.linear_resampler_resample(r, mono.data(), static_cast<std::int32_t>(mono.size()), 1);
  std::vector<float> result;
  if (out) {
    // A missing or empty result from the toolkit yields an empty signal, not an error.
    if (out->samples && out->n > 0) result.assign(out->samples, out->samples + out->n);
    api.linear_resampler_resample_free(out);
  }
  // The resampler is destroyed only after its output has been copied out.
  api.destroy_linear_resampler(r);
  return result;
}

Result<std::vector<float>> decode_to_mono_16k(std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& ext) {
  // The libraries' own diagnostics (damaged packets, odd headers) would go
  // straight to standard error; every failure that matters is our error text.
  if (!ffmpeg::library().ok()) return fail("{}", ffmpeg::library().error());
  static std::once_flag quiet;
  // The log level is set once per process, only after the library has loaded.
  std::call_once(quiet, [] { ffmpeg::api().av_log_set_level(AV_LOG_QUIET); });
  Decoding d;
  // The bytes are copied, so the reader works from memory owned by `d`.
  d.source.data.assign(bytes.begin(), bytes.end());
  auto* buffer = static_cast<std::uint8_t*>(ffmpeg::api().av_malloc(kReadBlock));
  if (!buffer) return fail("probe audio: {}", av_text(AVERROR(ENOMEM)));
  d.io = ffmpeg::api().avio_alloc_context(buffer, kReadBlock, 0, &d.source, &MemorySource::read, nullptr, &MemorySource::seek);
  if (!d.io) {
    // `d.io` is null here, so the destructor will not free this buffer and it is released
    // directly.
    ffmpeg::api().av_free(buffer);
    return fail("probe audio: {}", av_text(AVERROR(ENOMEM)));
  }
  d.fmt = ffmpeg::api().avformat_alloc_context();
  if (!d.fmt) return fail("probe audio: {}", av_text(AVERROR(ENOMEM)));
  d.fmt->pb = d.io;
  // Without this flag, closing the input would also try to free `pb`, which the destructor already
  // frees.
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension steers the reader's choice: the prober scores a name's
  // extension alongside the contents.
  const std::string hint = ext && !ext->empty() ? "audio." + *ext : std::string();
  if (int rc = ffmpeg::api().avformat_open_input(&d.fmt, hint.c_str(), nullptr, nullptr); rc < 0) {
    d.fmt = nullptr;  // freed by the failed open
    return fail("probe audio: {}", av_text(rc));
  }
  // Some containers declare their tracks only once a few packets were read.
  (void)ffmpeg::api().avformat_find_stream_info(d.fmt, nullptr);

  const int track = ffmpeg::api().av_find_best_stream(d.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // A negative value from av_find_best_stream means no usable audio track.
  if (track < 0) return fail("no default audio track");
  const AVCodecParameters* par = d.fmt->streams[track]->codecpar;
  const std::int64_t rate = par->sample_rate;
  if (rate <= 0) return fail("unknown sample rate");

  const AVCodec* codec = ffmpeg::api().avcodec_find_decoder(par->codec_id);
  if (!codec) return fail("make decoder: {}", av_text(AVERROR_DECODER_NOT_FOUND));
  d.codec = ffmpeg::api().avcodec_alloc_context3(codec);
  if (!d.codec) return fail("make decoder: {}", av_text(AVERROR(ENOMEM)));
  if (int rc = ffmpeg::api().avcodec_parameters_to_context(d.codec, par); rc < 0) return fail("make decoder: {}", av_text(rc));
  if (int rc = ffmpeg::api().avcodec_open2(d.codec, codec, nullptr); rc < 0) return fail("make decoder: {}", av_text(rc));
  d.packet = ffmpeg::api().av_packet_alloc();
  d.frame = ffmpeg::api().av_frame_alloc();
  if (!d.packet || !d.frame) return fail("decode packet: {}", av_text(AVERROR(ENOMEM)));

  // The cap applies to source samples before resampling, and it depends on the source rate.
  const std::int64_t cap = max_source_samples(rate);
  std::vector<float> inter;
  std::vector<float> mono;

  // Takes every buffer the decoder has ready; an error text on failure.
  auto drain = [&]() -> std::optional<Error> {
    for (;;) {
      const int rc = ffmpeg::api().avcodec_receive_frame(d.codec, d.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
      // Receiving continues after INVALIDDATA, so one bad buffer does not end the decode.
      if (rc == AVERROR_INVALIDDATA) continue;  // a damaged stretch: skipped
      if (rc < 0) return fail("decode packet: {}", av_text(rc));
      const int channels = d.frame->ch_layout.nb_channels;
      if (channels <= 0) {
        ffmpeg::api().av_frame_unref(d.frame);
        return fail("decoded audio has no channels");
      }
      const bool ok = append_frame(d.frame, channels, inter, mono);
      ffmpeg::api().av_frame_unref(d.frame);
      // A sample format outside the six handled ones is reported as unsupported.
      if (!ok) return fail("decode packet: {}", av_text(AVERROR_PATCHWELCOME));
      // The length is checked after every buffer, so an oversized file stops early and does not
      // decode to the end.
      if (static_cast<std::int64_t>(mono.size()) > cap) return too_long(rate);
    }
  };

  for (;;) {
    const int rc = ffmpeg::api().av_read_frame(d.fmt, d.packet);
    // An I/O error exactly at the end of the input counts as a normal end, like EOF.
    if (rc == AVERROR_EOF || (rc == AVERROR(EIO) && ffmpeg::api().avio_feof(d.io))) break;
    if (rc < 0) return fail("read packet: {}", av_text(rc));
    if (d.packet->stream_index != track) {
      // Packets of other tracks are released and skipped.
      ffmpeg::api().av_packet_unref(d.packet);
      continue;
    }
    const int sent = ffmpeg::api().avcodec_send_packet(d.codec, d.packet);
    ffmpeg::api().av_packet_unref(d.packet);
    if (sent == AVERROR_INVALIDDATA) continue;  // a malformed packet: skipped
    // EAGAIN means the decoder first wants its ready buffers taken, which `drain` does next.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return fail("decode packet: {}", av_text(sent));
    if (auto err = drain()) return std::move(*err);
  }
  // The decoder's delayed buffers belong to the signal too.
  if (ffmpeg::api().avcodec_send_packet(d.codec, nullptr) >= 0) {
    if (auto err = drain()) return std::move(*err);
  }

  // A file that opens but decodes to nothing is an error, not an empty signal.
  if (mono.empty()) return fail("decoded zero samples");
  return resample_to_16k(std::move(mono), rate);
}

std::vector<std::uint8_t> pcm16_to_wav(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate) {
  const auto n = static_cast<std::uint32_t>(pcm.size());
  // The standard 44-byte RIFF/WAVE header comes first, then the samples.
  std::vector<std::uint8_t> out(44 + pcm.size());
  std::uint8_t* p = out.data();
  // Writes the four letters of a literal and drops its closing NUL.
  auto text = [&p](const char (&s)[5]) {
    std::memcpy(p, s, 4);
    p += 4;
  };
  auto u32 = [&p](std::uint32_t v) {
    // Little-endian, least significant byte first, as RIFF requires.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto u16 = [&p](std::uint16_t v) {
    *p++ = static_cast<std::uint8_t>(v);
    *p++ = static_cast<std::uint8_t>(v >> 8);
  };
  text("RIFF");
  // The RIFF size counts everything after its own 8-byte chunk heading: the 36 remaining header
  // bytes plus the data.
  u32(n + 36);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // integer PCM
  u16(1);  // one channel
  u32(sample_rate);
  // Byte rate is two bytes per sample for one 16-bit channel: 16000 Hz gives 32000.
  u32(sample_rate * 2);
  // Block alignment: one frame is one channel of two bytes.
  u16(2);
  u16(16);
  text("data");
  u32(n);
  if (!pcm.empty()) std::memcpy(p, pcm.data(), pcm.size());
  return out;
}

}  // namespace deza_vezi_stt::audio
