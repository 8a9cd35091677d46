/*
 * Downloads and unpacks speech models into the models directory. install resolves the id through
 * the catalog and checks that every address it may need has a download source before it creates
 * anything. It then makes the model's directory and either fetches each listed file, or, when the
 * model has a tarball and a listed file fails to verify, fetches and unpacks the archive. For
 * transcription models, the shared voice-activity model is placed at the top of the models
 * directory and fetched last. fetch_all reports progress over the combined size of its whole list.
 */
#include "stt_model/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "download/verify.hpp"
#include "model/catalog.hpp"

namespace reda_vovu_zira::stt_model {

namespace fs = std::filesystem;
using catalog::Artifact;
using Files = std::vector<std::pair<Artifact, fs::path>>;

namespace {

// Makes `dir` with its missing parents (0777 before the umask).
Status make_dirs(const fs::path& dir) {
  // Creates the path one component at a time; EEXIST is ignored because earlier components usually
  // exist, so the final stat confirms the full path is a directory.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // The message names the whole target path, not the component that failed.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return fail("create {}: {}", dir.string(), std::generic_category().message(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("create {}: {}", dir.string(), std::generic_category().message(ENOTDIR));
  return {};
}

Status sources_of(std::string_view id, const Files& files) {
  // Stops at the first artifact without a source; the destinations are not looked at.
  for (const auto& [artifact, dest] : files) DV_TRY(model::has_source(id, artifact.url));
  return {};
}

}  // namespace

Status fetch_all(const Files& files, const download::Progress& progress, const download::Limits& limits) {
  std::uint64_t total = 0;
  // Sizes of 100 and 50 give a total of 150, and while the second file downloads its callback
  // reports 100 + done.
  for (const auto& f : files) total += f.first.size;
  model::StepProgress step(progress, total);
  std::uint64_t before = 0;
  for (const auto& [artifact, dest] : files) {
    DV_TRY(download::fetch_verified(std::string(artifact.url), artifact.sha256, artifact.size, dest,
                                    [&](std::uint64_t done) { step(before + done); }, limits));
    // Advances by the catalog size, not by the bytes actually received.
    before += artifact.size;
  }
  download::print_done();
  return {};
}

Status extract_tar_bz2(const fs::path& archive, const fs::path& dir, const proc::tar::Limits& limits) {
  // "--strip-components=1" drops the archive's top directory so the files land directly in dir.
  auto ran = proc::tar::run({"xf", archive.string(), "-C", dir.string(), "--strip-components=1"}, limits);
  if (!ran.ok()) return fail("run tar: {}", ran.error());
  // An empty status means tar was still running when limits.bound ran out.
  if (!ran->status) return fail("tar extraction failed: still running after {} s, stopped",
                                std::chrono::duration_cast<std::chrono::seconds>(limits.bound).count());
  if (!ran->status->success()) return fail("tar extraction failed: {}", ran->status->to_string());
  return {};
}

Status install(const host::Paths& paths, std::string_view id, const download::Progress& progress,
               const catalog::Speech& rows, const InstallLimits& limits) {
  auto spec = catalog::spec(id, rows);
  if (!spec) return fail("unknown transcription model id: {}", id);
  const auto tarball = catalog::tarball_of(id, rows);
  const std::string label(id);

  // Every address this install may need, before anything is made or fetched.
  Files silero;
  // The destination stays empty until the models directory is known further down.
  if (spec->transcription) silero.emplace_back(rows.silero, fs::path());
  if (tarball) {
    // With a tarball, only the archive's address is checked, since the listed files come out of
    // it.
    DV_TRY(model::has_source(label, tarball->url));
  } else {
    Files own;
    for (const auto& a : spec->files) own.emplace_back(a, fs::path());
    DV_TRY(sources_of(label, own));
  }
  // The list is empty for a diarization set, so nothing is checked then.
  DV_TRY(sources_of(label, silero));

  DV_TRY_ASSIGN(const fs::path models, paths.models_dir());
  const fs::path dir = models / spec->dir;
  DV_TRY(make_dirs(dir));

  Files files;
  for (const auto& a : spec->files) files.emplace_back(a, dir / std::string(a.name));
  // The voice-activity model goes into the models directory itself, not the model's directory, so
  // every transcription model shares it.
  if (spec->transcription) silero.front().second = models / std::string(rows.silero.name);

  if (!tarball) {
    // Without a tarball, the voice-activity model is appended last and fetched in the same list
    // under one progress line.
    if (spec->transcription) files.push_back(silero.front());
    return fetch_all(files, progress, limits.download);
  }

  // The archive is fetched only when some listed file fails its size and hash check, so a complete
  // install skips the download.
  bool installed = true;
  for (const auto& [a, dest] : files)
    if (!download::verify_present(dest, a.size, a.sha256)) {
      installed = false;
      break;
    }
  if (!installed) {
    // The archive is kept inside the model's directory; after extraction it and its verified
    // marker are unlinked, and the results are not checked.
    const fs::path archive = dir / ".model.tar.bz2";
    const std::uint64_t size = tarball->size;
    DV_TRY(download::fetch_verified(
        std::string(tarball->url), tarball->sha256, size, archive,
        [&](std::uint64_t done) {
          // Progress here runs over the archive's size alone, not over the listed files.
          if (progress) progress(done, size);
        },
        limits.download));
    DV_TRY(extract_tar_bz2(archive, dir, limits.tar));
    ::unlink(archive.c_str());
    ::unlink(download::verified_marker(archive).c_str());
    // Checks every listed file again, so an archive lacking one is reported by name.
    for (const auto& [a, dest] : files)
      if (!download::verify_present(dest, a.size, a.sha256))
        return fail("tarball is missing '{}' after extraction", a.name);
  }
  download::print_done();
  // The voice-activity model is fetched as a separate progress run, even when the archive step was
  // skipped.
  if (spec->transcription) return fetch_all(silero, progress, limits.download);
  return {};
}

}  // namespace reda_vovu_zira::stt_model
