#include "http/curl_client.hpp"

#include <dlfcn.h>

#include "host/library.hpp"

namespace reda_vovu_zira::http {

Result<CurlLibrary> open_curl(const char* soname) {
  DV_TRY_ASSIGN(void* handle, host::open_library(soname, "the HTTP client library"));
  CurlLibrary api;
  const char* missing = nullptr;
#define X(name) host::bind_function(api.name, handle, #name, missing);
  DV_CURL_FUNCTIONS(X)
#undef X
  if (missing != nullptr) {
    ::dlclose(handle);
    return fail("the HTTP client library ({}) lacks {}", soname, missing);
  }
  // Kept open for the life of the process.
  return api;
}

const Result<CurlLibrary>& curl_library() {
  static const Result<CurlLibrary> loaded = open_curl(kCurlLibrary);
  return loaded;
}

}  // namespace reda_vovu_zira::http
