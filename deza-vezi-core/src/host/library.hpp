// Client libraries opened on first use rather than linked: the program's
// start then loads only what every command needs. A library stays open for
// the life of the process once opened.
#pragma once

#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::host {

// Opens `soname`; the error reads "{what} ({soname}) could not be loaded: {why}".
Result<void*> open_library(const char* soname, std::string_view what);

// The address of `name` in `handle`, or null.
void* library_symbol(void* handle, const char* name);

// Closes a library opened by open_library whose table could not be filled.
void close_library(void* handle);

// Sets `slot` to the function `name` of `handle`; when it is absent, the
// first such name is kept in `missing`.
template <typename Fn>
void bind_function(Fn*& slot, void* handle, const char* name, const char*& missing) {
  slot = reinterpret_cast<Fn*>(library_symbol(handle, name));
  if (slot == nullptr && missing == nullptr) missing = name;
}

// Opens `soname` and fills a table of its functions: `bind(api, handle,
// missing)` sets every slot with bind_function. When one is absent, the
// library is closed again and the error reads "{what} ({soname}) lacks {name}".
// The caller keeps the table (and so the library) for the life of the process.
template <typename Api, typename Bind>
Result<Api> open_table(const char* soname, std::string_view what, Bind&& bind) {
  auto handle = open_library(soname, what);
  if (!handle) return std::move(handle).take_error();
  Api api{};
  const char* missing = nullptr;
  bind(api, *handle, missing);
  if (missing != nullptr) {
    close_library(*handle);
    return fail("{} ({}) lacks {}", what, soname, missing);
  }
  return api;
}

}  // namespace reda_vovu_zira::host
