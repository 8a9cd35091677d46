// Hands the local model services to the parts of the program that ask about
// models: the announcement and status report (chat and decision catalogs and
// the server check), `config set model`, `decision-model` and
// `transcribe-model` (the three catalogs) and the hardware facts (the GPU the
// server program lists). Called once at start-up, before any thread runs.
#pragma once

#include <span>

#include "config/config.hpp"
#include "model/catalog.hpp"
#include "models/readiness.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace deza_vezi::models {

void install();

// The chat rows the test build uses: the built-in models, each with the test
// digest below (not the digest of any real file), so tests can install one
// as a finished download leaves it: a file of the row's size and a marker.
inline constexpr std::string_view kTestDigest = "7e57d16e57000000000000000000000000000000000000000000000000000001";
std::span<const reda_vovu_zira::model::ModelSpec> test_chat_rows();
// The decision rows of the test build, with the same test digest.
std::span<const reda_vovu_zira::model::ModelSpec> test_decision_rows();

// The speech rows of the test build: the built-in ones with the test digest
// on every file, the archive and the voice-activity model (whose size is the
// one the tests use), and a last row for the transducer generated at build
// time, with its files' own digests.
inline constexpr std::string_view kTestSpeechModel = "test-transducer";
const reda_vovu_zira::stt_model::catalog::Speech& test_speech_rows();

// The chat and decision catalogs in use, as readiness asks about them.
const ModelCatalog& chat_catalog();
const ModelCatalog& decision_catalog();

// The speech catalog as the settings' speech model choice reads it.
config::SpeechCatalog speech_catalog();

}  // namespace deza_vezi::models
