// FFmpeg's decoding libraries, opened on the first decoding rather than at
// program start: they and the codec libraries they bring (well over a hundred
// files) would otherwise be loaded by every command of the program. The
// decoder calls them through `ffmpeg()`.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "result.hpp"

namespace deza_vezi_stt::ffmpeg {

#define DV_FFMPEG_FUNCTIONS(X)     \
  X(av_find_best_stream)           \
  X(av_frame_alloc)                \
  X(av_frame_free)                 \
  X(av_frame_unref)                \
  X(av_free)                       \
  X(av_freep)                      \
  X(av_get_packed_sample_fmt)      \
  X(av_log_set_level)              \
  X(av_malloc)                     \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)               \
  X(av_read_frame)                 \
  X(av_sample_fmt_is_planar)       \
  X(av_strerror)                   \
  X(avcodec_alloc_context3)        \
  X(avcodec_find_decoder)          \
  X(avcodec_free_context)          \
  X(avcodec_open2)                 \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame)         \
  X(avcodec_send_packet)           \
  X(avformat_alloc_context)        \
  X(avformat_close_input)          \
  X(avformat_find_stream_info)     \
  X(avformat_open_input)           \
  X(avio_alloc_context)            \
  X(avio_context_free)             \
  X(avio_feof)

struct Library {
#define X(name) decltype(&::name) name = nullptr;
  DV_FFMPEG_FUNCTIONS(X)
#undef X
};

// The libraries of the major versions this program was built against,
// opened once; the error names the file that could not be loaded or the
// function it lacks.
const reda_vovu_zira::Result<Library>& library();

// The loaded libraries; only after library() succeeded.
inline const Library& api() { return *library(); }

}  // namespace deza_vezi_stt::ffmpeg
