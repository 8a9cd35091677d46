// Where the source and build trees are. The only unit that sees their
// absolute paths, so every other unit compiles the same in any clone and
// hits the shared compiler cache.
#include "testkit/testkit.hpp"

#include <cstdlib>

namespace testkit {

std::filesystem::path source_dir() {
  const char* p = std::getenv("DEZA_VEZI_SOURCE_DIR");
  return p && *p ? std::filesystem::path(p) : std::filesystem::path(DV_SOURCE_DIR);
}

std::filesystem::path build_dir() {
  const char* p = std::getenv("DEZA_VEZI_BUILD_DIR");
  return p && *p ? std::filesystem::path(p) : std::filesystem::path(DV_BUILD_DIR);
}

}  // namespace testkit
