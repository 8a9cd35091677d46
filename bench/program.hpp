// The deza-vezi program a benchmark runs: $DEZA_VEZI_BIN, else the one built
// beside the benchmark in the same build tree.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench_support {

inline std::string program() {
  if (const char* p = std::getenv("DEZA_VEZI_BIN"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "deza-vezi" / "deza-vezi").string();
}

}  // namespace bench_support
