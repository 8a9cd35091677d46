// config.toml opened for one edit: the format-preserving document, read while
// holding config.lock, and written back whole through a temporary sibling and
// a rename that keeps the file's permission bits (and a symbolic link's target).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "lock.hpp"
#include "result.hpp"
#include "toml/document.hpp"

namespace deza_vezi::edit::doc {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// One opened configuration document. The lock lasts until the Doc is saved
// with `save` or dropped (dropping writes nothing).
struct Doc {
  reda_vovu_zira::toml::Document doc;
  // config.toml with symbolic links resolved; the plain path when that fails.
  std::filesystem::path path;
  deza_vezi::lock::Held lock;

  // Writes the rendered document over `path` with the file's current
  // permission bits, then releases the lock (also when the write fails).
  Status save() &&;
  // The same write, with the parent directory flushed after the rename; the
  // Doc and its lock stay.
  Status save_durable();
};

// Takes config.lock of the profile directory (waiting up to 10 s), creates
// config.toml from the starter text when no entry of that name exists
// (printing "Created {path}." on `note`: standard output unless a command
// keeps that stream for its result), and reads it as a document.
Result<Doc> load_doc(std::FILE* note = stdout);

// The permission bits a save gives the file at `path`: its own, without the
// set-user-id, set-group-id and sticky bits; 0600 when it does not exist.
Result<std::uint32_t> file_mode(const std::filesystem::path& path);

}  // namespace deza_vezi::edit::doc
