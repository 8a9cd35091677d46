// The realtime transcription session table: one frame a line, handed over in
// order as the presence link does. The table never holds more sessions than
// its limit, a session never more audio than its cap; a queued job's WAV is
// the held audio behind a 44-byte header; every answer is an error frame
// with its three keys in order; and an audio text the strict base64 reader
// takes is exactly the standard encoding of what it decoded.
#include <string>

#include "check.hpp"
#include "session.hpp"
#include "../../include/testkit/base64.hpp"

namespace json = reda_vovu_zira::json;
namespace session = deza_vezi_stt::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path root = fuzz::scratch_dir() / "transcribe";
  std::vector<std::string> sent;
  session::Limits limits;
  limits.max_sessions = 3;
  limits.audio_cap = 4096;
  std::uint64_t serial = 0;
  session::Sessions table(
      deza_vezi_stt::store::Store(root), [&](const json::Json& f) { sent.push_back(json::compact(f)); }, limits,
      [] { return session::Clock::time_point{} + std::chrono::hours(1); },
      [&](unsigned char* buf, std::size_t len) -> reda_vovu_zira::Status {
        ++serial;
        for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(serial >> (8 * (i % 8)));
        return {};
      });

  std::string_view text = fuzz::text_of(data, size);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto frame = json::read(line);
    if (!frame) continue;

    std::optional<std::size_t> held;
    if (frame->is_object() && frame->contains("request_id") && (*frame)["request_id"].is_string()) {
      const auto& id = (*frame)["request_id"].get_ref<const std::string&>();
      held = table.held_bytes(id);
      if (frame->value("type", json::Json()) == "input_audio_buffer.append" && frame->contains("audio") &&
          (*frame)["audio"].is_string()) {
        const auto& audio = (*frame)["audio"].get_ref<const std::string&>();
        std::string out;
        if (session::decode_base64_into(audio, out).ok()) FUZZ_CHECK(testkit::base64(out) == audio);
      }
    }
    const std::size_t answers = sent.size();
    const auto job = table.on_event(*frame);
    FUZZ_CHECK(table.size() <= limits.max_sessions);
    if (job) {
      FUZZ_CHECK(job->size() == 35 && job->starts_with("ws_"));
      FUZZ_CHECK(held && *held > 0 && *held <= limits.audio_cap);
      std::error_code ec;
      FUZZ_CHECK(std::filesystem::file_size(root / *job / "audio.wav", ec) == 44 + *held);
      std::filesystem::remove_all(root / *job, ec);
    }
    for (std::size_t i = answers; i < sent.size(); ++i) {
      auto back = json::read(sent[i]);
      FUZZ_CHECK(back && back->is_object() && back->size() == 3);
      auto it = back->begin();
      FUZZ_CHECK(it.key() == "action" && *it == "transcription_result");
      FUZZ_CHECK((++it).key() == "request_id" && it->is_string());
      FUZZ_CHECK((++it).key() == "error" && it->is_string() && !it->get_ref<const std::string&>().empty());
    }
  }
  return 0;
}
