// Helpers shared by benchmarks: the source tree (for the test agents and
// servers), and the bare durable write a journal cannot beat.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench_support {

// DEZA_VEZI_SOURCE_DIR, else the first parent of this program that holds the
// test agents.
inline std::filesystem::path source_dir() {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("DEZA_VEZI_SOURCE_DIR"); d && *d) return d;
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path())
    if (fs::exists(p / "testing" / "acp-agents" / "sdk-agent.mjs")) return p;
  throw std::runtime_error("cannot find the source tree; set DEZA_VEZI_SOURCE_DIR");
}

// Creates, writes, fsyncs and closes a temporary in `dir`, renames it over
// "floor.json" and fsyncs the directory.
inline void bare_replace(const std::filesystem::path& dir, const std::string& bytes) {
  const std::filesystem::path tmp = dir / "floor.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), (dir / "floor.json").c_str());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

// The q-quantile (0 to 1) of the samples, nearest rank.
inline double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace bench_support
