// UCurl against a fake upstream on loopback, with shortened waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fetch_fixture.h"

namespace {

// A fresh UCurl starts with no previous address and with port -1, hence the two "does not match"
// lines. get sends Connection: close and then disconnects, leaving fd at -1.
TEST_F(UCurlFetch, GetSendsOneRequestLogsTheConnectionAndClosesIt) {
  up.set("/live/doc.m3u8?a=1", body_reply("#EXTM3U\n#EXT-X-VERSION:3\n"));
  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get(up.url("/live/doc.m3u8?a=1"), &out));
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(u.fd, -1);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].raw, request("/live/doc.m3u8?a=1", "close"));
  const std::string p = std::to_string(up.port());
  EXPECT_EQ(cap.out(), (std::vector<std::string>{
                           "parse URL: " + up.url("/live/doc.m3u8?a=1"),
                           "old address does not match",
                           "old port does not match: -1->" + p,
                           "Socket created",
                           "EINPROGRESS in connect() - selecting",
                           "old:  port: -1",
                           "new: 127.0.0.1 port: " + p,
                           "Connected: 127.0.0.1",
                           "disconnect: 127.0.0.1",
                       }));
  EXPECT_TRUE(cap.err().empty());
}

// Every case must yield exactly its body with no error line. The replies use lower-case names, a
// head split across sends, HTTP/1.0 or unlengthed HTTP/1.1 read to the close, no header lines at
// all, chunking with an extension and trailers, CHUNKED in capitals arriving in one packet, and a
// 206.
TEST_F(UCurlFetch, GetReadsEveryShapeOfReply) {
  const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
  struct Case {
    std::string name;
    Reply reply;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", body_reply("hello"), "hello"});
  cases.push_back({"large", body_reply(big), big});
  Reply lower = body_reply("lower");
  lower.lower_case_names = true;
  cases.push_back({"lower-case names", lower, "lower"});
  Reply split = body_reply("split head");
  split.head_pieces = {5, 6, 9, 1};  // the status line itself comes in three segments
  cases.push_back({"head in pieces", split, "split head"});
  Reply old = body_reply("close-delimited");
  old.http10 = true;
  cases.push_back({"HTTP/1.0", old, "close-delimited"});
  cases.push_back({"no header lines", raw_reply("HTTP/1.0 200 OK\r\n\r\nbare"), "bare"});
  cases.push_back(
      {"HTTP/1.1 without length", raw_reply("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc"), "abc"});
  Reply chunked = body_reply(big);
  chunked.chunked = true;
  chunked.chunk_size = 100000;
  // The extension has a semicolon inside quotes. It must be skipped as a whole for each
  // 100000-byte chunk of the 3 MB body to decode.
  chunked.chunk_extension = ";sig=\"a;b\"";
  chunked.trailers = {"X-Checksum: 1", "X-Other: 2"};
  cases.push_back({"chunked", chunked, big});
  cases.push_back(
      {"chunked in one piece with the head",
       raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
       "abc"});
  cases.push_back({"206", raw_reply("HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc"),
                   "abc"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.set("/doc", c.reply);
    UCurl u;
    std::string out;
    EXPECT_TRUE(u.get(up.url("/doc"), &out));
    EXPECT_TRUE(out == c.body) << out.size() << " bytes instead of " << c.body.size();
    EXPECT_TRUE(cap.err().empty()) << cap.err().at(0);
  }
}

// requests is the exact number of requests the server must see. The err and out lines need only be
// present, not be the only ones.
struct FailCase {
  std::string name;
  Reply reply;
  size_t requests;
  std::vector<std::string> err;  // each present
  std::vector<std::string> out;  // each present
};

// Request counts follow the retry structure: up to four attempts in each of six calls. Failures
// retried at both levels make 24 requests. A 404 or 500 costs one request per call, making 6.
// Overruns of a bound, timeouts, a bad Content-Length and a short body end the fetch after 1
// request.
TEST_F(UCurlFetch, GetFailuresAndTheirAttempts) {
  Reply missing = body_reply("gone");
  missing.status = 404;
  missing.reason = "Not Found";
  Reply broken = body_reply("oops");
  broken.status = 500;
  broken.reason = "Internal Server Error";
  Reply silent;
  silent.close_without_answer = true;
  Reply stalled = body_reply("late");
  stalled.stall_before_status_ms = -1;
  Reply old_stall = body_reply("0123456789");
  old_stall.http10 = true;
  old_stall.stall_at_body_byte = 2;
  old_stall.stall_ms = -1;
  // Heads and string bodies are held in memory: past their bounds an attempt
  // fails with a line, whatever the framing, and reads no further.
  const std::string big(UCURL_MAX_STRING_BODY + 1, 'x');
  Reply huge_head = body_reply("x");
  // 2000 filler headers of about 57 bytes each make roughly 114,000 bytes, well past the
  // 65536-byte head bound.
  for (int i = 0; i < 2000; ++i)
    huge_head.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(40, 'f'));
  Reply chunked_big = body_reply(big);
  chunked_big.chunked = true;
  chunked_big.chunk_size = 4096;
  Reply to_close_big = body_reply(big);
  to_close_big.send_content_length = false;
  to_close_big.close_after = true;
  // The bound as the client prints it in its error line.
  const std::string too_large = "Body larger than 16777216 bytes";
  const std::vector<FailCase> cases = {
      {"head of 100 KB", huge_head, 24, {"Response head larger than 65536 bytes"}, {}},
      {"head without end", raw_reply("HTTP/1.1 200 OK\r\n" + std::string(UCURL_MAX_HEAD * 2, 'h')), 24,
       {"Response head larger than 65536 bytes"}, {}},
      {"length beyond the bound", body_reply(big), 1, {too_large}, {}},
      {"chunked beyond the bound", chunked_big, 1, {too_large}, {}},
      {"to the close beyond the bound", to_close_big, 1, {too_large}, {}},
      {"404", missing, 6,
       {"HTTP response first_line: HTTP/1.1 404 Not Found", "get common failed - retry 6"},
       {"Trying to reconnect when http != 200"}},
      {"500", broken, 6, {"HTTP response first_line: HTTP/1.1 500 Internal Server Error"}, {}},
      {"closed without answer", silent, 24, {"get common failed - retry 6"},
       {"socket is closed! no response!", "Trying to reconnect when read response failed"}},
      {"HTTP/2", raw_reply("HTTP/2 200 OK\r\n\r\n"), 24, {"Not HTTP/1.x?"}, {}},
      {"no line end", raw_reply("garbage"), 24, {"Where is http state?"}, {"garbage len:7"}},
      {"closed inside the head", raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), 24,
       {"Connection closed before end of http headers"},
       {"Trying to reconnect when read response failed"}},
      {"status line never comes", stalled, 1, {"Excep: recv timeout1"}, {}},
      {"HTTP/1.0 body stalls", old_stall, 1, {"Excep: recv timeout1"}, {}},
      {"bad Content-Length", raw_reply("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc"), 1,
       {"Content-Length unknown"}, {}},
      {"body cut short", raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), 1,
       {"Body ended after 3 of 10 bytes"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    server.set("/doc", c.reply);
    cap.clear();
    UCurl u;
    std::string out;
    EXPECT_FALSE(u.get(server.url("/doc"), &out));
    EXPECT_EQ(u.fd, -1);
    EXPECT_EQ(server.requests().size(), c.requests);
    for (const auto& l : c.err) EXPECT_TRUE(cap.has_err(l)) << l;
    for (const auto& l : c.out) EXPECT_TRUE(cap.has_out(l)) << l;
  }
}

// The status of a failed fetch reaches the caller; a status named final ends
// the fetch at its first answer, any other keeps today's attempts.
TEST_F(UCurlFetch, AFailedFetchReportsItsStatusAndFinalStatusesAreNotAskedAgain) {
  struct Case {
    const char* name;
    int status;  // of every answer; 0: the connection closes unanswered
    std::vector<int> final_statuses;
    size_t requests;  // of get; get_stream asks as often
    int reported;
  };
  const std::vector<Case> cases = {
      {"403, nothing final", 403, {}, 6, 403},
      {"403 final", 403, {401, 403, 404, 410}, 1, 403},
      {"410 final", 410, {401, 403, 404, 410}, 1, 410},
      {"500 is not final", 500, {401, 403, 404, 410}, 6, 500},
      {"no answer at all", 0, {403}, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stream : {false, true}) {
      FakeUpstream server;
      Reply r = body_reply("no");
      if (c.status == 0) r.close_without_answer = true;
      r.status = c.status;
      r.reason = "Whatever";
      server.set("/doc", r);
      cap.clear();
      UCurl u;
      u.final_statuses = c.final_statuses;
      CBuffer buf;
      std::string out;
      // stream selects get_stream or get, so both paths are held to the same request count and the
      // same reported status.
      const bool ok = stream ? u.get_stream(server.url("/doc"), &buf, false, speed, 0) != -1
                             : u.get(server.url("/doc"), &out);
      EXPECT_FALSE(ok);
      EXPECT_EQ(server.requests().size(), c.requests) << (stream ? "get_stream" : "get");
      EXPECT_EQ(u.failed_status, c.reported);
      EXPECT_EQ(u.fd, -1);
      // Any case retried across calls logs "retry 6" exactly once. A final status stops after one
      // request and logs no retry line.
      const size_t retry_lines = c.requests == 1 ? 0 : 6;
      EXPECT_EQ(cap.count_err(stream ? "get_stream / get common failed - retry 6"
                                     : "get common failed - retry 6"),
                retry_lines == 0 ? 0u : 1u);
    }
  }
  // A fetch that succeeds after a refusal reports none.
  up.push("/ok", [] {
    Reply r = body_reply("x");
    r.status = 404;
    return r;
  }());
  up.set("/ok", body_reply("fine"));
  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get(up.url("/ok"), &out));
  EXPECT_EQ(u.failed_status, 0);
}

TEST_F(UCurlFetch, LeftoversOfAFailedAttemptAreDropped) {
  // After the bad head, the reply carries a valid HTTP/1.1 status line. The next attempt must
  // start on fresh bytes instead of reading that leftover as its answer.
  up.push("/doc", raw_reply("HTTP/2 200\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\n"));
  up.set("/doc", body_reply("fresh"));
  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get(up.url("/doc"), &out));
  EXPECT_EQ(out, "fresh");
  EXPECT_EQ(up.requests().size(), 2u);
}

// Each of the six calls makes four attempts, each logging "Send failed", and then one "retry N"
// line: 24 attempts in all. Two 50 ms pauses per call give the floor of 12 × 50 = 600 ms.
TEST_F(UCurlFetch, RefusedConnectionIsTriedTwentyFourTimesWithPauses) {
  ucurl_timeouts.attempt_pause_ms = 50;
  const int port = FakeUpstream::refused_port();
  UCurl u;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(u.get("http://127.0.0.1:" + std::to_string(port) + "/doc", &out));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Two pauses in each of the six calls.
  EXPECT_GE(elapsed, std::chrono::milliseconds(12 * 50));
  std::vector<std::string> want;
  for (int call = 1; call <= 6; ++call) {
    for (int attempt = 0; attempt < 4; ++attempt) want.push_back("Send failed");
    want.push_back("get common failed - retry " + std::to_string(call));
  }
  EXPECT_EQ(cap.err(), want);
  EXPECT_EQ(cap.count_out("Trying to reconnect when send data"), 24u);
  EXPECT_EQ(u.fd, -1);
}

TEST_F(UCurlFetch, SegmentsReuseTheConnectionUntilThePeerChanges) {
  up.set("/s/1.ts", body_reply("first segment|"));
  up.set("/s/2.ts", body_reply("second segment"));
  UCurl u;
  CBuffer cb;
  // Both get_stream overloads are used; each returns the body length, 14 bytes here.
  EXPECT_EQ(u.get_stream(up.url("/s/1.ts"), &cb, false, speed, 0), 14);
  EXPECT_GE(u.fd, 0);
  EXPECT_EQ(u.get_stream(up.url("/s/2.ts"), &cb, false, speed, "", nullptr, 0), 14);
  EXPECT_EQ(drain(cb), "first segment|second segment");
  // speed comes out above zero once a transfer has run.
  EXPECT_GT(speed, 0);
  EXPECT_EQ(cap.count_out("reusing existing connection"), 1u);
  // Both segments went over a single connection, which only the keep-alive heads allow.
  EXPECT_EQ(up.connections(), 1);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[0].raw, request("/s/1.ts", "keep-alive"));
  EXPECT_EQ(reqs[1].raw, request("/s/2.ts", "keep-alive"));

  // Another port: the old connection goes, a new one is opened.
  FakeUpstream other;
  Reply closing = body_reply("last");
  closing.headers = {{"Connection", "close"}};
  closing.close_after = true;
  other.set("/s/3.ts", closing);
  cap.clear();
  EXPECT_EQ(u.get_stream(other.url("/s/3.ts"), &cb, false, speed, 0), 4);
  EXPECT_TRUE(cap.has_out("old port does not match: " + std::to_string(up.port()) + "->" +
                          std::to_string(other.port())));
  EXPECT_FALSE(cap.has_out("old address does not match"));
  EXPECT_TRUE(up.wait_connections_closed(10000));
  // The reply asked for the connection to be closed, so it is not reused.
  EXPECT_EQ(u.fd, -1);
  EXPECT_EQ(drain(cb), "last");
}

TEST_F(UCurlFetch, RangeRequestAndWhereTheBodyStarts) {
  const std::string body = random_bytes(5000, 2);
  up.set("/s/1.ts", body_reply(body));
  UCurl u;
  CBuffer cb;
  // Asking from 1000 sends "Range: bytes=1000-" and returns 5000 − 1000 = 4000 bytes.
  // body_position ends at 5000, the absolute end of the resource, not the 4000 bytes read.
  EXPECT_EQ(u.get_stream(up.url("/s/1.ts"), &cb, true, speed, "", nullptr, 1000), 4000);
  EXPECT_EQ(u.fd, -1);
  EXPECT_EQ(u.body_position, 5000u);
  EXPECT_EQ(drain(cb), body.substr(1000));
  EXPECT_EQ(up.requests().at(0).raw, request("/s/1.ts", "keep-alive", "Range: bytes=1000-\r\n"));
  EXPECT_EQ(cap.err(), std::vector<std::string>{"DEBUG: from bytes specified! 1000"});
}

// A 404 never starts a body. body_position is set back to the requested offset, 0 or 5000,
// replacing the stale 300000, so a resume from body_position asks for the same range again.
TEST_F(UCurlFetch, BodyPositionOfASegmentThatNeverStartsIsTheOffsetAskedFor) {
  Reply missing = body_reply("x");
  missing.status = 404;
  up.set("/s/1.ts", missing);
  for (size_t from : {size_t(0), size_t(5000)}) {
    SCOPED_TRACE(from);
    UCurl u;
    u.body_position = 300000;  // left by an earlier segment
    CBuffer cb;
    EXPECT_EQ(u.get_stream(up.url("/s/1.ts"), &cb, false, speed, "", nullptr, from), -1);
    EXPECT_EQ(u.body_position, from);
    EXPECT_TRUE(cap.has_err("get_stream / get common failed - retry 6"));
  }
}

// Ring 0 holds two refused servers and ring 1 the live one. Both dead servers are invalidated,
// leaving ring 0 with no live server. One request reaches ring 1 within the first call, since no
// "retry 1" line appears. With "@" as the URL's host, the segment map supplies the server.
TEST_F(UCurlFetch, CacheServersFailOverAcrossTheRing) {
  ScopedCacheMaps maps;
  const std::string dead1 = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  const std::string dead2 = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  maps.segments.setCacheMapString(dead1 + "," + dead2 + ";" + up.server_name());
  up.set("/ch1/hls/seg.ts", body_reply("segment bytes"));
  cap.clear();
  UCurl u;
  CBuffer cb;
  EXPECT_EQ(u.get_stream("http://@/ch1/hls/seg.ts", &cb, false, speed, 0), 13);
  EXPECT_EQ(drain(cb), "segment bytes");
  EXPECT_EQ(u.cache_type, 1);
  EXPECT_EQ(u.cache_server, up.server_name());
  EXPECT_EQ(maps.segments.rings[0].alive_count, 0u);
  EXPECT_EQ(maps.segments.rings[1].alive_count, 1u);
  EXPECT_TRUE(cap.has_out("Invalidating cache server " + dead1));
  EXPECT_TRUE(cap.has_out("Invalidating cache server " + dead2));
  EXPECT_FALSE(cap.has_err("get_stream / get common failed - retry 1"));
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].raw, request("/ch1/hls/seg.ts", "keep-alive"));
}

// badhost is logged as unusable and invalidated; the playlist then comes from the next ring's
// server.
TEST_F(UCurlFetch, UnusableCacheServerIsSkipped) {
  ScopedCacheMaps maps;
  maps.playlists.setCacheMapString("badhost;" + up.server_name());
  up.set("/ch1/index.m3u8", body_reply("#EXTM3U\n"));
  cap.clear();
  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get("http://~/ch1/index.m3u8", &out));
  EXPECT_EQ(out, "#EXTM3U\n");
  EXPECT_TRUE(cap.has_err("Excep: Unusable cache server: badhost"));
  EXPECT_TRUE(cap.has_out("Invalidating cache server badhost"));
}

// A transfer coding the client does not support fails the fetch. It also invalidates the only
// playlist server, which leaves ring 0 with no live server.
TEST_F(UCurlFetch, RefusedBodyInvalidatesThePlaylistServer) {
  ScopedCacheMaps maps;
  maps.playlists.setCacheMapString(up.server_name());
  up.set("/ch1/index.m3u8",
         raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n#EXTM3U\n"));
  cap.clear();
  UCurl u;
  std::string out;
  EXPECT_FALSE(u.get("http://~/ch1/index.m3u8", &out));
  EXPECT_TRUE(cap.has_err("Unsupported transfer coding: gzip"));
  EXPECT_TRUE(cap.has_out("Invalidating cache server " + up.server_name()));
  EXPECT_EQ(maps.playlists.rings[0].alive_count, 0u);
}

// The error line expected for each kind of cut: a stall ends in the receive timeout, while a close
// reports how many bytes arrived out of how many were promised.
std::string cut_line(Cut cut, size_t at, size_t total) {
  return cut == Cut::Stall ? "Excep: recv timeout2"
                           : "Body ended after " + std::to_string(at) + " of " +
                                 std::to_string(total) + " bytes";
}

struct ResumeCase {
  Cut cut;
  size_t at;
  bool honour_range;  // false: the server sends the whole resource again
};

// The body is cut at 300000 bytes, so the first call returns -1 with body_position 300000. The
// resume asks for "Range: bytes=300000-". A server that honours it returns 1048576 − 300000 =
// 748576 bytes. One that ignores it returns all 1048576. Either way the buffer ends holding the
// body exactly once.
TEST_F(UCurlFetch, ResumedPlainSegmentEqualsAnUninterruptedOne) {
  const std::string body = random_bytes(1 << 20, 3);
  for (const ResumeCase& c : {ResumeCase{Cut::Stall, 300000, true},
                              ResumeCase{Cut::Close, 300000, true},
                              ResumeCase{Cut::Stall, 300000, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.cut)) + " range " +
                 std::to_string(c.honour_range));
    FakeUpstream server;
    Reply rest = body_reply(body);
    rest.honour_range = c.honour_range;
    server.set("/seg.ts", rest);
    server.push("/seg.ts", interrupted(body, c.at, c.cut));
    cap.clear();
    UCurl u;
    CBuffer cb;
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, "", nullptr, 0), -1);
    EXPECT_TRUE(cap.has_err(cut_line(c.cut, c.at, body.size())));
    ASSERT_EQ(u.body_position, c.at);
    int64_t got = u.get_stream(server.url("/seg.ts"), &cb, false, speed, "", nullptr,
                               u.body_position);
    EXPECT_EQ(got, static_cast<int64_t>(c.honour_range ? body.size() - c.at : body.size()));
    EXPECT_EQ(u.body_position, body.size());
    EXPECT_TRUE(drain(cb) == body);
    EXPECT_EQ(server.requests().at(1).raw.find("Range: bytes=300000-\r\n") != std::string::npos,
              true);
  }
}

struct CipherCase {
  std::string iv;
  size_t at;
  Cut cut;
  bool honour_range;
};

// 300000 is 16 × 18750, a cipher-block boundary; 300001 and 299999 fall inside a block. The
// reference fetch returns the ciphertext length. cipher.active() shows the decryption state
// survives the cut and ends once the segment is whole.
TEST_F(UCurlFetch, ResumedEncryptedSegmentEqualsAnUninterruptedOne) {
  const std::string plain = random_bytes((1 << 20) + 5, 4);
  for (const CipherCase& c : {CipherCase{"", 300000, Cut::Stall, true},
                              CipherCase{kIv, 300001, Cut::Close, true},
                              CipherCase{kIv, 299999, Cut::Stall, false}}) {
    SCOPED_TRACE(std::to_string(c.at) + (c.iv.empty() ? " zero iv" : " given iv"));
    const std::string cipher = encrypt(plain, kKey, c.iv);
    FakeUpstream server;
    Reply whole = body_reply(cipher);
    whole.honour_range = c.honour_range;
    server.set("/seg.ts", whole);

    UCurl u;
    CBuffer reference;
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &reference, false, speed, kKey, nullptr, 0, c.iv),
              static_cast<int64_t>(cipher.size()));
    EXPECT_TRUE(drain(reference) == plain);

    server.push("/seg.ts", interrupted(cipher, c.at, c.cut));
    CBuffer cb;
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, kKey, nullptr, 0, c.iv), -1);
    ASSERT_EQ(u.body_position, c.at);
    ASSERT_TRUE(u.cipher.active());
    EXPECT_GE(u.get_stream(server.url("/seg.ts"), &cb, false, speed, kKey, nullptr,
                           u.body_position, c.iv),
              0);
    EXPECT_TRUE(drain(cb) == plain);
    EXPECT_FALSE(u.cipher.active());
  }
}

TEST_F(UCurlFetch, Http10SegmentIsDecryptedAndItsConnectionClosed) {
  const std::string plain = random_bytes(200000, 5);
  Reply old = body_reply(encrypt(plain, kKey));
  old.http10 = true;
  up.set("/seg.ts", old);
  UCurl u;
  CBuffer cb;
  // The count returned is of ciphertext bytes received, not of the plaintext written to the
  // buffer.
  EXPECT_EQ(u.get_stream(up.url("/seg.ts"), &cb, false, speed, kKey, nullptr, 0),
            static_cast<int64_t>(old.body.size()));
  EXPECT_TRUE(drain(cb) == plain);
  EXPECT_EQ(u.fd, -1);
}

TEST_F(UCurlFetch, StopFlagEndsTheSegmentAndClosesTheConnection) {
  // The stall is released by the test itself; a short body wait could end
  // the transfer first on a busy machine.
  ucurl_timeouts.stream_body_ms = 5000;
  const std::string body = random_bytes(1 << 20, 6);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    FakeUpstream server;
    Reply slow = body_reply(body);
    slow.chunked = chunked;
    slow.chunk_size = 4096;
    slow.stall_at_body_byte = 1000;
    slow.stall_ms = -1;
    server.set("/seg.ts", slow);
    cap.clear();
    UCurl u;
    CBuffer cb;
    std::atomic<bool> stop{false};
    int64_t got = 0;
    std::thread t(
        [&] { got = u.get_stream(server.url("/seg.ts"), &cb, false, speed, "", &stop, 0); });
    // Blocks until the server reports its stall at byte 1000, so the stop flag is raised mid-body
    // and not before the head.
    ASSERT_TRUE(server.wait_stalls(1, 10000));
    for (int i = 0; i < 500 && cb.size < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The flag is raised before the server is released. The transfer ends on the flag, not on the
    // remaining body arriving.
    stop = true;
    server.release();
    t.join();
    EXPECT_GE(got, 1000);
    // After a forced break, body_position equals the bytes delivered, so a later resume starts
    // exactly where this one stopped.
    EXPECT_EQ(u.body_position, static_cast<uint64_t>(got));
    expect_forced_break(u, cb, got, body, cap);
    EXPECT_TRUE(server.wait_connections_closed(10000));
  }
}

TEST_F(UCurlFetch, StopFlagAlreadySetKeepsOnlyWhatCameWithTheHead) {
  const std::string body = random_bytes(1 << 20, 7);
  up.set("/seg.ts", body_reply(body));
  UCurl u;
  CBuffer cb;
  std::atomic<bool> stop{true};
  // The flag is set before the call, so only the bytes that came in with the head are kept.
  int64_t got = u.get_stream(up.url("/seg.ts"), &cb, false, speed, "", &stop, 0);
  expect_forced_break(u, cb, got, body, cap);
}

TEST_F(UCurlFetch, ShortKeyFailsTheSegmentBeforeAnyRequest) {
  up.set("/seg.ts", body_reply(std::string(32, 'x')));
  UCurl u;
  CBuffer cb;
  // An 8-byte key is refused before connecting: no request reaches the server, and speed is left
  // at -1.
  EXPECT_EQ(u.get_stream(up.url("/seg.ts"), &cb, false, speed, "12345678", nullptr, 0), -1);
  EXPECT_EQ(cap.err(), std::vector<std::string>{"AES-128 key too short: 8 bytes, 16 needed"});
  EXPECT_TRUE(up.requests().empty());
  EXPECT_EQ(speed, -1);
}

}  // namespace
