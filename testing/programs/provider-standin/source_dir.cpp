// Where the source tree is (for the ACP test agent the adapter modes run).
// The only unit of the stand-in that sees an absolute path, so main.cpp
// compiles the same in any clone; DEZA_VEZI_SOURCE_DIR overrides it.
#include <cstdlib>
#include <string>

std::string standin_source_dir() {
  const char* p = std::getenv("DEZA_VEZI_SOURCE_DIR");
  return p && *p ? std::string(p) : std::string(DV_SOURCE_DIR);
}
