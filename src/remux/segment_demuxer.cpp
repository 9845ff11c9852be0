#include "remux/segment_demuxer.h"

#include <algorithm>
#include <cstring>

namespace {

// Reads of the demuxer from the segment.
constexpr int kReadUnit = 32768;
// The containers segments come in; nothing else is probed.
const char kSegmentFormats[] = "mpegts,mov,mp4,m4a,3gp,3g2,mj2,aac,mp3,ac3,eac3";
constexpr AVRational kOutputClock{1, 90000};
constexpr size_t kTsPacket = 188;
// Pieces of a frame split over PES packets are joined up to this size; past
// it (no picture MPEG-TS carries is near it, junk may be) they go out as
// they came, so a segment of pieces is never held whole.
constexpr int kMaxJoinedFrame = 8 << 20;

// Length-prefixed (ISO) H.264 or HEVC: the configuration record's version 1
// opens the extradata where start codes would be.
const char* annexb_filter(const AVCodecParameters* par) {
  if (par->extradata_size < 7 || par->extradata[0] != 1) return nullptr;
  if (par->codec_id == AV_CODEC_ID_H264) return "h264_mp4toannexb";
  if (par->codec_id == AV_CODEC_ID_HEVC) return "hevc_mp4toannexb";
  return nullptr;
}

FrameCodec frame_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
      return FrameCodec::mpeg2;
    case AV_CODEC_ID_H264:
      return FrameCodec::h264;
    case AV_CODEC_ID_HEVC:
      return FrameCodec::hevc;
    default:
      return FrameCodec::none;
  }
}

void set_key(AVPacket* pkt, bool key) {
  pkt->flags = key ? pkt->flags | AV_PKT_FLAG_KEY : pkt->flags & ~AV_PKT_FLAG_KEY;
}

}  // namespace

SegmentDemuxer::SegmentDemuxer(SegmentInput* in, std::shared_ptr<const std::string> init,
                               int64_t probe_bytes)
    : in_(in), init_(std::move(init)), probe_bytes_(probe_bytes) {}

SegmentDemuxer::~SegmentDemuxer() { lav.avformat_close_input(&fmt_); }

int SegmentDemuxer::read_packet(void* opaque, uint8_t* buf, int n) {
  auto* self = static_cast<SegmentDemuxer*>(opaque);
  const std::string* init = self->init_.get();
  if (init && self->init_pos_ < init->size()) {
    const size_t k = std::min(init->size() - self->init_pos_, static_cast<size_t>(n));
    memcpy(buf, init->data() + self->init_pos_, k);
    self->init_pos_ += k;
    return static_cast<int>(k);
  }
  const int k = self->in_->read(buf, n);
  if (k < 0) return AVERROR_EXIT;
  return k == 0 ? AVERROR_EOF : k;
}

// Whatever a container names (external data references and the like) is
// never fetched: every byte comes from the engine's downloads.
int SegmentDemuxer::refuse_open(AVFormatContext*, AVIOContext**, const char*, int,
                                AVDictionary**) {
  return AVERROR(EPERM);
}

// Three sync bytes a packet apart, as the library's own test for MPEG-TS
// begins; enough to tell a track's next segment from one in a new container.
bool SegmentDemuxer::starts_with_ts_packets() {
  const std::string head = in_->peek(2 * kTsPacket + 1);
  return head.size() == 2 * kTsPacket + 1 && head[0] == 0x47 && head[kTsPacket] == 0x47 &&
         head[2 * kTsPacket] == 0x47;
}

bool SegmentDemuxer::open(AVMediaType type, bool full_params, const AVInputFormat* previous,
                          std::string* why) {
  auto* buf = static_cast<unsigned char*>(lav.av_malloc(kReadUnit));
  if (!buf) {
    *why = "out of memory";
    return false;
  }
  io_.reset(lav.avio_alloc_context(buf, kReadUnit, 0, this, &read_packet, nullptr, nullptr));
  if (!io_) {
    lav.av_free(buf);
    *why = "out of memory";
    return false;
  }
  fmt_ = lav.avformat_alloc_context();
  if (!fmt_) {
    *why = "out of memory";
    return false;
  }
  fmt_->pb = io_.get();
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt_->io_open = &refuse_open;
  fmt_->format_whitelist = lav.av_strdup(kSegmentFormats);
  fmt_->probesize = std::max<int64_t>(probe_bytes_, 32);
  // A track keeps its container from segment to segment. Probing tries every
  // format the library knows on the first bytes, which costs as much per
  // segment as demuxing a few hundred kilobytes; for MPEG-TS, what segments
  // mostly are, three sync bytes say it is still so.
  const AVInputFormat* given = nullptr;
  if (previous && (!init_ || init_->empty()) && strcmp(previous->name, "mpegts") == 0 &&
      starts_with_ts_packets())
    given = previous;
  int r = lav.avformat_open_input(&fmt_, nullptr, given, nullptr);
  if (r < 0) {
    *why = "not a known container (" + av_text(r) + ")";
    return false;
  }
  // Streams of MPEG-TS can appear only once their packets are read.
  const bool found = pick(type);
  const bool parsed = full_params || !found;
  if (parsed) {
    r = lav.avformat_find_stream_info(fmt_, nullptr);
    if (r < 0 && r != AVERROR_EOF) {
      *why = "its streams cannot be read (" + av_text(r) + ")";
      return false;
    }
    if (!found && !pick(type)) {
      *why = std::string("it has no ") + lav.av_get_media_type_string(type) + " stream";
      return false;
    }
  }
  // The parser is made at the first packet read, so it can still be left out.
  if (!parsed && may_skip_parser_ && type == AVMEDIA_TYPE_VIDEO &&
      strcmp(fmt_->iformat->name, "mpegts") == 0) {
    frames_ = frame_codec(stream_->codecpar->codec_id);
    if (frames_ != FrameCodec::none) fmt_->flags |= AVFMT_FLAG_NOPARSE;
  }
  return start_filter(why);
}

bool SegmentDemuxer::pick(AVMediaType type) {
  stream_ = nullptr;
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    AVStream* st = fmt_->streams[i];
    if (!stream_ && st->codecpar->codec_type == type) {
      stream_ = st;
      st->discard = AVDISCARD_DEFAULT;
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  return stream_ != nullptr;
}

bool SegmentDemuxer::start_filter(std::string* why) {
  const char* name = annexb_filter(stream_->codecpar);
  if (!name) return true;
  const AVBitStreamFilter* f = lav.av_bsf_get_by_name(name);
  AVBSFContext* ctx = nullptr;
  if (!f || lav.av_bsf_alloc(f, &ctx) < 0) {
    *why = std::string("no ") + name + " filter";
    return false;
  }
  bsf_.reset(ctx);
  lav.avcodec_parameters_copy(ctx->par_in, stream_->codecpar);
  ctx->time_base_in = stream_->time_base;
  const int r = lav.av_bsf_init(ctx);
  if (r < 0) {
    *why = std::string(name) + ": " + av_text(r);
    return false;
  }
  return true;
}

const AVCodecParameters* SegmentDemuxer::params() const {
  return bsf_ ? bsf_->par_out : stream_->codecpar;
}

bool SegmentDemuxer::wraps() const {
  return stream_->pts_wrap_bits == 33 && av_cmp_q(stream_->time_base, kOutputClock) == 0;
}

AVRational SegmentDemuxer::frame_rate() const {
  if (stream_->avg_frame_rate.num > 0) return stream_->avg_frame_rate;
  if (stream_->r_frame_rate.num > 0) return stream_->r_frame_rate;
  return AVRational{0, 1};
}

void SegmentDemuxer::set_timing(const AVCodecParameters* par, AVRational frame_rate) {
  timing_par_ = par;
  frame_rate_ = frame_rate;
}

// Length of a frame in 90 kHz, for packets the demuxer gives none: packets
// split from one PES share its timestamp, and those after the first follow on.
int64_t SegmentDemuxer::frame_ticks(int size) const {
  const AVCodecParameters* par = timing_par_ ? timing_par_ : stream_->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
    const int samples = lav.av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), size);
    if (samples > 0) return lav.av_rescale(samples, kOutputClock.den, par->sample_rate);
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && frame_rate_.num > 0)
    return lav.av_rescale(kOutputClock.den, frame_rate_.den, frame_rate_.num);
  return last_duration_;
}

void SegmentDemuxer::to_output_clock(AVPacket* pkt) {
  lav.av_packet_rescale_ts(pkt, stream_->time_base, kOutputClock);
  if (pkt->duration <= 0) pkt->duration = frame_ticks(pkt->size);
  last_duration_ = pkt->duration;
  pkt->stream_index = 0;
  pkt->pos = -1;
}

bool SegmentDemuxer::read(AVPacket* pkt) {
  return frames_ == FrameCodec::none ? read_stream(pkt) : read_frame(pkt);
}

bool SegmentDemuxer::read_frame(AVPacket* pkt) {
  if (!ahead_) {
    ahead_.reset(lav.av_packet_alloc());
    if (!ahead_ || !read_stream(ahead_.get())) {
      ahead_.reset();
      return false;
    }
    set_key(ahead_.get(), read_frame_head(frames_, ahead_->data, ahead_->size).key);
  }
  for (;;) {
    if (!spare_) spare_.reset(lav.av_packet_alloc());
    if (!spare_ || !read_stream(spare_.get())) {
      lav.av_packet_move_ref(pkt, ahead_.get());
      ahead_.reset();
      return true;
    }
    const FrameHead head = read_frame_head(frames_, spare_->data, spare_->size);
    // The rest of a frame split over PES packets joins it; past the bound or
    // without the memory to, it goes out as a packet of its own.
    const int at = ahead_->size;
    if (head.starts || spare_->size > kMaxJoinedFrame - at ||
        lav.av_grow_packet(ahead_.get(), spare_->size) < 0) {
      set_key(spare_.get(), head.key);
      lav.av_packet_move_ref(pkt, ahead_.get());
      std::swap(ahead_, spare_);
      return true;
    }
    if (spare_->size > 0) memcpy(ahead_->data + at, spare_->data, spare_->size);
    lav.av_packet_unref(spare_.get());
  }
}

bool SegmentDemuxer::read_stream(AVPacket* pkt) {
  for (;;) {
    if (bsf_) {
      const int r = lav.av_bsf_receive_packet(bsf_.get(), pkt);
      if (r == 0) {
        to_output_clock(pkt);
        return true;
      }
      if (r != AVERROR(EAGAIN) || bsf_drained_) return false;
    }
    if (lav.av_read_frame(fmt_, pkt) < 0) {
      if (!bsf_) return false;
      // The filter may still hold a packet.
      lav.av_bsf_send_packet(bsf_.get(), nullptr);
      bsf_drained_ = true;
      continue;
    }
    if (pkt->stream_index != stream_->index) {
      lav.av_packet_unref(pkt);
      continue;
    }
    if (!bsf_) {
      to_output_clock(pkt);
      return true;
    }
    if (lav.av_bsf_send_packet(bsf_.get(), pkt) < 0) lav.av_packet_unref(pkt);
  }
}
