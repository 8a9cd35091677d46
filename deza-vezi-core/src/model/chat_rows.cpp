// The chat catalog's rows: this build's data file. Download addresses and
// SHA-256 digests are supplied with the model data chosen for a build; this
// repository has none, so they are empty here (the rows are listed and
// checked by id and size, but none counts as installed and none downloads).
#include "model/catalog.hpp"

namespace reda_vovu_zira::model {

namespace {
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

std::span<const ModelSpec> built_in_chat_rows() { return kRows; }

}  // namespace reda_vovu_zira::model
