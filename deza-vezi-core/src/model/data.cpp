// This build's model data: the rows of the chat, decision and speech
// catalogs. Download addresses and SHA-256 digests (and the decision model's
// publisher name in its label) are supplied with the model data chosen for a
// build; this repository has none, so they are empty here: the rows are
// listed and checked by id and size, none counts as installed, and a
// download refuses at once with "no download source for '{}' in this build".
#include "decision_model/catalog.hpp"
#include "model/catalog.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace reda_vovu_zira::model {

namespace {
// Fields in ModelSpec order: id, label, file name, url, sha256, size in bytes. The rows run from
// smallest to largest size, and listing() keeps this order. Several sizes exceed 2^32, which is
// why size is 64-bit.
constexpr ModelSpec kRows[] = {
    {"qwen3.5-4b-q4", "Qwen3.5 4B", "Qwen3.5-4B-Q4_K_M.gguf", "", "", 2740937888ULL},
    {"gemma-4-e2b-q4", "Gemma 4 E2B", "gemma-4-E2B-it-Q4_K_M.gguf", "", "", 3106738272ULL},
    {"gemma-4-e4b-q4", "Gemma 4 E4B", "gemma-4-E4B-it-Q4_K_M.gguf", "", "", 4977171584ULL},
    {"qwen3.5-9b-q4", "Qwen3.5 9B", "Qwen3.5-9B-Q4_K_M.gguf", "", "", 5680522464ULL},
    {"ornith-1.5-9b-q4", "Ornith 1.5 9B", "Ornith-1.5-9B-Q4_K_M.gguf", "", "", 5780090816ULL},
    {"gemma-4-12b-q4", "Gemma 4 12B", "gemma-4-12b-it-Q4_K_M.gguf", "", "", 7121861440ULL},
    {"bonsai-2-27b-q2", "Bonsai 2 27B", "Ternary-Bonsai-2-27B-Q2_0-prism-fork-required.gguf", "", "", 7626008928ULL},
    {"gemma-4-26b-a4b-q4", "Gemma 4 26B-A4B", "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", "", "", 17010980576ULL},
    {"qwen3.8-27b-q4", "Qwen3.8 27B", "Qwen3.8-27B-UD-Q4_K_XL.gguf", "", "", 17559178144ULL},
    {"ornith-1.5-35b-q4", "Ornith 1.5 35B-A3B", "Ornith-1.5-35B-Q4_K_M.gguf", "", "", 21713463040ULL},
    {"qwen3.6-35b-a3b-q4", "Qwen3.6 35B-A3B", "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf", "", "", 22360456160ULL},
};
}  // namespace

// The span refers to a static array, so it stays valid for the whole process, as a Catalog holding
// it needs.
std::span<const ModelSpec> built_in_chat_rows() { return kRows; }

}  // namespace reda_vovu_zira::model

namespace reda_vovu_zira::decision_model {

namespace {
// Same ModelSpec layout as the chat rows; these are not sorted by size, so the decision listing
// follows the array order.
constexpr model::ModelSpec kRows[] = {
    {"vllm-d3-nano-q8", "vLLM d3 nano", "vllm-d3-nano-Q8_0.gguf", "", "", 2552358432ULL},
    {"d1-3b-q4", "d1 3B", "d1-3B-Q4_K_M.gguf", "", "", 1674456672ULL},
};
}  // namespace

// The array has static storage, so the span given to the decision catalog never dangles.
std::span<const model::ModelSpec> built_in_rows() { return kRows; }

}  // namespace reda_vovu_zira::decision_model

namespace reda_vovu_zira::stt_model::catalog {

namespace {
using engine::SttEngine;

// Each artifact is a file name, two texts left empty in this build, and a byte size. kParakeetInt8
// and kParakeetFp32 share their tokens.txt size, as do the two Nemotron sets.
constexpr Artifact kParakeetInt8[] = {
    {"encoder.int8.onnx", "", "", 652184281ULL},
    {"decoder.int8.onnx", "", "", 11845275ULL},
    {"joiner.int8.onnx", "", "", 6355277ULL},
    {"tokens.txt", "", "", 93939ULL},
};
constexpr Artifact kCanary[] = {
    {"encoder.int8.onnx", "", "", 132678643ULL},
    {"decoder.int8.onnx", "", "", 74437848ULL},
    {"tokens.txt", "", "", 53555ULL},
};
// The fp32 sets list the encoder as two files, a small encoder.onnx and a much larger companion
// file, and kModels names only the .onnx one.
constexpr Artifact kParakeetFp32[] = {
    {"encoder.onnx", "", "", 41766257ULL},
    {"encoder.weights", "", "", 2435420160ULL},
    {"decoder.onnx", "", "", 47233743ULL},
    {"joiner.onnx", "", "", 25286330ULL},
    {"tokens.txt", "", "", 93939ULL},
};
constexpr Artifact kCohere[] = {
    {"encoder.int8.onnx", "", "", 3090822ULL},
    {"encoder.int8.onnx.data", "", "", 2731503072ULL},
    {"decoder.int8.onnx", "", "", 153250705ULL},
    {"tokens.txt", "", "", 207437ULL},
};
constexpr Artifact kNemotronInt8[] = {
    {"encoder.int8.onnx", "", "", 657601521ULL},
    {"decoder.int8.onnx", "", "", 14978075ULL},
    {"joiner.int8.onnx", "", "", 9504438ULL},
    {"tokens.txt", "", "", 131440ULL},
};
constexpr Artifact kNemotronFp32[] = {
    {"encoder.onnx", "", "", 42247583ULL},
    {"encoder.data", "", "", 2454405120ULL},
    {"decoder.onnx", "", "", 59764944ULL},
    {"joiner.onnx", "", "", 37824291ULL},
    {"tokens.txt", "", "", 131440ULL},
};
constexpr Artifact kSpeakerDiarizationFiles[] = {
    {"segmentation.onnx", "", "", 5992913ULL},
    {"embedding.onnx", "", "", 28281164ULL},
};
constexpr Artifact kNemotronDiarizationFiles[] = {
    {"model.int8.onnx", "", "", 103726888ULL},
    {"preprocessor_core.onnx", "", "", 135897ULL},
    {"constants.npz", "", "", 6244ULL},
};

// Each entry names its artifact array and repeats file names that occur in it, such as
// encoder.int8.onnx in kParakeetInt8. Canary and Cohere, whose arrays have no joiner file, give
// std::nullopt where the others name one; only the Cohere and int8 Nemotron entries carry a
// Tarball, whose texts are also empty.
const TranscriptionModel kModels[] = {
    {"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6b v3 (multilingual)", "parakeet-tdt-0.6b-v3-int8", "encoder.int8.onnx",
     "decoder.int8.onnx", "tokens.txt", kParakeetInt8, "joiner.int8.onnx", std::nullopt, SttEngine::ParakeetTransducer},
    {"canary-180m-flash", "Canary 180m flash (EN/ES/DE/FR, forces language)", "canary-180m-flash-int8",
     "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt", kCanary, std::nullopt, std::nullopt, SttEngine::Canary},
    {"parakeet-tdt-0.6b-v3-fp32", "Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)",
     "parakeet-tdt-0.6b-v3-fp32", "encoder.onnx", "decoder.onnx", "tokens.txt", kParakeetFp32, "joiner.onnx",
     std::nullopt, SttEngine::ParakeetTransducer},
    {"cohere-transcribe-03-2026", "Cohere Transcribe (14 langues, forces language)", "cohere-transcribe-03-2026-int8",
     "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt", kCohere, std::nullopt, Tarball{"", "", 1699791751ULL},
     SttEngine::Cohere},
    {"nemotron-3.5-streaming-0.6b", "Nemotron-3.5 streaming 0.6b (40 locales, forces language)",
     "nemotron-3.5-streaming-0.6b-1120ms-int8", "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt", kNemotronInt8,
     "joiner.int8.onnx", Tarball{"", "", 475276334ULL}, SttEngine::NemotronStreaming},
    {"nemotron-3.5-streaming-0.6b-fp32", "Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an NVIDIA GPU)",
     "nemotron-3.5-streaming-0.6b-1120ms-fp32", "encoder.onnx", "decoder.onnx", "tokens.txt", kNemotronFp32,
     "joiner.onnx", std::nullopt, SttEngine::NemotronStreaming},
};

// Each set pairs kSpeakerDiarization or kNemotronDiarization with a label and its file list.
const DiarizationSet kDiarization[] = {
    {kSpeakerDiarization, "Speaker diarization (pyannote + 3D-Speaker)", kSpeakerDiarizationFiles},
    {kNemotronDiarization, "Speaker diarization (Nemotron 3, up to 8 speakers)", kNemotronDiarizationFiles},
};
}  // namespace

// Built on the first call (C++ initialises this static once, even with concurrent callers) and
// returned by reference for the rest of the process; the last member is one more artifact, named
// by kSilero, with empty texts like the others.
const Speech& built_in_speech() {
  static const Speech rows{kModels, kDiarization, Artifact{kSilero, "", "", 643854ULL}};
  return rows;
}

}  // namespace reda_vovu_zira::stt_model::catalog
