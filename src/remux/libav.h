#pragma once
// The media libraries, loaded with dlopen while a stream needs them, so an
// idle server maps none of them. Their headers give the types; every call
// goes through `lav`, whose pointers are set while the libraries are loaded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <string>
#include <vector>

// Every function of the libraries the program calls. One the headers call
// from an inline function or a macro belongs here too: the program is not
// linked against the libraries, so a missing one fails the link.
#define SP_LIBAV_FUNCTIONS(F)                                                                \
  F(av_bsf_alloc) F(av_bsf_free) F(av_bsf_get_by_name) F(av_bsf_init)                        \
  F(av_bsf_receive_packet) F(av_bsf_send_packet) F(av_dict_free) F(av_dict_set) F(av_free)   \
  F(av_freep) F(av_get_audio_frame_duration2) F(av_grow_packet) F(av_get_media_type_string)  \
  F(av_log_format_line2) F(av_log_set_callback) F(av_malloc) F(av_max_alloc)                 \
  F(av_packet_alloc) F(av_packet_free) F(av_packet_move_ref) F(av_packet_rescale_ts)         \
  F(av_packet_unref) F(av_read_frame) F(av_rescale) F(av_strdup) F(av_strerror)              \
  F(av_write_frame) F(av_write_trailer) F(avcodec_get_name) F(avcodec_parameters_alloc)      \
  F(avcodec_parameters_copy) F(avcodec_parameters_free) F(avformat_alloc_context)            \
  F(avformat_alloc_output_context2) F(avformat_close_input) F(avformat_find_stream_info)     \
  F(avformat_free_context) F(avformat_new_stream) F(avformat_open_input)                     \
  F(avformat_write_header) F(avio_alloc_context) F(avio_context_free) F(avio_flush)          \
  F(av_opt_set)

struct LibavFunctions {
#define SP_LIBAV_SLOT(name) decltype(&::name) name = nullptr;
  SP_LIBAV_FUNCTIONS(SP_LIBAV_SLOT)
#undef SP_LIBAV_SLOT
};

// Set while a libav::Use exists (and a grace period after the last).
extern LibavFunctions lav;

// The library's text for an error code.
std::string av_text(int err);

namespace libav {

// One user of the libraries. The first loads them; a grace period after the
// last has gone they are unloaded again. Everything made with them must be
// gone before its Use is.
class Use {
 public:
  Use();
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool loaded() const { return error_.empty(); }
  // Why loading failed: the loader's own words (a missing file, a missing symbol).
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// How long the libraries stay loaded after their last user, so that a stream
// following another does not load them again.
constexpr std::chrono::milliseconds kUnloadGrace{5000};

// The files loaded (each needing the ones before) and the grace period;
// for tests. Taken at the next load.
std::vector<std::string> library_files();
void set_library_files(std::vector<std::string> files);
void set_unload_grace(std::chrono::milliseconds grace);
bool loaded();

}  // namespace libav
