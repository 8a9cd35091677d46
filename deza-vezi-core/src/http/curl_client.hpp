// The HTTP client library (libcurl), opened on first use rather than at
// program start: most commands never make an HTTP request, and its many
// dependencies would otherwise be loaded by every start of the program.
// Every unit that talks to libcurl includes this header instead of
// <curl/curl.h> and calls it through `curl()`.
#pragma once

// Calls go through plain function pointers; the header's type-checking
// wrappers would name the library's own symbols.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "result.hpp"

namespace reda_vovu_zira::http {

#define DV_CURL_FUNCTIONS(X) \
  X(curl_global_init)        \
  X(curl_easy_init)          \
  X(curl_easy_setopt)        \
  X(curl_easy_getinfo)       \
  X(curl_easy_perform)       \
  X(curl_easy_cleanup)       \
  X(curl_easy_strerror)      \
  X(curl_slist_append)       \
  X(curl_slist_free_all)     \
  X(curl_strnequal)          \
  X(curl_multi_init)         \
  X(curl_multi_setopt)       \
  X(curl_multi_add_handle)   \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)      \
  X(curl_multi_poll)         \
  X(curl_multi_wakeup)       \
  X(curl_multi_info_read)    \
  X(curl_multi_cleanup)

struct CurlLibrary {
#define X(name) decltype(&::name) name = nullptr;
  DV_CURL_FUNCTIONS(X)
#undef X
};

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Opens `soname` and finds every function the node calls, or says why not.
Result<CurlLibrary> open_curl(const char* soname);

// The library, opened once (kCurlLibrary); the error names it when it could not be.
const Result<CurlLibrary>& curl_library();

// The loaded library; only after curl_library() succeeded.
inline const CurlLibrary& curl() { return *curl_library(); }

}  // namespace reda_vovu_zira::http
