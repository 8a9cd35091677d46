/*
 * Opens config.toml for one edit and writes it back. load_doc makes the configuration directory,
 * waits for config.lock inside it, creates the file from the starter text when no entry of that
 * name exists, resolves links, then reads and parses the text into the Doc that carries the
 * document, path and lock. Both saves render the document and replace the file with the permission
 * bits file_mode reads at that moment. save consumes the Doc, so its lock is released when the
 * call returns.
 */
#include "edit/doc.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "atomic.hpp"
#include "build_settings.hpp"
#include "config/file.hpp"
#include "config/init.hpp"
#include "config/paths.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"

namespace deza_vezi::edit::doc {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;

// Owner read and write only: the mode of a file this code creates, and what file_mode reports for
// a path that does not exist.
constexpr std::uint32_t kNewFileMode = 0600;

Status write(const Doc& d, bool durable) {
  // The mode is read at write time from the resolved path, so the replacement gets the target's
  // current bits rather than a link's.
  DV_TRY_ASSIGN(std::uint32_t mode, file_mode(d.path));
  return reda_vovu_zira::atomic::replace(d.path, d.doc.text(), mode, durable);
}

// Creates config.toml from the starter text when nothing of that name exists.
// Anything lstat finds (a dangling link included) is left for the read to judge.
Status create_when_missing(const std::filesystem::path& file, std::FILE* note) {
  struct stat st {};
  // lstat rather than stat: a dangling link counts as present, so nothing is created through it
  // and the later read reports the failure.
  if (::lstat(file.c_str(), &st) == 0) return {};
  // Only ENOENT means missing; any other lstat error, such as a permission error, fails the load.
  if (errno != ENOENT) return fail("read {}: {}", file.string(), error_text(errno));
  DV_TRY(reda_vovu_zira::atomic::write(file, config::starter_toml(), kNewFileMode));
  fmt::print(note, "Created {}.\n", file.string());
  // Flushed so the notice appears before anything the command prints afterwards.
  std::fflush(note);
  return {};
}

Result<std::string> read_text(const std::filesystem::path& file) {
  DV_TRY_ASSIGN(std::optional<std::string> text, config::read_settings_text(file));
  // The file was just found or created under the lock, so a missing file here is reported as a
  // read error.
  if (!text) return fail("read {}: {}", file.string(), error_text(ENOENT));
  return std::move(*text);
}

}  // namespace

Status Doc::save() && {
  // The lock goes when this Doc does, at the end of the call, whatever the write did.
  Doc self = std::move(*this);
  return write(self, false);
}

Status Doc::save_durable() { return write(*this, true); }

Result<std::uint32_t> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return kNewFileMode;
    return fail("stat {}: {}", path.string(), error_text(errno));
  }
  // The mask keeps only the permission bits: a mode of 0104755 (set-user-id) becomes 0755.
  return static_cast<std::uint32_t>(st.st_mode & 0777);
}

Result<Doc> load_doc(std::FILE* note) {
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  // The directory must exist first because the lock file lives in it.
  if (std::error_code ec = reda_vovu_zira::host::make_dirs(dir))
    return fail("create {}: {}", dir.string(), error_text(ec));
  // The lock is taken before the file is created or read, so two edits cannot both read the same
  // text and overwrite each other.
  DV_TRY_ASSIGN(deza_vezi::lock::Held held,
                deza_vezi::lock::wait(dir / "config.lock", build_settings::config_lock_wait()));

  std::filesystem::path file = dir / "config.toml";
  DV_TRY(create_when_missing(file, note));
  std::error_code ec;
  // When canonical fails, ec is set and the plain path is kept.
  std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (!ec) file = std::move(canonical);

  DV_TRY_ASSIGN(std::string text, read_text(file));
  auto parsed = reda_vovu_zira::toml::Document::parse(std::move(text));
  // The parse error is prefixed with the file path.
  if (!parsed) return fail("parse {}: {}", file.string(), parsed.error());
  return Doc{std::move(parsed).value(), std::move(file), std::move(held)};
}

}  // namespace deza_vezi::edit::doc
