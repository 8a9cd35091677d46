// The staging of a kit execution: what a start downloads and extracts into
// the execution directory ("archive.tmp", "archive.zip", "package") before
// the supervisor takes the kit over, and its removal, also when the node
// that began the start did not live to finish it.
#pragma once

#include <filesystem>
#include <string>

namespace reda_vovu_zira::ws::cookbook::staging {

// Removes "archive.tmp", "archive.zip" and the "package" tree from the
// execution directory `dir`, never through a symbolic link: a link in the
// place of one of them, or anywhere inside "package", is removed itself, and
// `dir` must be a directory, not a link to one. What can be removed is;
// the first failure is returned ("remove {path}: {reason}"), empty when none.
std::string remove(const std::filesystem::path& dir);

// Marks the execution directory `dir` as this node's own while it lives: its
// start is in progress, or the supervisor the start handed it to still runs.
class Claim {
 public:
  explicit Claim(std::filesystem::path dir);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::string dir_;
};

// Removes the staging of the execution `dir` under the canonical store root
// `root` when its start was never finished: its receipt still says
// "preparing", it is not this node's own (see Claim), and, once the start had
// handed it to a supervisor ("runner.py"), nothing holds the installer lock,
// so no supervisor or kit of the profile can be using it. A failure to
// remove is logged.
void remove_unfinished(const std::filesystem::path& root, const std::filesystem::path& dir);

// At node start, before any request is served: remove_unfinished for every
// execution with staging left under the "cookbooks" directory of
// `profile_dir`.
void sweep(const std::filesystem::path& profile_dir);

}  // namespace reda_vovu_zira::ws::cookbook::staging
