// The recovery ladder against a fake upstream: expired URLs answered by a
// fresh master, redundant copies of a variant, backup sources.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "support/log_capture.h"

namespace {

using namespace engine_rig;

const char kInf[] = "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360,CODECS=\"avc1.4d401e\"\n";

std::string master_of(const std::vector<std::string>& variant_urls, const char* inf = kInf) {
  std::string m = "#EXTM3U\n";
  for (const auto& u : variant_urls) m += std::string(inf) + u + "\n";
  return m;
}

// A signed URL as many CDNs hand them out: the token in the query.
std::string tok(const std::string& path, int t) { return path + "?t=" + std::to_string(t); }

FakeUpstream::Reply status_reply(int status) {
  FakeUpstream::Reply r;
  r.status = status;
  r.reason = "Refused";
  r.body = "no";
  return r;
}

FakeUpstream::Reply body_reply(const std::string& body) {
  FakeUpstream::Reply r;
  r.body = body;
  return r;
}

std::string segment_body(int i) { return hls_bytes(1000 + static_cast<size_t>(i), 7u + i); }

// Runs the whole engine on `rig`'s master until the stream ends.
void play(Rig& rig, const std::string& master, const std::vector<std::string>& backups = {}) {
  rig.engine(rig.up.url(master));
  rig.mpl->backup_urls = backups;
  rig.mpl->request_headers = {{"X-Portal", "p1"}};
  ASSERT_TRUE(rig.mpl->start_refreshing());
  ASSERT_TRUE(rig.wait_finished(20000));
  rig.mpl->finish();
}

std::vector<std::string> recovery_lines(const std::vector<std::string>& err) {
  return lines_starting(err, {"master reload", "switching to ", "marking this variant"});
}

struct ExpiryCase {
  const char* name;
  const char* what;  // what expires: "segment", "media playlist", "key", "never answered"
  int status;
};

TEST(Recovery, AnExpiredUrlIsAnsweredByAFreshMasterAndTheStreamGoesOnWithNothingLost) {
  const std::vector<ExpiryCase> cases = {
      {"segment 401", "segment", 401},       {"segment 403", "segment", 403},
      {"segment 404", "segment", 404},       {"segment 410", "segment", 410},
      {"media playlist 403", "media playlist", 403},
      {"media playlist 410", "media playlist", 410},
      {"key 403", "key", 403},               {"key 401", "key", 401},
      {"a segment that never answered", "never answered", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string what = c.what;
    Rig rig;
    rig.up.push("/master.m3u8", body_reply(master_of({rig.up.url(tok("/v.m3u8", 1))})));
    rig.up.set("/master.m3u8", body_reply(master_of({rig.up.url(tok("/v.m3u8", 2))})));
    const std::string key0 = "0123456789abcdef", key1 = "fedcba9876543210";
    auto entries = [&](int t, int n) {
      std::vector<std::string> e;
      for (int i = 0; i < n; ++i) {
        if (what == "key")
          e.push_back("#EXT-X-KEY:METHOD=AES-128,URI=\"" + rig.up.url(tok("/k" + std::to_string(i), t)) +
                      "\",IV=" + hls_iv_hex(std::string(16, 'v')));
        e.push_back(rig.up.url(what == "never answered" ? rig.path(i) : tok(rig.path(i), t)));
      }
      return e;
    };
    int total = 3;
    for (int t = 1; t <= 2; ++t) {
      for (int i = 0; i < 4; ++i) {
        const std::string body = segment_body(i);
        const std::string k = i == 0 ? key0 : key1;
        rig.up.set(what == "never answered" ? rig.path(i) : tok(rig.path(i), t),
                   body_reply(what == "key" ? aes128_cbc_encrypt(body, k, std::string(16, 'v')) : body));
        rig.up.set(tok("/k" + std::to_string(i), t), body_reply(k));
      }
    }
    int refused_seq = 1;
    if (what == "segment" || what == "never answered") {
      rig.serve_text(tok("/v.m3u8", 1), media_playlist(2, 0, entries(1, 3), true));
      rig.up.set(what == "segment" ? tok(rig.path(1), 1) : rig.path(1), status_reply(c.status));
    } else if (what == "key") {
      rig.serve_text(tok("/v.m3u8", 1), media_playlist(2, 0, entries(1, 3), true));
      rig.up.set(tok("/k1", 1), status_reply(c.status));
    } else {
      // Live: the first answer lists two segments, every later one is refused.
      rig.up.push(tok("/v.m3u8", 1), body_reply(media_playlist(2, 0, entries(1, 2), false)));
      rig.up.set(tok("/v.m3u8", 1), status_reply(c.status));
      total = 4;
      refused_seq = 2;
    }
    rig.serve_text(tok("/v.m3u8", 2), media_playlist(2, 0, entries(2, total), true));
    LogCapture cap;
    play(rig, "/master.m3u8");

    std::string want;
    for (int i = 0; i < total; ++i)
      if (what != "never answered" || i != 1) want += segment_body(i);
    EXPECT_TRUE(drain(rig.buf) == want);
    const auto masters = rig.up.requests_for("/master.m3u8");
    if (what == "never answered") {
      // As ever: every attempt of the segment asked six times, then dropped.
      EXPECT_EQ(rig.up.requests_for(rig.path(1)).size(), 24u);
      EXPECT_EQ(count(cap.err(), "chunk get from " + rig.url(1) + " FAILED"), 4u);
      EXPECT_TRUE(recovery_lines(cap.err()).empty());
      EXPECT_EQ(masters.size(), 1u);
      continue;
    }
    EXPECT_EQ(recovery_lines(cap.err()),
              (std::vector<std::string>{"master reloaded after " + std::to_string(c.status) +
                                        " - continuing at sequence " + std::to_string(refused_seq)}));
    ASSERT_EQ(masters.size(), 2u);
    // The same request again: the stream's headers with it.
    EXPECT_EQ(masters[1].raw, masters[0].raw);
    EXPECT_EQ(count(masters[1].header_lines, "X-Portal: p1"), 1u);
    // The refused URL was asked once; nothing delivered was fetched again.
    const std::string refused = what == "segment"          ? tok(rig.path(1), 1)
                                : what == "key"            ? tok("/k1", 1)
                                                           : tok("/v.m3u8", 1);
    EXPECT_EQ(rig.up.requests_for(refused).size(), what == "media playlist" ? 2u : 1u);
    for (int i = 0; i < refused_seq; ++i)
      EXPECT_TRUE(rig.up.requests_for(tok(rig.path(i), 2)).empty()) << i;
  }
}

// Reads 100 s first, then 100 s and `fake_step_ms` from the second reading on.
std::atomic<int> clock_reads{0};
std::atomic<int64_t> fake_step_ms{0};
struct timespec stepping_clock() {
  const int64_t ms = 100000 + (clock_reads++ == 0 ? 0 : fake_step_ms.load());
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return t;
}

struct SpacingCase {
  const char* name;
  int64_t step_ms;  // the clock moves on this much between two reloads
  bool second_reload;
};

TEST(Recovery, TheMasterIsReloadedAtMostOncePerTargetDuration) {
  const std::vector<SpacingCase> cases = {
      {"at once", 0, false},
      {"a millisecond short of the target duration", 1999, false},
      {"a target duration later", 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (int t = 1; t <= 3; ++t) {
      FakeUpstream::Reply m = body_reply(master_of({rig.up.url(tok("/v.m3u8", t))}));
      t < 3 ? rig.up.push("/master.m3u8", m) : rig.up.set("/master.m3u8", m);
      std::vector<std::string> e;
      for (int i = 0; i < 4; ++i) {
        e.push_back(rig.up.url(tok(rig.path(i), t)));
        rig.up.set(tok(rig.path(i), t), body_reply(segment_body(i)));
      }
      rig.serve_text(tok("/v.m3u8", t), media_playlist(2, 0, e, true));
    }
    // Token 1 fails at segment 1, token 2 at segment 2.
    rig.up.set(tok(rig.path(1), 1), status_reply(403));
    rig.up.set(tok(rig.path(2), 2), status_reply(403));
    clock_reads = 0;
    fake_step_ms = c.step_ms;
    LogCapture cap;
    rig.engine(rig.up.url("/master.m3u8"));
    rig.mpl->timing.clock = &stepping_clock;
    ASSERT_TRUE(rig.mpl->start_refreshing());
    ASSERT_TRUE(rig.wait_finished(20000));
    rig.mpl->finish();

    std::vector<std::string> want_lines = {"master reloaded after 403 - continuing at sequence 1"};
    if (c.second_reload) {
      want_lines.push_back("master reloaded after 403 - continuing at sequence 2");
      EXPECT_TRUE(drain(rig.buf) ==
                  segment_body(0) + segment_body(1) + segment_body(2) + segment_body(3));
    } else {
      // Today's road for the rest: four attempts, one request each, then dropped.
      want_lines.push_back("master reloaded less than a target duration ago - not again after 403");
      EXPECT_TRUE(drain(rig.buf) == segment_body(0) + segment_body(1) + segment_body(3));
      EXPECT_EQ(rig.up.requests_for(tok(rig.path(2), 2)).size(), 4u);
    }
    EXPECT_EQ(recovery_lines(cap.err()), want_lines);
    EXPECT_EQ(rig.up.requests_for("/master.m3u8").size(), c.second_reload ? 3u : 2u);
  }
}

// Every step of the ladder in its order: a fresh master, the variant's other
// copy, the backup source, each tried once the one before has not mended it.
TEST(Recovery, TheLadderGoesReloadThenCopyThenBackupSourceOneLineEach) {
  Rig rig;
  const std::string a1 = rig.up.url(tok("/a/v.m3u8", 1)), a2 = rig.up.url(tok("/a/v.m3u8", 2));
  const std::string b = rig.up.url("/b/v.m3u8"), cv = rig.up.url("/c/v.m3u8");
  FakeUpstream::Reply first_master = body_reply(master_of({a1, b}));
  first_master.headers.emplace_back("Set-Cookie", "portal=s1; Path=/");
  rig.up.push("/master.m3u8", first_master);
  rig.up.set("/master.m3u8", body_reply(master_of({a2, b})));
  rig.serve_text("/c/master.m3u8", master_of({cv}));
  auto list = [&](const std::string& dir, int t) {
    std::vector<std::string> e;
    for (int i = 0; i < 3; ++i) {
      const std::string p = t == 0 ? rig.path(i, dir) : tok(rig.path(i, dir), t);
      e.push_back(rig.up.url(p));
      rig.up.set(p, body_reply(segment_body(i)));
    }
    return media_playlist(2, 0, e, true);
  };
  rig.serve_text(tok("/a/v.m3u8", 1), list("a", 1));
  rig.serve_text(tok("/a/v.m3u8", 2), list("a", 2));
  rig.serve_text("/b/v.m3u8", list("b", 0));
  rig.serve_text("/c/v.m3u8", list("c", 0));
  rig.up.set(tok(rig.path(1, "a"), 1), status_reply(403));  // expired
  rig.up.set(tok(rig.path(1, "a"), 2), status_reply(500));  // and the edge broken
  rig.up.set(rig.path(1, "b"), status_reply(500));          // the other CDN too
  LogCapture cap;
  play(rig, "/master.m3u8", {rig.up.url("/c/master.m3u8")});

  EXPECT_TRUE(drain(rig.buf) == segment_body(0) + segment_body(1) + segment_body(2));
  EXPECT_EQ(recovery_lines(cap.err()),
            (std::vector<std::string>{
                "master reloaded after 403 - continuing at sequence 1",
                "switching to redundant copy 2 of 2 of variant 1000000: " + b,
                "switching to backup source 1: " + rig.up.url("/c/master.m3u8"),
            }));
  // Each step fetches segment 1 anew from its start: that segment starts a new
  // run, named by the last step, and segment 2 follows it.
  EXPECT_EQ(lines_starting(cap.out(), {"chunk (seq "}),
            (std::vector<std::string>{"chunk (seq 1) starts a new run: master reload",
                                      "chunk (seq 1) starts a new run: failover to redundant copy",
                                      "chunk (seq 1) starts a new run: failover to backup source"}));
  EXPECT_EQ(count(cap.err(), "chunk get from " + rig.url(1, "a") + "?t=2 FAILED"), 4u);
  EXPECT_EQ(count(cap.err(), "chunk get from " + rig.url(1, "b") + " FAILED"), 4u);
  EXPECT_EQ(rig.mpl->failed_chunks, 0u);
  EXPECT_TRUE(rig.up.requests_for(rig.path(0, "c")).empty());
  // The reload carries what the portal set on the first answer.
  const auto masters = rig.up.requests_for("/master.m3u8");
  ASSERT_EQ(masters.size(), 2u);
  EXPECT_EQ(count(masters[0].header_lines, "Cookie: portal=s1"), 0u);
  EXPECT_EQ(count(masters[1].header_lines, "Cookie: portal=s1"), 1u);
}

struct CopyCase {
  const char* name;
  const char* second_inf;
  bool copy;  // the second variant is a copy of the first
};

// The first variant's media playlist never answers: a copy takes over with a
// line of its own; a variant of another resolution is no copy, and today's
// new selection finds it.
TEST(Recovery, AFailingMediaPlaylistGoesToTheVariantsCopy) {
  const std::vector<CopyCase> cases = {
      {"same bandwidth, resolution and codecs", kInf, true},
      {"another resolution", "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401e\"\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string a = rig.up.url("/a/v.m3u8"), b = rig.up.url("/b/v.m3u8");
    rig.serve_text("/master.m3u8", std::string("#EXTM3U\n") + kInf + a + "\n" + c.second_inf + b + "\n");
    rig.up.set("/a/v.m3u8", status_reply(500));
    const auto bodies = rig.serve(0, 2, 1000, "b");
    rig.serve_text("/b/v.m3u8", media_playlist(2, 0, rig.urls(0, 2, "b"), true));
    LogCapture cap;
    play(rig, "/master.m3u8");
    EXPECT_TRUE(drain(rig.buf) == concat(bodies, {0, 1, 2}));
    std::vector<std::string> want = {"marking this variant as invalid"};
    if (c.copy) want.push_back("switching to redundant copy 2 of 2 of variant 1000000: " + b);
    EXPECT_EQ(recovery_lines(cap.err()), want);
    EXPECT_EQ(count(cap.err(), "Unable to refresh variant of playlist"), 1u);
    // Nothing had gone out: the copy's first segment starts the stream, not a new run.
    EXPECT_TRUE(lines_starting(cap.out(), {"chunk (seq "}).empty());
  }
}

}  // namespace
