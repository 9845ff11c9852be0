#pragma once
// Owning pointers for the library's objects; internal to the remux.
#include <memory>

#include "remux/libav.h"

struct AvPacketFree {
  void operator()(AVPacket* p) const { lav.av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

struct AvParamsFree {
  void operator()(AVCodecParameters* p) const { lav.avcodec_parameters_free(&p); }
};
using AvParamsPtr = std::unique_ptr<AVCodecParameters, AvParamsFree>;

struct AvBsfFree {
  void operator()(AVBSFContext* b) const { lav.av_bsf_free(&b); }
};
using AvBsfPtr = std::unique_ptr<AVBSFContext, AvBsfFree>;

// A custom I/O context frees its buffer (which the library may have replaced)
// along with itself.
struct AvIoFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    lav.av_freep(&io->buffer);
    lav.avio_context_free(&io);
  }
};
using AvIoPtr = std::unique_ptr<AVIOContext, AvIoFree>;

// The write callback's buffer became const in later versions of the library.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvWriteBuf = const uint8_t*;
#else
using AvWriteBuf = uint8_t*;
#endif
