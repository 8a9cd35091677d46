#include "ffmpeg.hpp"

#include "host/library.hpp"

namespace deza_vezi_stt::ffmpeg {
namespace {

namespace host = reda_vovu_zira::host;

#define DV_STRINGIFY2(x) #x
#define DV_STRINGIFY(x) DV_STRINGIFY2(x)

// Each opened in turn so that a missing one is named; the last one's
// dependency tree holds the other two, and every function is looked up there.
constexpr const char* kSonames[] = {
    "libavutil.so." DV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." DV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." DV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

reda_vovu_zira::Result<Library> open_all() {
  void* handle = nullptr;
  for (const char* soname : kSonames) {
    DV_TRY_ASSIGN(handle, host::open_library(soname, "the audio decoding library"));
  }
  Library api;
  const char* missing = nullptr;
#define X(name) host::bind_function(api.name, handle, #name, missing);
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
