#pragma once
// One engine against one fake upstream, with short waits everywhere, and the
// helpers the engine tests share.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "hls/hlsparser.h"
#include "support/buffer_drain.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "upstream/ucurl.h"

namespace engine_rig {

using std::chrono::milliseconds;

// The macOS flavour leaves out a few engine lines and behaves the same.
#if defined(SP_MACOS)
constexpr bool kMacos = true;
#else
constexpr bool kMacos = false;
#endif

// The lines that begin with one of the prefixes, in order.
inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    for (const auto& p : prefixes)
      if (l.compare(0, p.size(), p) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

inline size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

struct Rig {
  Rig() {
    ucurl_timeouts.stream_body_ms = 300;
    ucurl_timeouts.string_body_ms = 300;
    ucurl_timeouts.header_ms = 300;
    ucurl_timeouts.status_line_ms = 300;
    ucurl_timeouts.attempt_pause_ms = 5;
    buf.empty_wait_ns = 1000000;
  }
  ~Rig() {
    if (mpl) mpl->finish();
    ucurl_timeouts_reset();
  }

  void engine(std::string master_url, uint64_t max_buffer = 1ull << 40, int32_t start_from = 0) {
    mpl.reset(new MasterPlaylist(std::move(master_url), &buf, max_buffer, &stats, start_from));
    mpl->timing.tick = milliseconds(10);
    mpl->timing.retry_pause = milliseconds(10);
  }
  // An engine with one variant of `bandwidth` selected, as the timer leaves it
  // before a pass; its boundaries never end a pass.
  void selected(uint64_t bandwidth = 1000, uint64_t max_buffer = 1ull << 40,
                int32_t start_from = 0) {
    engine(up.url("/master.m3u8"), max_buffer, start_from);
    mpl->variants.push_back({bandwidth, up.url("/v.m3u8"), false});
    mpl->selected_variant = &mpl->variants[0];
    mpl->boundary_high = UINT64_MAX;
    mpl->variant_playlist.reset(new VariantPlaylist(up.url("/v.m3u8")));
  }
  // Queues the playlist as a refresh does and runs one download pass.
  void pass(const std::string& playlist) {
    mpl->variant_playlist->parse_playlist(&playlist);
    mpl->running = true;
    mpl->fill_buffer();
    EXPECT_FALSE(mpl->running.load());
  }

  std::string path(int i, const std::string& dir = "s") const {
    return "/" + dir + "/" + std::to_string(i) + ".ts";
  }
  std::string url(int i, const std::string& dir = "s") const { return up.url(path(i, dir)); }
  std::vector<std::string> urls(int from, int to, const std::string& dir = "s") const {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(url(i, dir));
    return v;
  }
  // Serves segments from..to under /dir/ and returns their bodies by index.
  std::vector<std::string> serve(int from, int to, size_t size = 1000,
                                 const std::string& dir = "s") {
    std::vector<std::string> bodies(static_cast<size_t>(to + 1));
    for (int i = from; i <= to; ++i) {
      FakeUpstream::Reply r;
      r.body = hls_bytes(size + static_cast<size_t>(i), static_cast<unsigned>(i * 31 + dir[0]));
      up.set(path(i, dir), r);
      bodies[static_cast<size_t>(i)] = r.body;
    }
    return bodies;
  }
  void serve_text(const std::string& target, const std::string& body, int status = 200) {
    FakeUpstream::Reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Not Found";
    r.body = body;
    up.set(target, r);
  }
  bool wait_finished(long ms = 10000) {
    return wait_for([this] { return mpl->should_finish.load(); }, ms);
  }

  FakeUpstream up;
  Stats stats;
  CBuffer buf;
  std::unique_ptr<MasterPlaylist> mpl;
};

inline std::string concat(const std::vector<std::string>& bodies, const std::vector<int>& which) {
  std::string s;
  for (int i : which) s += bodies[static_cast<size_t>(i)];
  return s;
}

inline std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace engine_rig
