// Compiled twice: into `deza-vezi` with the release defaults alone, and with
// DEZA_VEZI_TEST_BUILD into `deza-vezi-test` and the tests.
#include "build_settings.hpp"

#include "update/release_settings.hpp"
#ifdef DEZA_VEZI_TEST_BUILD
#include "models/test_speech.hpp"
#include "update/test_settings.hpp"
#endif

#ifdef DEZA_VEZI_TEST_BUILD
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace deza_vezi::build_settings {
namespace {

#ifdef DEZA_VEZI_TEST_BUILD
// An empty value counts as unset, the same as a missing variable.
const char* test_setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}
std::chrono::milliseconds test_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = test_setting(name);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  // Base-10 parse; for example "1500" gives 1500 ms.
  const long long ms = std::strtoll(v, &end, 10);
  // No digits, trailing characters or a negative number all fall back; for example "15s", "" after
  // digits are missing, or "-5" give the default.
  if (end == v || *end != '\0' || ms < 0) return fallback;
  return std::chrono::milliseconds(ms);
}
#endif

}  // namespace

bool test_build() {
#ifdef DEZA_VEZI_TEST_BUILD
  return true;
#else
  return false;
#endif
}

std::filesystem::path system_unit_dir() {
#ifdef DEZA_VEZI_TEST_BUILD
  // A set variable replaces the directory outright; unset or empty keeps the system path.
  if (const char* dir = test_setting("DEZA_VEZI_TEST_SYSTEM_UNIT_DIR")) return dir;
#endif
  return "/etc/systemd/system";
}

std::chrono::milliseconds pair_hold_limit() {
  constexpr std::chrono::milliseconds limit{25000};
#ifdef DEZA_VEZI_TEST_BUILD
  // The same pattern runs through every limit below: the constant is the release value, and the
  // test build lets the variable override it unless the value fails to parse.
  return test_ms("DEZA_VEZI_TEST_PAIR_HOLD_MS", limit);
#else
  return limit;
#endif
}

std::chrono::milliseconds pair_poll_interval() {
  constexpr std::chrono::milliseconds interval{2000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_PAIR_POLL_MS", interval);
#else
  return interval;
#endif
}

std::chrono::milliseconds acp_management_limit() {
  constexpr std::chrono::milliseconds limit{30000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_ACP_MANAGEMENT_MS", limit);
#else
  return limit;
#endif
}

std::chrono::milliseconds config_lock_wait() {
  constexpr std::chrono::milliseconds limit{10000};  // lock::Limits::config_wait
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_CONFIG_LOCK_MS", limit);
#else
  return limit;
#endif
}

std::optional<TestSpeech> test_speech() {
#ifdef DEZA_VEZI_TEST_BUILD
  // The trailing empty entry keeps the array from being empty when the build lists no files.
  static const TestSpeechFile files[] = {DEZA_VEZI_TEST_SPEECH_FILES{}};
  // The count leaves out that trailing empty entry.
  constexpr std::size_t n = sizeof(files) / sizeof(files[0]) - 1;
  // A build with no files, or a zero-size voice-activity model, has no test speech.
  if (n == 0 || DEZA_VEZI_TEST_SILERO_SIZE == 0) return std::nullopt;
  return TestSpeech{DEZA_VEZI_TEST_SPEECH_DIR, std::span<const TestSpeechFile>(files, n), DEZA_VEZI_TEST_SILERO_SIZE};
#else
  return std::nullopt;
#endif
}

std::chrono::milliseconds speech_scan_period() {
  constexpr std::chrono::milliseconds period{1000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_STT_SCAN_MS", period);
#else
  return period;
#endif
}

std::chrono::milliseconds cookbook_stale() {
  constexpr std::chrono::milliseconds limit{91'000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_COOKBOOK_STALE_MS", limit);
#else
  return limit;
#endif
}

std::chrono::milliseconds transcribe_session_idle() {
  constexpr std::chrono::milliseconds limit{600'000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_TRANSCRIBE_IDLE_MS", limit);
#else
  return limit;
#endif
}

std::chrono::milliseconds cookbook_download_limit() {
  constexpr std::chrono::milliseconds limit{45'000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_COOKBOOK_DOWNLOAD_MS", limit);
#else
  return limit;
#endif
}

std::chrono::milliseconds cookbook_extraction_limit() {
  constexpr std::chrono::milliseconds limit{20'000};
#ifdef DEZA_VEZI_TEST_BUILD
  return test_ms("DEZA_VEZI_TEST_COOKBOOK_EXTRACT_MS", limit);
#else
  return limit;
#endif
}

std::string cookbook_extra_ca() {
#ifdef DEZA_VEZI_TEST_BUILD
  if (const char* file = test_setting("DEZA_VEZI_TEST_COOKBOOK_CA")) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // The whole file is copied byte for byte as the certificate text.
    text << in.rdbuf();
    return text.str();
  }
#endif
  return {};
}

std::optional<std::string> cookbook_python_path() {
#ifdef DEZA_VEZI_TEST_BUILD
  if (const char* path = test_setting("DEZA_VEZI_TEST_COOKBOOK_PATH")) return std::string(path);
#endif
  return std::nullopt;
}

std::string_view update_manifest_address() { return DEZA_VEZI_UPDATE_MANIFEST_URL_SETTING; }

std::string_view update_public_key() {
#ifdef DEZA_VEZI_TEST_BUILD
  // The test build ignores the release key setting and always trusts its own key.
  return DEZA_VEZI_UPDATE_TEST_PUBLIC_KEY;
#else
  return DEZA_VEZI_UPDATE_PUBLIC_KEY_SETTING;
#endif
}

std::optional<std::chrono::milliseconds> browser_call_limit() {
#ifdef DEZA_VEZI_TEST_BUILD
  // Only a set variable gives a limit; an unparsable value then gives 20 s instead of none.
  if (test_setting("DEZA_VEZI_TEST_BROWSER_CALL_MS") != nullptr)
    return test_ms("DEZA_VEZI_TEST_BROWSER_CALL_MS", std::chrono::milliseconds{20'000});
#endif
  return std::nullopt;
}

std::optional<std::string> registry_base() {
#ifdef DEZA_VEZI_TEST_BUILD
  if (const char* base = test_setting("DEZA_VEZI_TEST_REGISTRY_BASE")) return std::string(base);
#endif
  return std::nullopt;
}

std::optional<std::string> acp_sweep_scope() {
#ifdef DEZA_VEZI_TEST_BUILD
  const char* scope = std::getenv("DEZA_VEZI_TEST_SWEEP_SCOPE");
  // Unlike test_setting, an empty or unset variable still yields a value, the empty scope, never
  // none.
  return std::string(scope ? scope : "");
#else
  return std::nullopt;
#endif
}

}  // namespace deza_vezi::build_settings
