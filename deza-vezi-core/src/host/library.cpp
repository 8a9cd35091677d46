/*
 * Thin wrappers over dlopen, dlsym and dlclose; RTLD_NOW resolves every symbol at open so a
 * missing dependency fails here, and RTLD_LOCAL keeps the library's symbols from libraries loaded
 * later.
 */
#include "host/library.hpp"

#include <dlfcn.h>

namespace reda_vovu_zira::host {

Result<void*> open_library(const char* soname, std::string_view what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("{} ({}) could not be loaded: {}", what, soname, why != nullptr ? why : "unknown error");
  }
  return handle;
}

void* library_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

void close_library(void* handle) { ::dlclose(handle); }

}  // namespace reda_vovu_zira::host
