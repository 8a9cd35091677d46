// The `model` commands: list the chat, decision and speech catalogs with
// what is downloaded, download one model (or speaker-diarization set) with
// its checksum verified, and delete one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/paths.hpp"
#include "model/catalog.hpp"
#include "result.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "stt_model/fetch.hpp"

namespace deza_vezi::models {

// The three catalogs a command works on, and the download bounds. The
// commands use the catalogs in use; tests pass rows of their own.
struct Catalogs {
  const reda_vovu_zira::model::Catalog& chat;
  const reda_vovu_zira::model::Catalog& decision;
  const reda_vovu_zira::stt_model::catalog::Speech& speech;
  reda_vovu_zira::stt_model::InstallLimits limits;
};
Catalogs catalogs_in_use();

// Which catalog an id belongs to (chat first, then decision, then speech).
enum class Kind { chat, decision, speech };
reda_vovu_zira::Result<Kind> resolve(std::string_view id, const Catalogs& catalogs);

// "  1000 MB", "   1.0 GB": megabytes below 10^9 bytes, else gigabytes with one decimal.
std::string size_text(std::uint64_t bytes);
// One listing row: "  {mark} {id padded to 22} {size}  {label}".
std::string row_text(bool downloaded, std::string_view id, std::uint64_t size, std::string_view label);

// `model list`: the three catalogs on standard output.
reda_vovu_zira::Status list();
reda_vovu_zira::Status list(const reda_vovu_zira::host::Paths& paths, const Catalogs& catalogs);

// `model download ID`: progress on standard error, "saved to …" on standard output.
reda_vovu_zira::Status download(std::string_view id);
reda_vovu_zira::Status download(const reda_vovu_zira::host::Paths& paths, std::string_view id,
                                const Catalogs& catalogs);

// `model rm ID`: "removed {id}" or "{id} was not downloaded".
reda_vovu_zira::Status remove(std::string_view id);
reda_vovu_zira::Status remove(const reda_vovu_zira::host::Paths& paths, std::string_view id,
                              const Catalogs& catalogs);

}  // namespace deza_vezi::models
