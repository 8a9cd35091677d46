// Shared helpers for tests: temporary directories, environment guards and
// running a program with captured output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A fresh directory under $TMPDIR, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for a scope and restores them after.
// Only for single-threaded test set-up: never while other threads run.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) the inherited environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_text;
  int timeout_ms = 60000;
};

// Runs argv[0] (searched in PATH when it has no "/") and captures both streams;
// the program starts with every signal at its default action and none blocked.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Whole-file helpers.
// Pointers to the strings of `v` followed by a null pointer, as exec and
// posix_spawn take argv and envp. `v` must outlive them and stay unchanged.
std::vector<char*> c_array(std::vector<std::string>& v);

// Starts `argv` with exactly `env`: standard input from /dev/null, standard
// output and error appended to `log`, default signal dispositions and an
// empty mask, in a process group of its own when `own_group`. Returns the
// pid; a failed start throws std::system_error.
pid_t spawn_logged(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& log,
                   bool own_group = false);

// The live (not zombie) processes of a process group, read from /proc.
std::vector<pid_t> live_group_members(pid_t pgid);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The built deza-vezi program (DEZA_VEZI_BIN, set by CTest).
std::string program_path();
// The source tree root (DEZA_VEZI_SOURCE_DIR) and build tree root (DEZA_VEZI_BUILD_DIR).
std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace testkit
