#include "acp/roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace reda_vovu_zira::acp::roots {

namespace fs = std::filesystem;

namespace {

// Links followed on one walk before it gives up (the kernel's own bound).
constexpr int kMaxLinks = 40;

std::deque<fs::path> components_of(const fs::path& p) {
  std::deque<fs::path> out;
  for (const auto& c : p.relative_path())
    if (!c.empty()) out.push_back(c);
  return out;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Where `path` really leads, walking it component by component with lstat
// and following every link, dangling ones included: the deepest existing
// place it reaches (canonical), and whether the whole path exists. None when
// the walk fails (a link loop, an unreadable link, a non-directory in the
// middle that is not the end).
struct Reached {
  fs::path place;
  bool complete = false;
};

std::optional<Reached> walk_links(const fs::path& path) {
  std::deque<fs::path> todo = components_of(path);
  fs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    fs::path c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // What does not exist yet is created below `at`, unless a ".." still
      // to come (from a link's target) would climb out of it.
      for (const auto& rest : todo)
        if (rest == "..") return std::nullopt;
      return Reached{at, false};
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      auto target = read_link(next);
      if (!target) return std::nullopt;
      fs::path t(*target);
      std::deque<fs::path> expanded = components_of(t);
      if (t.is_absolute()) at = "/";
      // A relative target continues from the link's own directory (`at`).
      for (auto it = expanded.rbegin(); it != expanded.rend(); ++it) todo.push_front(*it);
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !todo.empty()) {
      // Something that is not a directory cannot hold the rest.
      return Reached{next, false};
    }
    at = std::move(next);
  }
  return Reached{at, true};
}

}  // namespace

fs::path normalise(const fs::path& absolute) {
  fs::path out = "/";
  for (const auto& c : absolute.relative_path()) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

bool starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

Result<fs::path> confine(const std::vector<fs::path>& roots, const std::string& path) {
  fs::path requested(path);
  if (!requested.is_absolute()) return fail("{} is not an absolute path", path);
  const fs::path normal = normalise(requested);
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) continue;  // a root that is gone
    if (!starts_with(normal, canonical_root)) continue;
    auto reached = walk_links(normal);
    if (!reached) continue;
    if (starts_with(reached->place, canonical_root)) return normal;
    return fail("{} resolves to {} outside the session root", path, reached->place.string());
  }
  return fail("{} is outside the session root", path);
}

}  // namespace reda_vovu_zira::acp::roots
