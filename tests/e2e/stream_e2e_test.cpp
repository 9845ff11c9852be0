/*
 * End-to-end tests that run the server binary against a FakeUpstream and act as a player making
 * /stream requests. Each test first registers playlists, segments and keys on the fake upstream,
 * then sends one request and compares the reply's head with kStreamHead and its body with the
 * concatenated expected segment bytes. Later checks read the fake upstream's request log and the
 * server's stdout and stderr lines to confirm which fetches, retries and failovers happened. The
 * fixture starts the server in SetUp, so every test talks to a fresh process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

class StreamE2E : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside SetUp stops the test before its body runs when the process fails to start,
  // and streams the server's error text into the failure message.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

  // Serves segment i of `dir` and returns its bytes.
  std::string segment(const std::string& dir, int i, size_t size, const std::string& served = "") {
    FakeUpstream::Reply r;
    // The seed depends on both the index and the directory's first character, so equal indices in
    // different directories get different bytes. For example, dir "v" with i=1 gives 131 + 118 =
    // 249.
    const std::string plain = hls_bytes(size, static_cast<unsigned>(i * 131 + dir[0]));
    r.body = served.empty() ? plain : served;
    up.set(seg_path(dir, i), r);
    return plain;
  }
  std::string seg_path(const std::string& dir, int i) const {
    return "/" + dir + "/seg" + std::to_string(i) + ".ts";
  }
  void text(const std::string& target, const std::string& body) {
    FakeUpstream::Reply r;
    r.body = body;
    up.set(target, r);
  }
  // Sends `request` as one exchange and returns the whole raw reply, head included, read within
  // `timeout_ms`.
  std::string reply_of(const std::string& request, int timeout_ms) {
    return http_exchange(request, timeout_ms);
  }

  FakeUpstream up;
  ServerProcess server{SP_BINARY, {"100000000"}};
};

TEST_F(StreamE2E, PlainVodArrivesByteExactAndTheConnectionClosesAfterTheLastByte) {
  std::string want;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    want += segment("v", i, 200000 + 333 * i);
    urls.push_back(up.url(seg_path("v", i)));
  }
  text("/master.m3u8", master_playlist({{500000, up.url("/v.m3u8")}}));
  text("/v.m3u8", media_playlist(2, 0, urls, true));
  // Four segments of 200000, 200333, 200666 and 200999 bytes, so `want` holds 801998 bytes.
  // Getting the full reply requires the server to close the connection after the last byte.
  const StreamReply r = split_reply(reply_of(stream_request(up.url("/master.m3u8")), 10000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
  // The cleanup line shows the stream engine finished. The running() check shows that ending one
  // stream did not stop the server process.
  EXPECT_TRUE(server.wait_err_line("mpl finish and cleanup!"));
  EXPECT_TRUE(server.running());
}

TEST_F(StreamE2E, EncryptedVodWithKeyRotationArrivesAsThePlaintext) {
  const std::string key_a = "AAAAaaaaAAAAaaaa";
  const std::string key_b = "0123456789ABCDEF";
  const std::string iv(16, '\x42');
  text("/keys/a", key_a);
  text("/keys/b", key_b);
  std::string want;
  std::vector<std::string> entries;
  const struct {
    const std::string* key;
    bool with_iv;
  } plan[] = {{&key_a, false}, {&key_a, false}, {&key_b, true}, {&key_b, true}, {&key_a, false}};
  for (int i = 0; i < 5; ++i) {
    const std::string plain = hls_bytes(150000 + 17 * i, static_cast<unsigned>(900 + i));
    const std::string& key = *plan[i].key;
    const std::string cipher =
        plan[i].with_iv ? aes128_cbc_encrypt(plain, key, iv) : aes128_cbc_encrypt(plain, key);
    // Size 0 is passed because the served ciphertext replaces the generated bytes, and the
    // returned value is not used.
    segment("e", i, 0, cipher);
    want += plain;
    // An #EXT-X-KEY line is written only when the key or the IV choice differs from the previous
    // segment. For the plan a,a,b,b,a that gives key lines before segments 0, 2 and 4.
    if (i == 0 || plan[i].key != plan[i - 1].key || plan[i].with_iv != plan[i - 1].with_iv) {
      std::string line = "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                         up.url(&key == &key_a ? "/keys/a" : "/keys/b") + "\"";
      if (plan[i].with_iv) line += ",IV=" + hls_iv_hex(iv);
      entries.push_back(line);
    }
    entries.push_back(up.url(seg_path("e", i)));
  }
  text("/master.m3u8", master_playlist({{500000, up.url("/e.m3u8")}}));
  text("/e.m3u8", media_playlist(2, 0, entries, true));
  const StreamReply r = split_reply(reply_of(stream_request(up.url("/master.m3u8")), 10000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
  // a, b, a: the key is fetched again whenever it changes.
  EXPECT_EQ(up.requests_for("/keys/a").size(), 2u);
  EXPECT_EQ(up.requests_for("/keys/b").size(), 1u);
}

TEST_F(StreamE2E, AStalledSegmentIsResumedWithARangeRequestAndTheOutputIsUnchanged) {
  const std::string first = segment("r", 0, 100000);
  const std::string plain = hls_bytes(700000, 77);
  FakeUpstream::Reply whole;
  whole.body = plain;
  FakeUpstream::Reply stalled = whole;
  // The stall triggers after 400000 body bytes, and -1 appears to hold the connection until
  // release() at the end of the test.
  stalled.stall_at_body_byte = 400000;
  stalled.stall_ms = -1;
  // The pushed stalled reply must answer the first request for segment 1 and the set whole reply
  // the retry. The two-request check below depends on that order.
  up.push(seg_path("r", 1), stalled);
  up.set(seg_path("r", 1), whole);
  text("/master.m3u8", master_playlist({{500000, up.url("/r.m3u8")}}));
  text("/r.m3u8", media_playlist(2, 0, {up.url(seg_path("r", 0)), up.url(seg_path("r", 1))}, true));
  const StreamReply r = split_reply(reply_of(stream_request(up.url("/master.m3u8")), 15000));
  // Called after the exchange so the stalled connection is freed once the stream has been read.
  up.release();
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_EQ(r.body.size(), first.size() + plain.size());
  EXPECT_TRUE(r.body == first + plain);
  const auto reqs = up.requests_for(seg_path("r", 1));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(server.has_err_line("retry chunk get from " + up.url(seg_path("r", 1)) +
                                  " starting from byte 400000"));
  bool ranged = false;
  // The retry must ask for the remainder from byte 400000 onwards. The body check above confirms
  // the bytes are joined without a gap or a duplicate.
  for (const auto& h : reqs[1].header_lines) ranged |= h == "Range: bytes=400000-";
  EXPECT_TRUE(ranged);
}

TEST_F(StreamE2E, PlaceholderHostsGoThroughTheCacheMapsAndFailOver) {
  const std::string dead = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  const std::string live = up.server_name();
  const std::string map = dead + ";" + live;  // the first ring's only server is down
  // The same two-server map is installed for both the chunk and the playlist map, so "~" playlist
  // URLs and "@" segment URLs both resolve through a ring whose first server refuses connections.
  const std::string update = "GET /update-cache-map?chunk=" + query_escape(map) +
                             "&playlist=" + query_escape(map) + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(reply_of(update, 5000).substr(0, 16), "HTTP/1.0 200 OK\r");

  std::string want;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    FakeUpstream::Reply r;
    r.body = hls_bytes(120000 + i, static_cast<unsigned>(500 + i));
    up.set("/ch1/hls/seg" + std::to_string(i) + ".ts", r);
    want += r.body;
    urls.push_back("http://@/ch1/hls/seg" + std::to_string(i) + ".ts");
  }
  text("/ch1/master.m3u8", master_playlist({{500000, "http://~/ch1/v.m3u8"}}));
  text("/ch1/v.m3u8", media_playlist(2, 0, urls, true));
  const StreamReply r = split_reply(reply_of(stream_request("http://~/ch1/master.m3u8"), 15000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_TRUE(r.body == want);
  EXPECT_TRUE(server.has_out_line("Invalidating cache server " + dead));
  // Every request that reached the fake upstream must carry the live server's Host header, proving
  // the placeholder was replaced by the failover target.
  for (const auto& req : up.requests()) {
    bool host_ok = false;
    for (const auto& h : req.header_lines) host_ok |= h == "Host: " + live;
    EXPECT_TRUE(host_ok) << req.raw;
  }
  // Segment 2 is fetched exactly once, so once the dead server is invalidated, later segments do
  // not try it first.
  EXPECT_EQ(up.requests_for("/ch1/hls/seg2.ts").size(), 1u);
}

TEST_F(StreamE2E, ALivePlaylistThatGrowsIsFollowedToItsEndList) {
  std::string want;
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) {
    want += segment("l", i, 50000 + i);
    urls.push_back(up.url(seg_path("l", i)));
  }
  auto window = [&](int from, int to, bool ended) {
    FakeUpstream::Reply r;
    // Each window lists urls[from..to] inclusive; for example window(1, 3, false) lists seg1
    // through seg3. Only the final window is marked as ended.
    r.body = media_playlist(1, static_cast<uint64_t>(from),
                            std::vector<std::string>(urls.begin() + from, urls.begin() + to + 1),
                            ended);
    return r;
  };
  // Each fetch of the media playlist sees it one segment longer, sliding.
  up.push("/l.m3u8", window(0, 1, false));
  up.push("/l.m3u8", window(0, 2, false));
  up.push("/l.m3u8", window(1, 3, false));
  up.push("/l.m3u8", window(2, 4, false));
  up.set("/l.m3u8", window(3, 5, true));
  text("/master.m3u8", master_playlist({{500000, up.url("/l.m3u8")}}));
  const StreamReply r = split_reply(reply_of(stream_request(up.url("/master.m3u8"), "/stream.ts"), 20000));
  EXPECT_EQ(r.head, kStreamHead);
  EXPECT_TRUE(r.body == want);
  // At least five playlist fetches are needed to consume the four pushed windows and reach the
  // ended one.
  EXPECT_GE(up.requests_for("/l.m3u8").size(), 5u);
  // Windows overlap, yet each segment must be fetched exactly once, so segments already seen are
  // not fetched again.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(up.requests_for(seg_path("l", i)).size(), 1u) << i;
}

TEST_F(StreamE2E, AFastUpstreamSwitchesFromTheLowestToTheHighestVariant) {
  std::vector<std::string> lo, hi;
  std::vector<std::string> lo_urls, hi_urls;
  for (int i = 0; i < 4; ++i) {
    lo.push_back(segment("lo", i, 300000));
    hi.push_back(segment("hi", i, 600000));
    lo_urls.push_back(up.url(seg_path("lo", i)));
    hi_urls.push_back(up.url(seg_path("hi", i)));
  }
  text("/master.m3u8", master_playlist({{200000, up.url("/lo.m3u8")},
                                        {400000, up.url("/mid.m3u8")},
                                        {800000, up.url("/hi.m3u8")}}));
  text("/lo.m3u8", media_playlist(2, 0, lo_urls, true));
  text("/hi.m3u8", media_playlist(2, 0, hi_urls, true));
  const StreamReply r = split_reply(reply_of(stream_request(up.url("/master.m3u8")), 15000));
  EXPECT_EQ(r.head, kStreamHead);
  // Only the first segment comes from the lowest variant. After that the server switches to the
  // highest variant, skipping /mid.m3u8 entirely, which is never served.
  EXPECT_TRUE(r.body == lo[0] + hi[1] + hi[2] + hi[3]);
  EXPECT_TRUE(up.requests_for("/mid.m3u8").empty());

  const std::string stats = reply_of("GET /stats.json HTTP/1.0\r\n\r\n", 5000);
  const size_t at = stats.find("\"selected_profile\": ");
  ASSERT_NE(at, std::string::npos) << stats;
  EXPECT_EQ(stats.substr(at), "\"selected_profile\": 781}\n");  // 800000 >> 10
}

TEST_F(StreamE2E, APlayerThatLeavesEndsTheStreamButNotTheProcess) {
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) {
    segment("p", i, 1000000);
    urls.push_back(up.url(seg_path("p", i)));
  }
  text("/master.m3u8", master_playlist({{500000, up.url("/p.m3u8")}}));
  text("/p.m3u8", media_playlist(2, 0, urls, true));
  {
    ScopedFd s = http_connect();
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(send_all(s.get(), stream_request(up.url("/master.m3u8"))));
    char buf[4096];
    ssize_t got = 0;
    // Reads until 1000 body bytes have arrived past the head, so the stream is running when the
    // socket goes out of scope.
    while (got < static_cast<ssize_t>(kStreamHead.size()) + 1000) {
      const ssize_t n = ::read(s.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got += n;
    }
  }  // the player goes away in the middle of the stream
  // A longer wait is used because the 12 one-megabyte segments must be abandoned rather than
  // finished.
  EXPECT_TRUE(server.wait_err_line("mpl finish and cleanup!", 15000));
  EXPECT_TRUE(server.running());
  const std::string stats = reply_of("GET /stats.json HTTP/1.0\r\n\r\n", 5000);
  // A fresh request being served shows the server still accepts connections after the player
  // disconnects.
  EXPECT_EQ(stats.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(StreamE2E, AStreamRequestWithoutUrlIsRejectedAndStartsNoEngine) {
  for (const char* path : {"/stream", "/stream.ts"}) {
    SCOPED_TRACE(path);
    const std::string reply =
        reply_of(std::string("GET ") + path + "?startFrom=2 HTTP/1.0\r\n\r\n", 5000);
    // The rejection head differs from kStreamHead in its status and Content-Type, and the reply
    // has no body.
    EXPECT_EQ(reply,
              "HTTP/1.0 406 Invalid Request\r\nContent-Type: plain/text\r\nConnection: close\r\n"
              "Allow: GET, HEAD\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  }
  // Neither engine log line may appear for either path, so a request without url never starts a
  // stream.
  EXPECT_FALSE(server.has_out_line("start_refreshing"));
  EXPECT_FALSE(server.has_err_line("mpl finish and cleanup!"));
}

}  // namespace
