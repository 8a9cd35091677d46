/*
 * Holds realtime transcription sessions keyed by request id, fed one frame at a time through
 * on_event. Append, update and commit all go through with_session or sweep_and_lock, which first
 * drop idle sessions and then work under the one table mutex. Base64 audio is decoded into a
 * per-thread scratch buffer before the lock is taken. A commit takes the session out of the table
 * under the lock, then writes the WAV audio and a job record with no lock held. Every refused
 * commit is answered with an error frame.
 */
#include "session.hpp"

#include <array>
#include <initializer_list>
#include <span>

#include "audio.hpp"
#include "host/random.hpp"
#include "job.hpp"
#include "log.hpp"

namespace deza_vezi_stt::session {
namespace {

namespace json = reda_vovu_zira::json;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

auto session_log() { return reda_vovu_zira::log::get("deza_vezi_stt::session"); }

// Every queued job stores its audio under this one name inside its own job directory.
constexpr std::string_view kAudioName = "audio.wav";
// Used when an update omits the rate or gives one outside 8000 to 48000 Hz.
constexpr std::uint32_t kDefaultRate = 16000;
// A decoding buffer kept between chunks is given back when it grew past this.
constexpr std::size_t kScratchKeep = std::size_t{4} << 20;

// 0x80 marks a byte that is not a base64 digit ("=" included).
constexpr std::array<std::uint8_t, 256> kDigits = [] {
  // Every entry starts as the 0x80 flag and the alphabet then overwrites its 64 characters with 0
  // to 63. A lookup therefore gives either a digit value or a set bit 7, never both.
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// Padding is reported first, then printable ASCII is shown as the character and any other byte in
// hex, for example "byte 0x0a at offset 5".
std::string describe_byte(char c, std::size_t offset) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '=') return fmt::format("padding at offset {} before the end", offset);
  if (u >= 0x21 && u < 0x7f) return fmt::format("'{}' at offset {} is not a base64 digit", c, offset);
  return fmt::format("byte 0x{:02x} at offset {} is not a base64 digit", u, offset);
}

// The first offending byte of a group of four known to hold one.
std::string bad_group(std::string_view text, std::size_t at) {
  // Only looks at the four bytes from `at`, so the caller must pass a group that really holds a
  // bad byte. The fallback text is for when no such byte is found.
  for (std::size_t k = at; k < at + 4; ++k)
    if (kDigits[static_cast<unsigned char>(text[k])] & 0x80) return describe_byte(text[k], k);
  return "not base64";
}

// Accepts 1 to 16 ASCII letters, digits, hyphens or underscores. "en-US" passes, "en US" fails on
// the space, and a 17-character tag fails on length.
bool valid_language(std::string_view tag) {
  if (tag.empty() || tag.size() > 16) return false;
  for (const char c : tag) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The member at `path` below the frame, through objects only; none when any
// step is missing or not an object.
const json::Json* member_at(const json::Json& frame, std::initializer_list<const char*> path) {
  // An empty path returns the frame itself.
  const json::Json* at = &frame;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The update's settings, read before the table is locked.
struct Settings {
  // These defaults match Buf's, so a session whose update leaves a setting out ends up as if it
  // had never been updated.
  std::uint32_t sample_rate = kDefaultRate;
  bool diarize = false;
  std::optional<std::int32_t> num_speakers;
  std::optional<std::string> language;
};

Settings read_settings(const json::Json& frame) {
  Settings s;
  // A rate outside 8000 to 48000 (96000, say) or a non-integer keeps 16000 rather than failing the
  // update.
  if (const auto* v = member_at(frame, {"session", "input_sample_rate"})) {
    if (auto rate = json::as_u64(*v); rate && *rate >= 8000 && *rate <= 48000)
      s.sample_rate = static_cast<std::uint32_t>(*rate);
  }
  // A diarize value that is not a boolean counts as false.
  if (const auto* v = member_at(frame, {"session", "diarize"})) s.diarize = json::as_bool(*v).value_or(false);
  if (const auto* v = member_at(frame, {"session", "num_speakers"})) {
    // Only counts a signed 32-bit integer can hold; anything wider is absent.
    if (auto n = json::as_i64(*v); n && *n >= INT32_MIN && *n <= INT32_MAX) s.num_speakers = static_cast<std::int32_t>(*n);
  }
  if (const auto* v = member_at(frame, {"session", "input_audio_transcription", "language"})) {
    // A non-string language is ignored silently. A malformed string is logged by its length only,
    // never by its content.
    if (auto tag = json::as_str(*v)) {
      if (valid_language(*tag))
        s.language = std::string(*tag);
      else
        session_log()->warn("transcribe: ignoring a malformed language tag ({} bytes)", tag->size());
    }
  }
  return s;
}

// The default RandomFill when the constructor gets none.
Status real_random(unsigned char* buf, std::size_t len) { return reda_vovu_zira::host::random_bytes(buf, len); }

}  // namespace

// An existing session is returned even when the table is full; only a new id is refused. With 32
// sessions held and a limit of 32, a 33rd id gets null, and a max_sessions of 0 refuses every new
// id.
Buf* get_or_new(Table& table, std::string_view request_id, std::size_t max_sessions, Clock::time_point now) {
  if (auto it = table.find(request_id); it != table.end()) return &it->second;
  if (table.size() >= max_sessions) return nullptr;
  Buf fresh;
  fresh.last_activity = now;
  return &table.emplace(std::string(request_id), std::move(fresh)).first->second;
}

std::uint64_t cap_seconds(std::size_t audio_cap, std::uint32_t sample_rate) {
  // Guards the division. Each sample is two bytes, so a cap of 134217728 at 16000 Hz gives
  // 134217728 / 2 / 16000 = 4194 s.
  if (sample_rate == 0) return 0;
  return static_cast<std::uint64_t>(audio_cap) / 2 / sample_rate;
}

Status decode_base64_into(std::string_view text, std::string& out) {
  // Empty input succeeds and appends nothing.
  if (text.empty()) return {};
  // Checked before `out` is touched, so a bad length leaves it unchanged.
  if (text.size() % 4 != 0) return fail("its length {} is not a multiple of 4", text.size());
  const std::size_t groups = text.size() / 4;
  const std::size_t base = out.size();
  // Reserves three bytes per group, padding included, and trims the padding at the end. Eight
  // characters with one "=" reserve 6 bytes and keep 5.
  out.resize(base + groups * 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());

  // Every group but the last holds four digits.
  for (std::size_t g = 0; g + 1 < groups; ++g, src += 4, dst += 3) {
    const std::uint32_t a = kDigits[src[0]], b = kDigits[src[1]], c = kDigits[src[2]], d = kDigits[src[3]];
    if ((a | b | c | d) & 0x80) {
      out.resize(base);
      return fail(bad_group(text, g * 4));
    }
    // Four 6-bit digits pack into 24 bits, which become three bytes, most significant first.
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }

  // The last group may end in one or two padding characters.
  const std::size_t at = (groups - 1) * 4;
  std::size_t pad = 0;
  // A "=" in the third place counts as padding only when the fourth is "=" too. Otherwise the
  // digit check below rejects it.
  if (src[3] == '=') pad = src[2] == '=' ? 2 : 1;
  for (std::size_t k = 0; k < 4 - pad; ++k) {
    if (kDigits[src[k]] & 0x80) {
      out.resize(base);
      return fail(describe_byte(static_cast<char>(src[k]), at + k));
    }
  }
  const std::uint32_t a = kDigits[src[0]], b = kDigits[src[1]];
  // Padded places count as zero bits.
  const std::uint32_t c = pad < 2 ? kDigits[src[2]] : 0, d = pad < 1 ? kDigits[src[3]] : 0;
  // Bits the data does not use must be zero. With two pads, a and b give 12 bits of which 8 are
  // used, so b's low 4 bits must be clear. With one pad, 18 bits hold 16, so c's low 2 bits must
  // be clear.
  if ((pad == 2 && (b & 0x0f) != 0) || (pad == 1 && (c & 0x03) != 0)) {
    out.resize(base);
    return fail("the last digit at offset {} carries bits past the end of the data", at + 3 - pad);
  }
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  dst[0] = static_cast<unsigned char>(v >> 16);
  if (pad < 2) dst[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) dst[2] = static_cast<unsigned char>(v);
  // Drops the bytes reserved for padding.
  out.resize(out.size() - pad);
  return {};
}

Sessions::Sessions(store::Store store, Send send, Limits limits, Now now, RandomFill random)
    : store_(std::move(store)),
      send_(std::move(send)),
      limits_(limits),
      now_(std::move(now)),
      random_(random ? std::move(random) : RandomFill(real_random)) {}

Clock::time_point Sessions::now() const { return now_ ? now_() : Clock::now(); }

std::unique_lock<std::mutex> Sessions::lock() { return std::unique_lock<std::mutex>(mutex_); }

// Drops every session whose last activity is at least `idle` old before the caller's work, so
// stale sessions never count against max_sessions. The lock comes back still held.
std::unique_lock<std::mutex> Sessions::sweep_and_lock() {
  std::unique_lock<std::mutex> held(mutex_);
  const auto t = now();
  std::erase_if(table_, [&](const auto& entry) { return t - entry.second.last_activity >= limits_.idle; });
  return held;
}

// Callers log this only after releasing the table lock.
void Sessions::dropped(std::string_view request_id) const {
  session_log()->warn("transcribe: {} sessions in flight — dropping {}", limits_.max_sessions, request_id);
}

// Only a commit can yield a job id; every other frame yields none.
std::optional<std::string> Sessions::on_event(const json::Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto type_it = frame.find("type");
  const auto id_it = frame.find("request_id");
  if (type_it == frame.end() || id_it == frame.end() || !type_it->is_string() || !id_it->is_string())
    return std::nullopt;
  const auto& type = type_it->get_ref<const std::string&>();
  const auto& id = id_it->get_ref<const std::string&>();
  if (type == "input_audio_buffer.append") {
    const auto audio = frame.find("audio");
    if (audio == frame.end() || !audio->is_string()) return std::nullopt;
    append(id, audio->get_ref<const std::string&>());
  } else if (type == "input_audio_buffer.commit") {
    return commit(id);
  } else if (type == "input_audio_buffer.clear") {
    clear(id);
  } else if (type == "transcription_session.update") {
    update(id, frame);
  }
  return std::nullopt;
}

template <typename F>
void Sessions::with_session(std::string_view request_id, F&& f) {
  // A full table is only noted under the lock and logged after the lock is released.
  bool full = false;
  {
    auto held = sweep_and_lock();
    // Read after the sweep, so the sweep's own `now` and this refresh may differ.
    const auto t = now();
    if (Buf* buf = get_or_new(table_, request_id, limits_.max_sessions, t)) {
      buf->last_activity = t;
      f(*buf);
    } else {
      full = true;
    }
  }
  if (full) dropped(request_id);
}

void Sessions::append(std::string_view request_id, std::string_view audio_base64) {
  // Judged from the length alone: a text that cannot fit is never decoded.
  const bool too_long = audio_base64.size() / 4 * 3 > limits_.audio_cap;
  // One decoding buffer per thread, reused from chunk to chunk.
  thread_local std::string scratch;
  // Decoding happens here, before the lock is taken. An over-long text skips decoding, and
  // `decoded` stays successful so the length refusal applies.
  scratch.clear();
  Status decoded;
  if (!too_long) decoded = decode_base64_into(audio_base64, scratch);

  std::optional<std::string> refused;
  with_session(request_id, [&](Buf& buf) {
    // Once a session is refused, its later chunks are dropped silently, though they still refresh
    // its activity.
    if (buf.error) return;
    if (!decoded.ok()) {
      refused = fmt::format("an audio chunk is not valid base64 ({})", decoded.error());
    } else if (too_long || scratch.size() > limits_.audio_cap - std::min(buf.audio.size(), limits_.audio_cap)) {
      refused = fmt::format(
          "the audio is longer than this node takes in one session ({} s at {} Hz); none of it was transcribed",
          cap_seconds(limits_.audio_cap, buf.sample_rate), buf.sample_rate);
    } else {
      buf.audio.append(scratch);
      return;
    }
    // Frees the held audio at once. The error stays until a commit, clear or idle sweep removes
    // the session.
    std::string().swap(buf.audio);
    buf.error = *refused;
  });
  // Gives back a scratch buffer that grew past 4 MiB, so one huge chunk does not pin that memory
  // on the thread.
  if (scratch.capacity() > kScratchKeep) std::string().swap(scratch);
  if (refused) session_log()->warn("transcribe: session {} refused — {}", request_id, *refused);
}

void Sessions::update(std::string_view request_id, const json::Json& frame) {
  // Parsing and any warning happen outside the lock.
  const Settings s = read_settings(frame);
  // Every setting is replaced: one left out returns to its default.
  with_session(request_id, [&](Buf& buf) {
    buf.sample_rate = s.sample_rate;
    buf.diarize = s.diarize;
    buf.num_speakers = s.num_speakers;
    buf.language = s.language;
  });
}

// Does not sweep. An unknown id is a no-op, and no frame is sent either way.
void Sessions::clear(std::string_view request_id) {
  auto held = lock();
  if (auto it = table_.find(request_id); it != table_.end()) table_.erase(it);
}

std::optional<std::string> Sessions::commit(std::string_view request_id) {
  std::optional<Buf> taken;
  {
    // The session is removed whatever the outcome, so a refused commit also ends it.
    auto held = sweep_and_lock();
    if (auto it = table_.find(request_id); it != table_.end()) {
      taken = std::move(it->second);
      table_.erase(it);
    }
  }
  // A missing session is checked first, then a recorded refusal, then empty audio. Each of these
  // is answered with an error frame.
  std::string error;
  if (!taken) {
    error = fmt::format(
        "no audio held for this request: none was appended, or it was dropped (idle over {} s, or {} sessions "
        "already in flight)",
        std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count(), limits_.max_sessions);
  } else if (taken->error) {
    error = *taken->error;
  } else if (taken->audio.empty()) {
    error = "no audio was appended to this request";
  } else {
    // Runs with no lock held, since it writes files.
    auto queued = queue_job(request_id, std::move(*taken));
    if (queued.ok()) return std::move(queued).value();
    error = fmt::format("the transcription could not be queued: {}", queued.error());
  }
  answer_error(request_id, error);
  return std::nullopt;
}

Result<std::string> Sessions::queue_job(std::string_view request_id, Buf buf) const {
  // Wraps the raw PCM at the session's rate.
  const std::vector<std::uint8_t> wav = audio::pcm16_to_wav(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.audio.data()), buf.audio.size()),
      buf.sample_rate);
  // `buf` is this function's own parameter, so freeing its audio here lowers peak memory while the
  // files are written.
  std::string().swap(buf.audio);  // the raw audio goes once it is wrapped
  // 16 random bytes become 32 lowercase hex digits, so the id is 35 characters starting with
  // "ws_". A failed random fill aborts before anything is written.
  unsigned char bytes[16];
  DV_TRY(random_(bytes, sizeof bytes));
  std::string id = "ws_";
  id.reserve(3 + 2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    constexpr std::string_view hex = "0123456789abcdef";
    id += hex[b >> 4];
    id += hex[b & 0x0f];
  }
  // The audio goes first. Store::list_job_ids skips a directory without a regular job.json, so the
  // job is not seen until write_job publishes its record.
  DV_TRY(store_.put_audio(id, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), kAudioName));
  job::JobParams params;
  params.language = buf.language;
  params.diarize = buf.diarize;
  params.num_speakers = buf.num_speakers;
  job::Job job = job::Job::create(id, std::string(kAudioName), std::move(params));
  // Lets the job's results be sent back for this realtime request.
  job.ws_request_id = std::string(request_id);
  DV_TRY(store_.write_job(job));
  return id;
}

void Sessions::answer_error(std::string_view request_id, const std::string& error) const {
  session_log()->warn("transcribe: {} answered with an error — {}", request_id, error);
  // Without a send seam the refusal is only logged.
  if (send_) send_(error_frame(std::string(request_id), error));
}

// No sweep happens, so idle sessions not yet swept still count.
std::size_t Sessions::size() {
  auto held = lock();
  return table_.size();
}

// Copies the whole Buf, held audio included.
std::optional<Buf> Sessions::peek(std::string_view request_id) {
  auto held = lock();
  auto it = table_.find(request_id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Sessions::held_bytes(std::string_view request_id) {
  auto held = lock();
  auto it = table_.find(request_id);
  if (it == table_.end()) return std::nullopt;
  return it->second.audio.size();
}

}  // namespace deza_vezi_stt::session
