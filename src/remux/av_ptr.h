#pragma once
// Owning pointers for the library's objects; internal to the remux.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <memory>

struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

struct AvBsfFree {
  void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
using AvBsfPtr = std::unique_ptr<AVBSFContext, AvBsfFree>;

// A custom I/O context frees its buffer (which the library may have replaced)
// along with itself.
struct AvIoFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using AvIoPtr = std::unique_ptr<AVIOContext, AvIoFree>;

// The write callback's buffer became const in later versions of the library.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using AvWriteBuf = const uint8_t*;
#else
using AvWriteBuf = uint8_t*;
#endif
