/*
 * Turns a session's root paths into identities by resolving every link with realpath and then
 * calling stat on the result. capture takes the working directory first and then each additional
 * directory, and verify runs capture again and compares the result with the recorded list position
 * by position. check is for a path a client names: it uses the identity when it resolves, and
 * otherwise falls back to the wording of session::directory. Each failure text begins with
 * "acp_session_identity_changed".
 */
#include "acp/agent/roots.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "acp/session/helpers.hpp"

namespace reda_vovu_zira::acp::agent::roots {

namespace {

// The system's message for the error followed by its number.
std::string describe(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// realpath with a null buffer allocates the result, and the unique_ptr frees it. errno is read
// straight after the failing call. stat runs on the resolved path, so device and inode are those
// of the final target. The path is kept exactly as given, next to its canonical form.
Result<Identity> identify(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail("acp_session_identity_changed: cannot resolve directory: {}", describe(errno));
  struct stat st{};
  if (::stat(resolved.get(), &st) != 0)
    return fail("acp_session_identity_changed: cannot inspect directory: {}", describe(errno));
  if (!S_ISDIR(st.st_mode)) return fail("acp_session_identity_changed: root is not a directory");
  return Identity{path, std::filesystem::path(resolved.get()), static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
}

// A relative path, or an absolute one that does not resolve, is passed to session::directory for
// its refusal text. If that check passes because the directory appeared meanwhile, identify runs
// again and can still fail with its own error.
Result<Identity> check(const std::filesystem::path& path, std::string_view label) {
  if (path.is_absolute()) {
    auto id = identify(path);
    if (id.ok()) return id;
  }
  // Not a usable directory: the plain check words the refusal. Should the
  // path have become one meanwhile, its identity is taken again.
  DV_TRY(session::directory(path, label));
  return identify(path);
}

// The first root that cannot be identified ends the capture with that root's error.
Result<std::vector<Identity>> capture(const std::filesystem::path& cwd,
                                      const std::vector<std::filesystem::path>& additional) {
  std::vector<Identity> out;
  out.reserve(additional.size() + 1);
  DV_TRY_ASSIGN(auto first, identify(cwd));
  out.push_back(std::move(first));
  for (const auto& dir : additional) {
    DV_TRY_ASSIGN(auto id, identify(dir));
    out.push_back(std::move(id));
  }
  return out;
}

Status verify(const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& additional,
              const std::vector<Identity>& recorded) {
  // A root that cannot be identified now fails with identify's own error instead of the generic
  // "changed" message below.
  DV_TRY_ASSIGN(auto now, capture(cwd, additional));
  bool same = now.size() == recorded.size();
  // Identities match by index, so a different count or order counts as a change.
  for (std::size_t i = 0; same && i < now.size(); ++i) {
    const auto& a = now[i];
    const auto& b = recorded[i];
    // Paths compare component by component (std::filesystem::path equality).
    same = a.device == b.device && a.inode == b.inode && a.path == b.path && a.canonical == b.canonical;
  }
  if (!same)
    return fail(
        "acp_session_identity_changed: a project directory changed; close and explicitly reopen the conversation");
  return {};
}

}  // namespace reda_vovu_zira::acp::agent::roots
