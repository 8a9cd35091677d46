/*
 * Loads libcurl at run time and binds each function listed in DV_CURL_FUNCTIONS into a CurlLibrary
 * table. curl_library keeps the single outcome, success or error, for all callers.
 */
#include "http/curl_client.hpp"

#include "host/library.hpp"

namespace reda_vovu_zira::http {

Result<CurlLibrary> open_curl(const char* soname) {
  // Kept open for the life of the process.
  return host::open_table<CurlLibrary>(soname, "the HTTP client library",
                                       [](CurlLibrary& api, void* handle, const char*& missing) {
#define X(name) host::bind_function(api.name, handle, #name, missing);
                                         DV_CURL_FUNCTIONS(X)
#undef X
                                       });
}

const Result<CurlLibrary>& curl_library() {
  // A function-local static: the library is opened on the first call only, and that initialization
  // is thread-safe.
  static const Result<CurlLibrary> loaded = open_curl(kCurlLibrary);
  return loaded;
}

}  // namespace reda_vovu_zira::http
