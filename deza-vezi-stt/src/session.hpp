// Realtime transcription sessions: audio the service streams over the
// presence link, held in memory per request id until the service commits it;
// a commit stores the audio as a WAV file and queues an ordinary job marked
// with the request id. A refused commit is answered with the error frame of
// session/frames.hpp; the runtime's mirror sends the frames of the job.
//
// Frames are handed over one at a time, in arrival order, by the link's
// reading task. The table's mutex is held only for the map work and the
// in-memory append: base64 decoding happens before it is taken, and the
// files of a commit are written after it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "session/frames.hpp"
#include "store.hpp"

namespace deza_vezi_stt::session {

using Clock = std::chrono::steady_clock;

struct Limits {
  std::size_t max_sessions = 32;
  // A session untouched this long is dropped by the next sweep.
  Clock::duration idle = std::chrono::seconds(600);
  // Raw audio bytes one session may hold.
  std::size_t audio_cap = 134217728;
};

// One session's state.
struct Buf {
  std::string audio;  // 16-bit signed little-endian PCM, one channel
  std::optional<std::string> language;
  std::optional<std::string> error;  // the first refusal; later audio is ignored
  std::optional<std::int32_t> num_speakers;
  Clock::time_point last_activity{};
  std::uint32_t sample_rate = 16000;
  bool diarize = false;
};

using Table = std::map<std::string, Buf, std::less<>>;

// The session of `request_id`, created (last activity `now`) when absent;
// none when the table already holds `max_sessions` others.
Buf* get_or_new(Table& table, std::string_view request_id, std::size_t max_sessions, Clock::time_point now);

// Sends one frame on the current link; a lost frame is not retried.
using Send = std::function<void(const reda_vovu_zira::json::Json& frame)>;
// Fills `len` bytes from the operating system's random source.
using RandomFill = std::function<reda_vovu_zira::Status(unsigned char* buf, std::size_t len)>;
using Now = std::function<Clock::time_point()>;

class Sessions {
 public:
  // `send` gets every error frame; empty seams take the real clock and random source.
  Sessions(store::Store store, Send send, Limits limits = {}, Now now = {}, RandomFill random = {});

  // The node's table: sends on the presence link, with the standard limits.
  static std::shared_ptr<Sessions> create(store::Store store, Limits limits = {});

  // Handles one realtime frame; gives the id of the job a commit queued.
  // Frames without a string "type" and "request_id", of another type, or
  // (append) without a string "audio" are ignored.
  std::optional<std::string> on_event(const reda_vovu_zira::json::Json& frame);

  void append(std::string_view request_id, std::string_view audio_base64);
  // Reads the settings under "session" of an update frame.
  void update(std::string_view request_id, const reda_vovu_zira::json::Json& frame);
  // The queued job's id, or none after answering with an error frame.
  std::optional<std::string> commit(std::string_view request_id);
  void clear(std::string_view request_id);

  // How many sessions are held now (no sweep).
  std::size_t size();
  // A copy of a session's settings and audio size, for inspection (no sweep).
  std::optional<Buf> peek(std::string_view request_id);
  // The audio bytes a session holds, without copying them (no sweep).
  std::optional<std::size_t> held_bytes(std::string_view request_id);

  const Limits& limits() const { return limits_; }

 private:
  std::unique_lock<std::mutex> sweep_and_lock();
  std::unique_lock<std::mutex> lock();
  Clock::time_point now() const;
  void dropped(std::string_view request_id) const;
  // Runs `f` on the request's session (created when absent, its activity
  // refreshed) with the table swept and locked; a full table drops the frame.
  template <typename F>
  void with_session(std::string_view request_id, F&& f);
  // Logs and sends the error frame of a refused commit.
  void answer_error(std::string_view request_id, const std::string& error) const;
  reda_vovu_zira::Result<std::string> queue_job(std::string_view request_id, Buf buf) const;

  store::Store store_;
  Send send_;
  Limits limits_;
  Now now_;
  RandomFill random_;
  std::mutex mutex_;
  Table table_;
};

// The largest audio a session takes, in whole seconds at `sample_rate`.
std::uint64_t cap_seconds(std::size_t audio_cap, std::uint32_t sample_rate);

// Strict standard base64 ("+" and "/", padding where it belongs, no stray
// trailing bits): appends the decoded bytes to `out`. On failure `out` is
// left as it was and the error says what is wrong and where.
reda_vovu_zira::Status decode_base64_into(std::string_view text, std::string& out);

}  // namespace deza_vezi_stt::session
