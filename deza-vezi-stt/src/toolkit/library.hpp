// The speech toolkit's shared library, opened on first use: the table of the
// functions the node calls, resolved once per process. The node and every
// command that needs no speech work run without the library.
#pragma once

#include "result.hpp"
#include "toolkit/api.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace deza_vezi_stt::toolkit {

// Every toolkit function the node calls. Speech code calls through this table
// only, so a test can wrap one entry and watch the arguments while the real
// library does the work.
struct Api {
  // resampling
  LinearResampler* (*create_linear_resampler)(std::int32_t in_rate, std::int32_t out_rate, float cutoff_hz,
                                              std::int32_t num_zeros);
  void (*destroy_linear_resampler)(LinearResampler*);
  const ResampleOut* (*linear_resampler_resample)(LinearResampler*, const float* in, std::int32_t n,
                                                  std::int32_t flush);
  void (*linear_resampler_resample_free)(const ResampleOut*);

  // voice activity
  VoiceActivityDetector* (*create_voice_activity_detector)(const VadModelConfig*, float buffer_size_seconds);
  void (*destroy_voice_activity_detector)(VoiceActivityDetector*);
  void (*voice_activity_detector_accept_waveform)(VoiceActivityDetector*, const float* samples, std::int32_t n);
  std::int32_t (*voice_activity_detector_empty)(VoiceActivityDetector*);
  void (*voice_activity_detector_pop)(VoiceActivityDetector*);
  const SpeechSegment* (*voice_activity_detector_front)(VoiceActivityDetector*);
  void (*destroy_speech_segment)(const SpeechSegment*);
  void (*voice_activity_detector_reset)(VoiceActivityDetector*);
  void (*voice_activity_detector_flush)(VoiceActivityDetector*);

  // offline recognition
  const OfflineRecognizer* (*create_offline_recognizer)(const OfflineRecognizerConfig*);
  void (*destroy_offline_recognizer)(const OfflineRecognizer*);
  const OfflineStream* (*create_offline_stream)(const OfflineRecognizer*);
  void (*destroy_offline_stream)(const OfflineStream*);
  void (*accept_waveform_offline)(const OfflineStream*, std::int32_t sample_rate, const float* samples,
                                  std::int32_t n);
  void (*decode_offline_stream)(const OfflineRecognizer*, const OfflineStream*);
  const char* (*get_offline_stream_result_as_json)(const OfflineStream*);
  void (*destroy_offline_stream_result_json)(const char*);

  // online recognition
  const OnlineRecognizer* (*create_online_recognizer)(const OnlineRecognizerConfig*);
  void (*destroy_online_recognizer)(const OnlineRecognizer*);
  const OnlineStream* (*create_online_stream)(const OnlineRecognizer*);
  void (*destroy_online_stream)(const OnlineStream*);
  void (*online_stream_accept_waveform)(const OnlineStream*, std::int32_t sample_rate, const float* samples,
                                        std::int32_t n);
  void (*online_stream_input_finished)(const OnlineStream*);
  std::int32_t (*is_online_stream_ready)(const OnlineRecognizer*, const OnlineStream*);
  void (*decode_online_stream)(const OnlineRecognizer*, const OnlineStream*);
  void (*online_stream_set_option)(const OnlineStream*, const char* key, const char* value);
  const char* (*get_online_stream_result_as_json)(const OnlineRecognizer*, const OnlineStream*);
  void (*destroy_online_stream_result_json)(const char*);

  // offline speaker diarization
  const OfflineSpeakerDiarization* (*create_offline_speaker_diarization)(const OfflineSpeakerDiarizationConfig*);
  void (*destroy_offline_speaker_diarization)(const OfflineSpeakerDiarization*);
  std::int32_t (*offline_speaker_diarization_get_sample_rate)(const OfflineSpeakerDiarization*);
  void (*offline_speaker_diarization_set_config)(const OfflineSpeakerDiarization*,
                                                 const OfflineSpeakerDiarizationConfig*);
  const OfflineSpeakerDiarizationResult* (*offline_speaker_diarization_process)(const OfflineSpeakerDiarization*,
                                                                                const float* samples, std::int32_t n);
  std::int32_t (*offline_speaker_diarization_result_get_num_speakers)(const OfflineSpeakerDiarizationResult*);
  std::int32_t (*offline_speaker_diarization_result_get_num_segments)(const OfflineSpeakerDiarizationResult*);
  const OfflineSpeakerDiarizationSegment* (*offline_speaker_diarization_result_sort_by_start_time)(
      const OfflineSpeakerDiarizationResult*);
  void (*offline_speaker_diarization_destroy_segment)(const OfflineSpeakerDiarizationSegment*);
  void (*offline_speaker_diarization_destroy_result)(const OfflineSpeakerDiarizationResult*);
};

// The file name of the toolkit's library.
inline constexpr std::string_view kLibraryName = "libsherpa-onnx-c-api.so";

// The directories searched for a shared library of ours, in order: the
// running program's directory, then its "llama-libs" directory. After them
// the system's own library paths are tried.
std::vector<std::filesystem::path> library_dirs();

// Opens `name` from the first of `dirs` that holds it, else by name through
// the system's library paths. The error names the library and every place
// looked in, with the loader's own reason.
reda_vovu_zira::Result<void*> open_library(std::string_view name, const std::vector<std::filesystem::path>& dirs);

// Resolves every entry of the table from an opened library; the first missing
// symbol fails with its name and the library's path.
reda_vovu_zira::Result<Api> resolve(void* handle, std::string_view where);

// The process-wide table: the library is opened and resolved on the first
// call, and the outcome (the table or the error) is kept for the process.
reda_vovu_zira::Result<const Api*> api();

// Tests only: replaces the table `api()` hands out (null restores the real
// one) and returns the previous replacement.
const Api* replace_api_for_test(const Api* table);

// Tests only: when on, configurations built from now on ask the toolkit to
// print what it received. The layout test runs this in a child process.
void set_toolkit_debug(bool on);
bool toolkit_debug();

}  // namespace deza_vezi_stt::toolkit
