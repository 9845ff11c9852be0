// The engine against upstreams as they are met in the field: playlists with
// relative URIs, a master playlist behind redirects, chunked and
// close-delimited bodies. The same stream served plainly is the reference.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "buffer/cbuffer.h"
#include "hls/hlsparser.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/log_capture.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_fixture.h"

namespace {

using Reply = FakeUpstream::Reply;
using std::chrono::milliseconds;

enum class Body { LENGTH, CHUNKED, TO_CLOSE };

void serve(FakeUpstream& s, const std::string& target, const std::string& body, Body framing) {
  Reply r;
  r.body = body;
  r.chunked = framing == Body::CHUNKED;
  r.chunk_size = 10007;
  r.chunk_extension = ";sig=1";
  r.trailers = {"X-Checksum: 0"};
  r.send_content_length = framing == Body::LENGTH;
  r.close_after = framing == Body::TO_CLOSE;
  s.set(target, r);
}

// One engine run to the end of a VOD stream, with short waits.
struct EngineRun {
  explicit EngineRun(const std::string& master_url) {
    buf.empty_wait_ns = 1000000;
    mpl.reset(new MasterPlaylist(master_url, &buf, 1ull << 40, &stats, 0));
    mpl->timing.tick = milliseconds(10);
    mpl->timing.retry_pause = milliseconds(10);
  }
  ~EngineRun() { mpl->finish(); }
  // The whole stream, or "" when it does not start or end in time.
  std::string play() {
    if (!mpl->start_refreshing()) return "";
    if (!wait_for([this] { return mpl->should_finish.load(); }, 20000)) return "";
    mpl->finish();
    return drain(buf);
  }

  ShortUCurlWaits waits{1000, 5};
  Stats stats;
  CBuffer buf;
  std::unique_ptr<MasterPlaylist> mpl;
};

const std::string kSegKey = hls_bytes(16, 77);
const std::string kSegIv = hls_bytes(16, 78);

// Two variants; the stream starts on "low" and moves to the encrypted "high"
// after one segment. Playlists, key and segments live under /edge/live/ of
// `edge`. A `shaped` stream names them relative to the playlist that names
// them and sends chunked and close-delimited bodies; the other one names
// them with complete URLs and sends Content-Length. Returns the plaintext the
// stream must deliver.
std::string serve_stream(FakeUpstream& edge, bool shaped) {
  const Body text = shaped ? Body::CHUNKED : Body::LENGTH;
  const std::string base = shaped ? "" : edge.url("/edge/live/");
  std::vector<std::string> low, high;
  std::string want;
  high.push_back("#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                 (shaped ? "../keys/k.bin" : base + "keys/k.bin") + "\",IV=" + hls_iv_hex(kSegIv));
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    const std::string lo = hls_bytes(3000 + static_cast<size_t>(i), 10u + i);
    const std::string hi = hls_bytes(150000 + 1000 * static_cast<size_t>(i), 20u + i);
    serve(edge, "/edge/live/low/seg" + n + ".ts", lo, shaped ? Body::CHUNKED : Body::LENGTH);
    // Every form a packager writes: a sibling directory, an absolute path
    // with a query, a plain name.
    const std::vector<std::string> hi_ref = {
        "../high-seg/s" + n + ".ts", "/edge/live/high-seg/s" + n + ".ts?t=1", "s" + n + ".ts"};
    const std::vector<std::string> hi_target = {"/edge/live/high-seg/s" + n + ".ts",
                                                "/edge/live/high-seg/s" + n + ".ts?t=1",
                                                "/edge/live/high/s" + n + ".ts"};
    const size_t form = static_cast<size_t>(i) % 3;
    serve(edge, hi_target[form], aes128_cbc_encrypt(hi, kSegKey, kSegIv),
          shaped && i == 3 ? Body::TO_CLOSE
          : shaped         ? Body::CHUNKED
                           : Body::LENGTH);
    low.push_back(shaped ? "seg" + n + ".ts" : base + "low/seg" + n + ".ts");
    high.push_back(shaped ? hi_ref[form] : edge.url(hi_target[form]));
    want += i == 0 ? lo : hi;
  }
  serve(edge, "/edge/live/keys/k.bin", kSegKey, shaped ? Body::TO_CLOSE : Body::LENGTH);
  serve(edge, "/edge/live/master.m3u8",
        master_playlist({{1000, shaped ? "low/index.m3u8" : base + "low/index.m3u8"},
                         {2000, shaped ? "high/index.m3u8?v=2" : base + "high/index.m3u8?v=2"}}),
        text);
  serve(edge, "/edge/live/low/index.m3u8", media_playlist(2, 0, low, true),
        shaped ? Body::TO_CLOSE : Body::LENGTH);
  serve(edge, "/edge/live/high/index.m3u8?v=2", media_playlist(2, 0, high, true), text);
  return want;
}

std::vector<std::string> targets(const FakeUpstream& s) {
  std::vector<std::string> v;
  for (const auto& r : s.requests()) v.push_back(r.target);
  return v;
}

// The requests of the stream on the server that holds it.
const std::vector<std::string> kStreamTargets = {
    "/edge/live/master.m3u8",         "/edge/live/low/index.m3u8", "/edge/live/low/seg0.ts",
    "/edge/live/high/index.m3u8?v=2", "/edge/live/keys/k.bin",     "/edge/live/high-seg/s1.ts?t=1",
    "/edge/live/high/s2.ts",          "/edge/live/high-seg/s3.ts", "/edge/live/high-seg/s4.ts?t=1",
};

TEST(UpstreamShapes, RedirectedChunkedRelativeStreamEqualsThePlainOne) {
  FakeUpstream plain;
  const std::string want = serve_stream(plain, false);
  std::string plain_got;
  {
    EngineRun run(plain.url("/edge/live/master.m3u8"));
    plain_got = run.play();
  }
  EXPECT_TRUE(plain_got == want) << plain_got.size() << " bytes of " << want.size();
  EXPECT_EQ(targets(plain), kStreamTargets);

  // The master playlist's URL moves twice: once relative to the first
  // server, then to the second one, against whose URLs the relative URIs of
  // the playlists resolve.
  FakeUpstream origin, edge;
  serve_stream(edge, true);
  origin.set("/live/master.m3u8", FakeUpstream::redirect(302, "../moved/master.m3u8"));
  origin.set("/moved/master.m3u8", FakeUpstream::redirect(301, edge.url("/edge/live/master.m3u8")));
  LogCapture cap;
  std::string got;
  {
    EngineRun run(origin.url("/live/master.m3u8"));
    got = run.play();
    EXPECT_EQ(run.mpl->base_url, edge.url("/edge/live/master.m3u8"));
  }
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  EXPECT_EQ(targets(origin), (std::vector<std::string>{"/live/master.m3u8", "/moved/master.m3u8"}));
  EXPECT_EQ(targets(edge), kStreamTargets);
  std::vector<std::string> chunks;
  for (const auto& l : cap.out())
    if (l.rfind("getting chunk from ", 0) == 0 || l.rfind("redirect to: ", 0) == 0)
      chunks.push_back(l);
  std::vector<std::string> want_lines = {"redirect to: " + origin.url("/moved/master.m3u8"),
                                         "redirect to: " + edge.url("/edge/live/master.m3u8")};
  for (size_t i = 2; i < kStreamTargets.size(); ++i)
    if (kStreamTargets[i].find(".ts") != std::string::npos)
      want_lines.push_back("getting chunk from " + edge.url(kStreamTargets[i]));
  EXPECT_EQ(chunks, want_lines);
  EXPECT_EQ(cap.count_out("key url: " + edge.url("/edge/live/keys/k.bin")), 1u);
  EXPECT_TRUE(
      cap.has_out("selected variant bitrate: 1000URL: " + edge.url("/edge/live/low/index.m3u8")));

  const size_t plain_requests = plain.requests().size();
  const size_t shaped_requests = origin.requests().size() + edge.requests().size();
  const uint64_t shaped_bytes = origin.bytes_sent() + edge.bytes_sent();
  EXPECT_EQ(shaped_requests, plain_requests + 2);
  RecordProperty("plain_requests", std::to_string(plain_requests));
  RecordProperty("plain_bytes", std::to_string(plain.bytes_sent()));
  RecordProperty("shaped_requests", std::to_string(shaped_requests));
  RecordProperty("shaped_bytes", std::to_string(shaped_bytes));
  RecordProperty("plain_connections", std::to_string(plain.connections()));
  RecordProperty("shaped_connections", std::to_string(origin.connections() + edge.connections()));
  std::cout << "plain stream: " << plain_requests << " requests, " << plain.bytes_sent()
            << " bytes, " << plain.connections() << " connections; redirected, chunked, relative: "
            << shaped_requests << " requests, " << shaped_bytes << " bytes, "
            << origin.connections() + edge.connections() << " connections\n";
}

// Playlist lines are URLs of the packager's making: what they hold that a
// request line cannot carry goes out percent-encoded, the fragment stays
// home, and a host no request may name costs that segment alone, with one line.
TEST(UpstreamShapes, PlaylistUrisWithHostileBytesAreSentEncodedOrRefused) {
  FakeUpstream up;
  const std::string s0 = hls_bytes(4000, 3), s1 = hls_bytes(4001, 4), s3 = hls_bytes(4002, 5);
  serve(up, "/v/master.m3u8", master_playlist({{1000, "index.m3u8#main"}}), Body::LENGTH);
  serve(up, "/v/index.m3u8",
        media_playlist(2, 0,
                       {"seg 0.ts#t=0", "s\x01" "1.ts?a=b c HTTP/1.1", "http://bad host/2.ts", "seg3.ts"},
                       true),
        Body::LENGTH);
  serve(up, "/v/seg%200.ts", s0, Body::LENGTH);
  serve(up, "/v/s%011.ts?a=b%20c%20HTTP/1.1", s1, Body::LENGTH);
  serve(up, "/v/seg3.ts", s3, Body::LENGTH);
  LogCapture cap;
  std::string got;
  {
    EngineRun run(up.url("/v/master.m3u8"));
    got = run.play();
  }
  EXPECT_TRUE(got == s0 + s1 + s3) << got.size();
  EXPECT_EQ(targets(up), (std::vector<std::string>{"/v/master.m3u8", "/v/index.m3u8", "/v/seg%200.ts",
                                                   "/v/s%011.ts?a=b%20c%20HTTP/1.1", "/v/seg3.ts"}));
  EXPECT_EQ(cap.count_err("Invalid host in URL: http://bad%20host/2.ts"), 1u);
}

TEST(UpstreamShapes, PlaceholderHostsStayPlaceholdersInResolvedUrls) {
  ScopedCacheMaps maps;
  FakeUpstream cache;
  maps.playlists.setCacheMapString(cache.server_name());
  maps.segments.setCacheMapString(cache.server_name());
  const std::string s0 = hls_bytes(4000, 1), s1 = hls_bytes(4001, 2);
  serve(cache, "/ch1/master.m3u8", master_playlist({{1000, "v/index.m3u8"}}), Body::CHUNKED);
  serve(cache, "/ch1/v/index.m3u8", media_playlist(2, 0, {"seg0.ts", "http://@/seg/1.ts"}, true),
        Body::LENGTH);
  serve(cache, "/ch1/v/seg0.ts", s0, Body::LENGTH);
  serve(cache, "/seg/1.ts", s1, Body::LENGTH);
  LogCapture cap;
  std::string got;
  {
    EngineRun run("http://~/ch1/master.m3u8");
    got = run.play();
    EXPECT_EQ(run.mpl->variants.at(0).url, "http://~/ch1/v/index.m3u8");
  }
  EXPECT_TRUE(got == s0 + s1);
  EXPECT_TRUE(cap.has_out("getting chunk from http://~/ch1/v/seg0.ts"));
  EXPECT_TRUE(cap.has_out("getting chunk from http://@/seg/1.ts"));
  EXPECT_EQ(targets(cache), (std::vector<std::string>{"/ch1/master.m3u8", "/ch1/v/index.m3u8",
                                                      "/ch1/v/seg0.ts", "/seg/1.ts"}));
}

TEST(UpstreamShapes, AMasterPlaylistInARedirectLoopDoesNotStart) {
  FakeUpstream origin;
  origin.set("/a.m3u8", FakeUpstream::redirect(302, "b.m3u8"));
  origin.set("/b.m3u8", FakeUpstream::redirect(307, "a.m3u8"));
  LogCapture cap;
  EngineRun run(origin.url("/a.m3u8"));
  EXPECT_EQ(run.play(), "");
  EXPECT_TRUE(cap.has_out("failed to get master playlist"));
  EXPECT_EQ(cap.count_err("redirect loop: " + origin.url("/a.m3u8")), 6u);
  EXPECT_EQ(origin.requests().size(), 12u);
  EXPECT_FALSE(run.mpl->refresh_thread_started);
}

}  // namespace
