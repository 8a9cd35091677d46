// The node core's handle on the profile directory: names its parts and
// creates the directories that must exist. It resolves nothing itself; the
// program builds it from the resolved profile directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::host {

class Paths {
 public:
  explicit Paths(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The profile directory.
  const std::filesystem::path& dir() const { return dir_; }

  // "models", created with its parents (0777 before the umask).
  Result<std::filesystem::path> models_dir() const;
  // "transcribe"; creates nothing.
  std::filesystem::path transcribe_dir() const;
  // "acp/<name>", created with its parents. `name` is one path component:
  // "", ".", "..", or a name holding "/" or NUL is refused.
  Result<std::filesystem::path> acp_dir(std::string_view name) const;
  // "logs.jsonl"; creates nothing.
  std::filesystem::path logs_path() const;
  // Keychain service name of the native secret vault: a digest of the
  // canonical profile path, so links to one profile share it.
  Result<std::string> native_secrets_scope() const;

  // The command line's own agent runs keep their conversation record in
  // memory only; a copy of the paths with this flag set asks for that.
  bool memory_only_turns() const { return memory_only_turns_; }
  Paths with_memory_only_turns(bool on = true) const {
    Paths p = *this;
    p.memory_only_turns_ = on;
    return p;
  }

  bool operator==(const Paths&) const = default;

 private:
  std::filesystem::path dir_;
  bool memory_only_turns_ = false;
};

}  // namespace reda_vovu_zira::host
