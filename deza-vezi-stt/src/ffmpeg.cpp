#include "ffmpeg.hpp"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace deza_vezi_stt::ffmpeg {
namespace {

#define DV_STRINGIFY2(x) #x
#define DV_STRINGIFY(x) DV_STRINGIFY2(x)

// Utilities first: the others need it.
constexpr const char* kSonames[] = {
    "libavutil.so." DV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." DV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." DV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

reda_vovu_zira::Result<Library> open_all() {
  std::vector<void*> handles;
  for (const char* soname : kSonames) {
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      return reda_vovu_zira::fail("the audio decoding library {} could not be loaded: {}", soname,
                                  why != nullptr ? why : "unknown error");
    }
    handles.push_back(h);  // kept open for the life of the process
  }
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* sym = ::dlsym(h, name)) return sym;
    return nullptr;
  };
  Library api;
  const char* missing = nullptr;
#define X(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(find(#name)); \
  if (api.name == nullptr && missing == nullptr) missing = #name;
  DV_FFMPEG_FUNCTIONS(X)
#undef X
  if (missing != nullptr) return reda_vovu_zira::fail("the audio decoding libraries lack {}", missing);
  return api;
}

}  // namespace

const reda_vovu_zira::Result<Library>& library() {
  static const reda_vovu_zira::Result<Library> loaded = open_all();
  return loaded;
}

}  // namespace deza_vezi_stt::ffmpeg
