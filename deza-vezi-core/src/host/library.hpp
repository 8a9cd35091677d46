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

// Sets `slot` to the function `name` of `handle`; when it is absent, the
// first such name is kept in `missing`.
template <typename Fn>
void bind_function(Fn*& slot, void* handle, const char* name, const char*& missing) {
  slot = reinterpret_cast<Fn*>(library_symbol(handle, name));
  if (slot == nullptr && missing == nullptr) missing = name;
}

}  // namespace reda_vovu_zira::host
