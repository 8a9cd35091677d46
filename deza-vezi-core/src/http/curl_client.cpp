#include "http/curl_client.hpp"

#include <dlfcn.h>

namespace reda_vovu_zira::http {

Result<CurlLibrary> open_curl(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("the HTTP client library ({}) could not be loaded: {}", soname, why != nullptr ? why : "unknown error");
  }
  CurlLibrary api;
  const char* missing = nullptr;
#define X(name)                                                             \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name)); \
  if (api.name == nullptr && missing == nullptr) missing = #name;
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
