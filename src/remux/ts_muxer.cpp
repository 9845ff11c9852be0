#include "remux/ts_muxer.h"

#include <algorithm>

namespace {

// Writes of the muxer into the block buffer.
constexpr int kWriteUnit = 65536;
constexpr AVRational kOutputClock{1, 90000};
constexpr int kMuxDelayUs = 700000;
constexpr size_t kTsPacket = 188;
// PIDs below this one carry tables (PAT 0, SDT 0x11 ...), not streams.
constexpr unsigned kFirstStreamPid = 0x20;
static_assert(kTsLowestStart == 2 * kMuxDelayUs * 9 / 100, "two delays in 90 kHz");

}  // namespace

bool ts_can_carry(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_DIRAC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_TRUEHD:
    case AV_CODEC_ID_OPUS:
      return true;
    default:
      return false;
  }
}

TsMuxer::TsMuxer(CBuffer* out) : out_(out) {
  if (lav.avformat_alloc_output_context2(&fmt_, nullptr, "mpegts", nullptr) < 0 || !fmt_) {
    error_ = "no MPEG-TS muxer";
    fmt_ = nullptr;
    return;
  }
  auto* buf = static_cast<unsigned char*>(lav.av_malloc(kWriteUnit));
  if (buf) io_.reset(lav.avio_alloc_context(buf, kWriteUnit, 1, this, nullptr, &write_packet, nullptr));
  if (!io_) {
    lav.av_free(buf);
    error_ = "out of memory";
    return;
  }
  fmt_->pb = io_.get();
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Packets arrive in the form MPEG-TS carries; the block buffer gets the
  // bytes when flush() says so.
  fmt_->flags &= ~AVFMT_FLAG_AUTO_BSF;
  fmt_->flush_packets = 0;
  // Audio frames share a PES up to this much decode time, as the ffmpeg
  // tool muxes them by default; without it each frame would take a PES.
  fmt_->max_delay = kMuxDelayUs;
}

TsMuxer::~TsMuxer() {
  if (fmt_) lav.avformat_free_context(fmt_);
}

bool TsMuxer::put(const uint8_t* p, size_t n) {
  return n == 0 || out_->write(reinterpret_cast<const char*>(p), n) == n;
}

long TsMuxer::leading_pat(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 3 <= n && p[i] == 0x47; i += kTsPacket) {
    const unsigned pid = (static_cast<unsigned>(p[i + 1] & 0x1f) << 8) | p[i + 2];
    if (pid == 0) return static_cast<long>(i);
    if (pid >= kFirstStreamPid) break;
  }
  return -1;
}

int TsMuxer::write_packet(void* opaque, AvWriteBuf buf, int n) {
  auto* self = static_cast<TsMuxer*>(opaque);
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  size_t len = static_cast<size_t>(n);
  if (self->at_tables_ && !self->looked_) {
    // The muxer's buffer was flushed before the segment's packet, so these
    // bytes begin with a whole TS packet, and its tables come first.
    self->looked_ = true;
    const long pat = leading_pat(p, len);
    if (pat >= 0) {
      if (!self->put(p, static_cast<size_t>(pat))) return AVERROR(ENOMEM);
      (*self->at_tables_)();
      self->marked_ = true;
      p += pat;
      len -= static_cast<size_t>(pat);
    }
  }
  return self->put(p, len) ? n : AVERROR(ENOMEM);
}

int TsMuxer::add_stream(const AVCodecParameters* par, int rank, std::string* why) {
  if (!ts_can_carry(par->codec_id)) {
    const char* name = lav.avcodec_get_name(par->codec_id);
    *why = std::string("MPEG-TS cannot carry ") + (name ? name : "this codec");
    return -1;
  }
  if (!fmt_ || !error_.empty()) {
    *why = error_;
    return -1;
  }
  if (started_) {
    *why = "the stream has begun without it";
    return -1;
  }
  Declared d{rank, AvParamsPtr(lav.avcodec_parameters_alloc()), -1};
  if (!d.par || lav.avcodec_parameters_copy(d.par.get(), par) < 0) {
    *why = "out of memory";
    return -1;
  }
  declared_.push_back(std::move(d));
  return static_cast<int>(declared_.size()) - 1;
}

bool TsMuxer::start() {
  if (!fmt_ || !error_.empty()) return false;
  started_ = true;
  std::vector<Declared*> by_rank;
  for (Declared& d : declared_) by_rank.push_back(&d);
  std::stable_sort(by_rank.begin(), by_rank.end(),
                   [](const Declared* a, const Declared* b) { return a->rank < b->rank; });
  for (Declared* d : by_rank) {
    AVStream* st = lav.avformat_new_stream(fmt_, nullptr);
    if (!st || lav.avcodec_parameters_copy(st->codecpar, d->par.get()) < 0) {
      error_ = "the stream cannot begin: out of memory";
      return false;
    }
    st->codecpar->codec_tag = 0;
    st->time_base = kOutputClock;
    d->index = st->index;
  }
  // The timestamps given are the output's; the muxer adds nothing to them.
  AVDictionary* opts = nullptr;
  lav.av_dict_set(&opts, "mpegts_copyts", "1", 0);
  const int r = lav.avformat_write_header(fmt_, &opts);
  lav.av_dict_free(&opts);
  if (r < 0) error_ = "the stream cannot begin: " + av_text(r);
  return r >= 0;
}

bool TsMuxer::write(AVPacket* pkt, int handle) {
  if (!started_ && !start()) return false;
  if (!error_.empty()) return false;
  if (handle < 0 || static_cast<size_t>(handle) >= declared_.size()) {
    error_ = "writing failed: a packet of no declared stream";
    return false;
  }
  const int stream = declared_[static_cast<size_t>(handle)].index;
  pkt->stream_index = stream;
  if (fmt_->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    last_video_key_ = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  lav.av_packet_rescale_ts(pkt, kOutputClock, fmt_->streams[stream]->time_base);
  const int r = lav.av_write_frame(fmt_, pkt);
  if (r < 0) {
    error_ = "writing failed: " + av_text(r);
    return false;
  }
  return true;
}

bool TsMuxer::write_segment_start(AVPacket* pkt, int stream, const std::function<void()>& at_tables,
                                  bool* marked) {
  *marked = false;
  if (!started_ && !start()) return false;
  if (!error_.empty()) return false;
  lav.avio_flush(fmt_->pb);
  // A key frame after one that is not gets the tables anyway; elsewhere the
  // muxer is asked for them (and then repeats its SDT as well).
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (!key || last_video_key_) lav.av_opt_set(fmt_->priv_data, "mpegts_flags", "+resend_headers", 0);
  at_tables_ = &at_tables;
  looked_ = false;
  marked_ = false;
  const bool ok = write(pkt, stream);
  if (ok) lav.avio_flush(fmt_->pb);
  at_tables_ = nullptr;
  *marked = marked_;
  return ok && error_.empty();
}

void TsMuxer::flush() {
  if (started_ && error_.empty()) lav.avio_flush(fmt_->pb);
}

void TsMuxer::finish() {
  if (!started_ || finished_ || !error_.empty()) return;
  finished_ = true;
  lav.av_write_trailer(fmt_);
  lav.avio_flush(fmt_->pb);
}
