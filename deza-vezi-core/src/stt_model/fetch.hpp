// Installing speech models: a list of files downloaded one after the other
// under one progress line, a model shipped as one bzip2 tar archive, and the
// voice-activity model that comes with every transcription model.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "download/fetch.hpp"
#include "host/paths.hpp"
#include "proc/tar.hpp"
#include "result.hpp"
#include "stt_model/catalog/catalog.hpp"

namespace reda_vovu_zira::stt_model {

// Downloads each (artifact, destination) in order; progress runs over the
// sum of their sizes, at most every 8 MiB. The first failure ends the list
// (files already fetched stay); on success the "done" line is written.
Status fetch_all(const std::vector<std::pair<catalog::Artifact, std::filesystem::path>>& files,
                 const download::Progress& progress, const download::Limits& limits = {});

// Unpacks a .tar.bz2 into `dir`, dropping the archive's top directory.
Status extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& dir,
                       const proc::tar::Limits& limits = {});

struct InstallLimits {
  download::Limits download;
  proc::tar::Limits tar;
};

// Installs speech model or diarization set `id` into the models directory.
Status install(const host::Paths& paths, std::string_view id, const download::Progress& progress,
               const catalog::Speech& rows = catalog::speech(), const InstallLimits& limits = {});

}  // namespace reda_vovu_zira::stt_model
