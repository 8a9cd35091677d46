// Settings fixed when the program is built. The release program has only its
// defaults; the test build (DEZA_VEZI_TEST_BUILD, the `deza-vezi-test`
// executable the tests run) also reads DEZA_VEZI_TEST_* variables, so that
// no test touches the machine's units or waits out long limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace deza_vezi::build_settings {

// Whether this is the test build.
bool test_build();
// Where system units live: /etc/systemd/system
// (test build: DEZA_VEZI_TEST_SYSTEM_UNIT_DIR).
std::filesystem::path system_unit_dir();
// How long `pair` waits for a running node to connect with a new token: 25 s
// (test build: DEZA_VEZI_TEST_PAIR_HOLD_MS).
std::chrono::milliseconds pair_hold_limit();
// The pause between pairing claims: 2 s (test build: DEZA_VEZI_TEST_PAIR_POLL_MS).
std::chrono::milliseconds pair_poll_interval();
// The protected browser's bound on one driver call where the test build sets
// one (DEZA_VEZI_TEST_BROWSER_CALL_MS): Chromium's first start on a busy
// machine can take longer than the 20 s the program allows. None otherwise.
std::optional<std::chrono::milliseconds> browser_call_limit();
// One base address that replaces the ACP registry, npm and PyPI: none
// (test build: DEZA_VEZI_TEST_REGISTRY_BASE).
std::optional<std::string> registry_base();

// Which marked processes the start-up sweep may take for orphans: all of them
// (none); the test build only those whose DEZA_VEZI_TEST_SWEEP_SCOPE equals
// its own (a missing one counts as ""), so tests side by side stay apart.
std::optional<std::string> acp_sweep_scope();

// How long an ACP agent's session management request (such as
// "session/close") may take in a command: 30 s (test build:
// DEZA_VEZI_TEST_ACP_MANAGEMENT_MS).
std::chrono::milliseconds acp_management_limit();

// How long a change to config.toml waits for another writer's lock: 10 s
// (test build: DEZA_VEZI_TEST_CONFIG_LOCK_MS).
std::chrono::milliseconds config_lock_wait();

// How often the speech runtime scans the job store: 1 s (test build:
// DEZA_VEZI_TEST_STT_SCAN_MS).
std::chrono::milliseconds speech_scan_period();

// The test build's generated speech model: its directory in the build tree,
// its files (name, SHA-256, size) and the size of the voice-activity model
// the tests use. None in the release program, or when the build could not
// make the model.
struct TestSpeechFile {
  std::string_view name;
  std::string_view sha256;
  std::uint64_t size = 0;
};
struct TestSpeech {
  std::filesystem::path dir;
  std::span<const TestSpeechFile> files;
  std::uint64_t silero_size = 0;
};
std::optional<TestSpeech> test_speech();

// Cookbook runs: the staleness of an unrefreshed receipt (91 s), the whole
// archive download (45 s) and the extractor's run (20 s) (test build:
// DEZA_VEZI_TEST_COOKBOOK_STALE_MS, _DOWNLOAD_MS, _EXTRACT_MS).
std::chrono::milliseconds cookbook_stale();
std::chrono::milliseconds cookbook_download_limit();
std::chrono::milliseconds cookbook_extraction_limit();
// A CA certificate (PEM text) the archive download trusts besides the
// system's: none (test build: the file DEZA_VEZI_TEST_COOKBOOK_CA).
std::string cookbook_extra_ca();
// Where the cookbook's "python3" is looked for: the augmented PATH (test
// build: DEZA_VEZI_TEST_COOKBOOK_PATH replaces it).
std::optional<std::string> cookbook_python_path();

// Realtime transcription: how long a session may sit idle before it is
// dropped: 600 s (test build: DEZA_VEZI_TEST_TRANSCRIBE_IDLE_MS).
std::chrono::milliseconds transcribe_session_idle();

// The address of the signed update manifest; empty when this build has none
// (the DEZA_VEZI_UPDATE_MANIFEST_URL build setting).
std::string_view update_manifest_address();
// The minisign public key (56 characters of base64) the update manifest must
// be signed with; empty when this build trusts none (the
// DEZA_VEZI_UPDATE_PUBLIC_KEY build setting). The test build trusts only the
// key made for its build tree; nothing read at run time adds one.
std::string_view update_public_key();

}  // namespace deza_vezi::build_settings
