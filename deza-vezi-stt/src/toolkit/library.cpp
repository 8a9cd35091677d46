/*
 * Finds, loads and binds the speech toolkit's shared library once per process. library_dirs names
 * the program's own directories, open_library tries each of them and then the system paths, and
 * resolve fills the Api table one symbol at a time through bind, keeping the first symbol it
 * cannot find. loaded() runs that chain on first use and keeps either the table or its error for
 * the life of the process. api() hands out that result unless a test has installed a replacement,
 * and a separate atomic flag records whether toolkit debug output is wanted.
 */
#include "toolkit/library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace deza_vezi_stt::toolkit {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

// Reads the /proc/self/exe link to find the running program. If that fails, or the path has no
// parent, the list is empty, and open_library goes straight to the system's library paths. For a
// program at D/node the result is D, then D/llama-libs.
std::vector<std::filesystem::path> library_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return dirs;
  dirs.push_back(exe.parent_path());
  dirs.push_back(exe.parent_path() / "llama-libs");
  return dirs;
}

// `looked` gains each candidate followed by ", ", so directories A and B give "looked in A/lib,
// B/lib, and the system library paths". The format string has no space before "and" because that
// trailing separator supplies it.
Result<void*> open_library(std::string_view name, const std::vector<std::filesystem::path>& dirs) {
  std::string looked;
  std::string reason;
  for (const auto& dir : dirs) {
    const std::filesystem::path candidate = dir / name;
    looked += candidate.string();
    looked += ", ";
    std::error_code ec;
    // An existence check that itself errors counts as absent, so the search moves on to the next
    // directory instead of failing.
    if (!std::filesystem::exists(candidate, ec)) continue;
    // RTLD_NOW resolves every undefined symbol at load, so a missing dependency fails here rather
    // than at some later call. RTLD_LOCAL keeps the library's symbols out of the global lookup
    // scope.
    if (void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* err = ::dlerror();
    reason = err ? err : "unknown loader error";
    // A copy that is present but cannot be loaded is reported as such.
    return fail("cannot load {} from {}: {}", name, candidate.string(), reason);
  }
  // A name without a slash makes dlopen search the system's library paths. `name` is copied first
  // because a string_view need not end in a null character.
  const std::string bare(name);
  if (void* h = ::dlopen(bare.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  const char* err = ::dlerror();
  reason = err ? err : "unknown loader error";
  return fail("cannot load {}: looked in {}and the system library paths ({})", name, looked, reason);
}

namespace {

// Once `missing` holds a name, every later call returns at once, so the name kept and reported is
// the first symbol that failed.
template <typename F>
bool bind(void* handle, const char* symbol, F& slot, std::string& missing) {
  if (!missing.empty()) return false;
  ::dlerror();
  void* p = ::dlsym(handle, symbol);
  if (!p) {
    missing = symbol;
    return false;
  }
  // F is the slot's exact function pointer type, so the Api declaration alone decides the
  // signature that later calls through this slot will use.
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

// Every bind runs in table order, but after the first miss the rest do nothing. A table with any
// unbound slot is never returned, and the error names the earliest symbol in this order that the
// library lacks.
Result<Api> resolve(void* handle, std::string_view where) {
  Api a{};
  std::string m;
  bind(handle, "SherpaOnnxCreateLinearResampler", a.create_linear_resampler, m);
  bind(handle, "SherpaOnnxDestroyLinearResampler", a.destroy_linear_resampler, m);
  bind(handle, "SherpaOnnxLinearResamplerResample", a.linear_resampler_resample, m);
  bind(handle, "SherpaOnnxLinearResamplerResampleFree", a.linear_resampler_resample_free, m);

  bind(handle, "SherpaOnnxCreateVoiceActivityDetector", a.create_voice_activity_detector, m);
  bind(handle, "SherpaOnnxDestroyVoiceActivityDetector", a.destroy_voice_activity_detector, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", a.voice_activity_detector_accept_waveform, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorEmpty", a.voice_activity_detector_empty, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorPop", a.voice_activity_detector_pop, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorFront", a.voice_activity_detector_front, m);
  bind(handle, "SherpaOnnxDestroySpeechSegment", a.destroy_speech_segment, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorReset", a.voice_activity_detector_reset, m);
  bind(handle, "SherpaOnnxVoiceActivityDetectorFlush", a.voice_activity_detector_flush, m);

  bind(handle, "SherpaOnnxCreateOfflineRecognizer", a.create_offline_recognizer, m);
  bind(handle, "SherpaOnnxDestroyOfflineRecognizer", a.destroy_offline_recognizer, m);
  bind(handle, "SherpaOnnxCreateOfflineStream", a.create_offline_stream, m);
  bind(handle, "SherpaOnnxDestroyOfflineStream", a.destroy_offline_stream, m);
  bind(handle, "SherpaOnnxAcceptWaveformOffline", a.accept_waveform_offline, m);
  bind(handle, "SherpaOnnxDecodeOfflineStream", a.decode_offline_stream, m);
  bind(handle, "SherpaOnnxGetOfflineStreamResultAsJson", a.get_offline_stream_result_as_json, m);
  bind(handle, "SherpaOnnxDestroyOfflineStreamResultJson", a.destroy_offline_stream_result_json, m);

  bind(handle, "SherpaOnnxCreateOnlineRecognizer", a.create_online_recognizer, m);
  bind(handle, "SherpaOnnxDestroyOnlineRecognizer", a.destroy_online_recognizer, m);
  bind(handle, "SherpaOnnxCreateOnlineStream", a.create_online_stream, m);
  bind(handle, "SherpaOnnxDestroyOnlineStream", a.destroy_online_stream, m);
  bind(handle, "SherpaOnnxOnlineStreamAcceptWaveform", a.online_stream_accept_waveform, m);
  bind(handle, "SherpaOnnxOnlineStreamInputFinished", a.online_stream_input_finished, m);
  bind(handle, "SherpaOnnxIsOnlineStreamReady", a.is_online_stream_ready, m);
  bind(handle, "SherpaOnnxDecodeOnlineStream", a.decode_online_stream, m);
  bind(handle, "SherpaOnnxOnlineStreamSetOption", a.online_stream_set_option, m);
  bind(handle, "SherpaOnnxGetOnlineStreamResultAsJson", a.get_online_stream_result_as_json, m);
  bind(handle, "SherpaOnnxDestroyOnlineStreamResultJson", a.destroy_online_stream_result_json, m);

  bind(handle, "SherpaOnnxCreateOfflineSpeakerDiarization", a.create_offline_speaker_diarization, m);
  bind(handle, "SherpaOnnxDestroyOfflineSpeakerDiarization", a.destroy_offline_speaker_diarization, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", a.offline_speaker_diarization_get_sample_rate, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationSetConfig", a.offline_speaker_diarization_set_config, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationProcess", a.offline_speaker_diarization_process, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers",
       a.offline_speaker_diarization_result_get_num_speakers, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments",
       a.offline_speaker_diarization_result_get_num_segments, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime",
       a.offline_speaker_diarization_result_sort_by_start_time, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", a.offline_speaker_diarization_destroy_segment, m);
  bind(handle, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", a.offline_speaker_diarization_destroy_result, m);
  if (!m.empty()) return fail("the speech toolkit library {} lacks the function {}", where, m);
  return a;
}

namespace {

// Wraps the Result so it can be default-built. Every path of the initializer below overwrites the
// placeholder error.
struct Loaded {
  Result<Api> table = reda_vovu_zira::fail("not loaded");
};

const Loaded& loaded() {
  // A function-local static is initialized once, even when several threads call at the same time;
  // the others wait for it. The outcome is never retried, failures included, so a library
  // installed after a failed first call is not seen until the process restarts.
  static const Loaded once = [] {
    Loaded l;
    Result<void*> h = open_library(kLibraryName, library_dirs());
    if (!h) {
      l.table = fail("speech toolkit unavailable: {}", h.error());
      return l;
    }
    // If the symbol lookup or dladdr fails, or gives no file name, the error text falls back to
    // the bare library name.
    Dl_info info{};
    std::string where(kLibraryName);
    // Name the file that was actually opened, wherever the loader found it.
    if (void* sym = ::dlsym(*h, "SherpaOnnxCreateLinearResampler"); sym && ::dladdr(sym, &info) && info.dli_fname)
      where = info.dli_fname;
    l.table = resolve(*h, where);
    // A resolve failure gets the same prefix as a load failure, so callers see "speech toolkit
    // unavailable: ..." either way.
    if (!l.table) l.table = fail("speech toolkit unavailable: {}", l.table.error());
    // The library stays loaded for the life of the process.
    return l;
  }();
  return once;
}

// api() reads this on every call without a lock. replace_api_for_test swaps it atomically, so a
// reader sees either the old table or the new one.
std::atomic<const Api*> g_replacement{nullptr};
std::atomic<bool> g_debug{false};

}  // namespace

Result<const Api*> api() {
  // The replacement is checked before loaded(), so a test that installs one before its first call
  // never opens the real library.
  if (const Api* r = g_replacement.load(std::memory_order_acquire)) return r;
  const Loaded& l = loaded();
  // Each call returns the error kept from the first attempt.
  if (!l.table) return fail(l.table.error());
  // Points into the function-local static, so the pointer stays valid for the rest of the process.
  return &l.table.value();
}

// Returns the previous replacement so a test can put it back afterwards. Installing null sends
// api() back to the loaded table.
const Api* replace_api_for_test(const Api* table) { return g_replacement.exchange(table); }

// The flag is atomic, so it can be set on one thread while configuration builders read it on
// another.
void set_toolkit_debug(bool on) { g_debug.store(on); }
bool toolkit_debug() { return g_debug.load(); }

}  // namespace deza_vezi_stt::toolkit
