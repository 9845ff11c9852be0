// Upstreams as they are met in the field: redirects, chunked bodies and
// HTTP/1.1 bodies that end when the peer closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fetch_fixture.h"

namespace {

// Adds only hops(); up, cap, speed and the request builders are used unqualified from the base
// fixture.
class UpstreamShapes : public UCurlFetch {
 protected:
  // The "parse URL: " and "redirect to: " lines, in order.
  std::vector<std::string> hops() const {
    std::vector<std::string> v;
    for (const auto& l : cap.out())
      if (l.rfind("parse URL: ", 0) == 0 || l.rfind("redirect to: ", 0) == 0) v.push_back(l);
    return v;
  }
};

// The second Location is relative: it is resolved against the URL that
// answered with it, on the other server.
TEST_F(UpstreamShapes, RedirectChainOfTwoHopsToAPlaylist) {
  FakeUpstream edge;
  up.set("/live/master.m3u8", FakeUpstream::redirect(301, edge.url("/edge/a/master.m3u8")));
  // Against /edge/a/master.m3u8, the last segment is dropped and ".." leaves a, giving
  // /edge/b/master.m3u8?s=1 with the query kept.
  edge.set("/edge/a/master.m3u8", FakeUpstream::redirect(302, "../b/master.m3u8?s=1"));
  edge.set("/edge/b/master.m3u8?s=1", body_reply("#EXTM3U\n#EXT-X-VERSION:3\n"));
  UCurl u;
  std::string out;
  ASSERT_TRUE(u.get(up.url("/live/master.m3u8"), &out));
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(u.effective_url, edge.url("/edge/b/master.m3u8?s=1"));
  // A string get leaves no socket open once it returns.
  EXPECT_EQ(u.fd, -1);
  // Each fetch logs a parse line, and each redirect a line naming its target: three fetches give
  // five lines.
  EXPECT_EQ(hops(), (std::vector<std::string>{
                        "parse URL: " + up.url("/live/master.m3u8"),
                        "redirect to: " + edge.url("/edge/a/master.m3u8"),
                        "parse URL: " + edge.url("/edge/a/master.m3u8"),
                        "redirect to: " + edge.url("/edge/b/master.m3u8?s=1"),
                        "parse URL: " + edge.url("/edge/b/master.m3u8?s=1"),
                    }));
  // gtest only evaluates the streamed message on failure, and failure means err is non-empty, so
  // at(0) always has an element.
  EXPECT_TRUE(cap.err().empty()) << cap.err().at(0);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].raw, request("/live/master.m3u8", "close"));
  const auto reqs = edge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw, request_to(edge.port(), "/edge/a/master.m3u8", "close"));
  EXPECT_EQ(reqs[1].raw, request_to(edge.port(), "/edge/b/master.m3u8?s=1", "close"));
  EXPECT_EQ(reqs[1].connection, 2);  // a redirect's connection is not kept
}

TEST_F(UpstreamShapes, EveryRedirectStatusIsFollowedUpToFiveHops) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeUpstream server;
    server.set("/a", FakeUpstream::redirect(status, "/b"));
    server.set("/b", body_reply("found"));
    UCurl u;
    std::string out;
    EXPECT_TRUE(u.get(server.url("/a"), &out));
    EXPECT_EQ(out, "found");
    EXPECT_EQ(server.requests().size(), 2u);
  }
  FakeUpstream server;
  for (int i = 0; i < 5; ++i)
    server.set("/r" + std::to_string(i), FakeUpstream::redirect(302, "r" + std::to_string(i + 1)));
  server.set("/r5", body_reply("five hops"));
  cap.clear();
  UCurl u;
  std::string out;
  EXPECT_TRUE(u.get(server.url("/r0"), &out));
  EXPECT_EQ(out, "five hops");
  EXPECT_EQ(u.effective_url, server.url("/r5"));
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(cap.count_out("redirect to: " + server.url("/r5")), 1u);
}

struct RedirectFailure {
  std::string name;
  std::vector<std::pair<std::string, Reply>> replies;
  // Worked counts: the loop costs 2 requests a call (12 in all); the sixth hop fetches r0 to r5
  // and refuses r6, so 6 a call and 36 in all.
  size_t requests;  // of the whole get: six calls
  std::string err;  // once per call; "$" stands for the server's "http://host:port"
};

TEST_F(UpstreamShapes, RedirectsThatFailTheRequestLikeAnErrorStatus) {
  auto redirect = [](const std::string& to) { return FakeUpstream::redirect(302, to); };
  Reply no_location = redirect("/x");
  // Clearing the headers removes Location from the 302.
  no_location.headers.clear();
  Reply empty_location = redirect("/x");
  empty_location.headers = {{"Location", ""}};
  Reply multiple = body_reply("choose");
  // A 300 carries a Location but is not followed: it fails like an error status and /b is never
  // asked.
  multiple.status = 300;
  multiple.reason = "Multiple Choices";
  multiple.headers = {{"Location", "/b"}};
  std::vector<std::pair<std::string, Reply>> six_hops;
  for (int i = 0; i < 6; ++i)
    six_hops.emplace_back("/r" + std::to_string(i), redirect("/r" + std::to_string(i + 1)));
  six_hops.emplace_back("/r6", body_reply("too far"));
  const std::vector<RedirectFailure> cases = {
      {"loop",
       {{"/r0", redirect("/b")}, {"/b", redirect("http://127.0.0.1:$/r0")}},
       12,
       "redirect loop: $/r0"},
      {"to itself", {{"/r0", redirect("r0")}}, 6, "redirect loop: $/r0"},
      {"sixth hop", six_hops, 36, "too many redirects: $/r6"},
      {"no Location", {{"/r0", no_location}}, 6, "redirect without Location: HTTP/1.1 302 Found"},
      {"empty Location",
       {{"/r0", empty_location}},
       6,
       "redirect without Location: HTTP/1.1 302 Found"},
      {"300 is no redirect",
       {{"/r0", multiple}, {"/b", body_reply("never")}},
       6,
       "HTTP response first_line: HTTP/1.1 300 Multiple Choices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    auto fill = [&](std::string t, const std::string& by) {
      for (size_t at; (at = t.find('$')) != std::string::npos;) t.replace(at, 1, by);
      return t;
    };
    // r is a copy, so filling its headers leaves the const table untouched.
    for (auto r : c.replies) {
      for (auto& h : r.second.headers) h.second = fill(h.second, std::to_string(server.port()));
      server.set(r.first, r.second);
    }
    cap.clear();
    UCurl u;
    std::string out;
    EXPECT_FALSE(u.get(server.url("/r0"), &out));
    EXPECT_EQ(u.fd, -1);
    EXPECT_EQ(server.requests().size(), c.requests);
    // Each of the six calls logs the failure once.
    EXPECT_EQ(cap.count_err(fill(c.err, server.url(""))), 6u);
    EXPECT_EQ(cap.count_out("Trying to reconnect when http != 200"), 6u);
    EXPECT_TRUE(cap.has_err("get common failed - retry 6"));
  }
}

TEST_F(UpstreamShapes, ChunkedSegmentIsDeliveredByteExactAndItsConnectionKept) {
  // 1048579 bytes in 16384-byte chunks make 64 full chunks and one of 3 bytes. The quoted ';' in
  // the extension and the trailer must be skipped by the parser.
  const std::string plain = random_bytes((1 << 20) + 3, 11);
  const std::string cipher = encrypt(plain, kKey, kIv);
  Reply clear = body_reply(plain);
  clear.chunked = true;
  clear.chunk_size = 16384;
  clear.chunk_extension = ";name=\"v;1\"";
  clear.trailers = {"X-Sum: 7"};
  Reply secret = clear;
  secret.body = cipher;
  // 1000 is no multiple of 16, so cipher blocks straddle chunks.
  secret.chunk_size = 1000;  // sizes that do not fall on cipher blocks
  up.set("/s/1.ts", clear);
  up.set("/s/2.ts", secret);
  UCurl u;
  CBuffer cb;
  EXPECT_EQ(u.get_stream(up.url("/s/1.ts"), &cb, false, speed, "", nullptr, 0),
            static_cast<int64_t>(plain.size()));
  EXPECT_EQ(u.body_position, plain.size());
  EXPECT_TRUE(drain(cb) == plain);
  // The zero-size chunk marks the end, so the socket stays open for the next segment.
  EXPECT_GE(u.fd, 0);
  EXPECT_EQ(u.get_stream(up.url("/s/2.ts"), &cb, false, speed, kKey, nullptr, 0, kIv),
            static_cast<int64_t>(cipher.size()));
  EXPECT_TRUE(drain(cb) == plain);
  EXPECT_FALSE(u.cipher.active());
  EXPECT_EQ(cap.count_out("reusing existing connection"), 1u);
  EXPECT_EQ(up.connections(), 1);
  EXPECT_TRUE(cap.err().empty()) << cap.err().at(0);
}

// One cut: whether the body is encrypted, the byte offset of the cut, how it is cut, and whether
// edge honours Range.
struct ChunkedResume {
  bool encrypted;
  size_t at;
  Cut cut;
  bool honour_range;
};

// The segment sits behind a redirect; the first response is cut, and the
// retry from body_position must give what one whole response gives.
TEST_F(UpstreamShapes, ChunkedSegmentBehindARedirectResumesLikeALengthDelimitedOne) {
  const std::string plain = random_bytes((1 << 20) + 5, 12);
  // No iv is passed, so encrypt uses 16 zero bytes.
  const std::string cipher = encrypt(plain, kKey);
  for (const ChunkedResume& c : {ChunkedResume{false, 300000, Cut::Close, true},
                                 ChunkedResume{false, 300000, Cut::Stall, false},
                                 ChunkedResume{true, 300001, Cut::Close, true},
                                 ChunkedResume{true, 299999, Cut::Stall, false}}) {
    SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + " cut at " +
                 std::to_string(c.at));
    const std::string& body = c.encrypted ? cipher : plain;
    const std::string key = c.encrypted ? kKey : "";
    FakeUpstream origin, edge;
    origin.set("/seg.ts", FakeUpstream::redirect(302, edge.url("/e/seg.ts")));
    Reply whole = body_reply(body);
    whole.chunked = true;
    whole.chunk_size = 65536;
    whole.honour_range = c.honour_range;
    edge.set("/e/seg.ts", whole);
    // The pushed cut reply answers the first request to /e/seg.ts and the set reply answers the
    // retry, as the two edge requests below show.
    Reply cut = interrupted(body, c.at, c.cut);
    cut.chunked = true;
    cut.chunk_size = 65536;
    edge.push("/e/seg.ts", cut);
    cap.clear();
    UCurl u;
    CBuffer cb;
    EXPECT_EQ(u.get_stream(origin.url("/seg.ts"), &cb, false, speed, key, nullptr, 0), -1);
    EXPECT_TRUE(cap.has_err(c.cut == Cut::Stall
                                ? "Excep: recv timeout2"
                                : "Chunked body ended after " + std::to_string(c.at) + " bytes"));
    // body_position counts the body bytes taken before the cut, so it equals the cut offset.
    ASSERT_EQ(u.body_position, c.at);
    const int64_t got =
        u.get_stream(origin.url("/seg.ts"), &cb, false, speed, key, nullptr, u.body_position);
    // For plain at 300000, an honouring edge gives 748581 of 1048581 bytes; one that ignores Range
    // resends all 1048581, yet cb still ends holding plain exactly once.
    EXPECT_EQ(got, static_cast<int64_t>(c.honour_range ? body.size() - c.at : body.size()));
    EXPECT_EQ(u.body_position, body.size());
    EXPECT_TRUE(drain(cb) == plain);
    const std::string range = "Range: bytes=" + std::to_string(c.at) + "-\r\n";
    ASSERT_EQ(origin.requests().size(), 2u);
    // The retry goes back to the origin with the Range and carries it through the redirect to
    // edge.
    EXPECT_EQ(origin.requests()[1].raw, request_to(origin.port(), "/seg.ts", "keep-alive", range));
    ASSERT_EQ(edge.requests().size(), 2u);
    EXPECT_EQ(edge.requests()[1].raw, request_to(edge.port(), "/e/seg.ts", "keep-alive", range));
  }
}

struct BadBody {
  std::string name;
  std::string raw;  // the reply, after which the peer closes
  std::string err;
};

TEST_F(UpstreamShapes, MalformedOrCutChunkedBodiesFail) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each error counts the body bytes taken before the fault. "3" followed by "hello" fails after
  // "hel", where CR LF was expected. 10000 bytes with no line end break the size line at 0. "gzip,
  // chunked" is refused as a whole.
  const std::vector<BadBody> cases = {
      {"size that is no number", head + "zz\r\nhello\r\n0\r\n\r\n",
       "Malformed chunked body after 0 bytes"},
      {"size beyond the bound", head + "5\r\nhello\r\nFFFFFFFFFFFFFFFF\r\n",
       "Malformed chunked body after 5 bytes"},
      {"chunk longer than its size", head + "3\r\nhello\r\n0\r\n\r\n",
       "Malformed chunked body after 3 bytes"},
      {"size line without end", head + "5;" + std::string(10000, 'x'),
       "Malformed chunked body after 0 bytes"},
      {"closed before the last chunk", head + "5\r\nhello\r\n", "Chunked body ended after 5 bytes"},
      {"closed inside the last chunk's size line", head + "5\r\nhello\r\n0",
       "Chunked body ended after 5 bytes"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "Unsupported transfer coding: gzip, chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    server.set("/doc", raw_reply(c.raw));
    server.set("/seg.ts", raw_reply(c.raw));
    cap.clear();
    UCurl u;
    std::string out;
    EXPECT_FALSE(u.get(server.url("/doc"), &out));
    CBuffer cb;
    // The same reply is read both as a string and as a stream.
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, "", nullptr, 0), -1);
    EXPECT_EQ(u.fd, -1);
    // Each of the two calls logs the error once.
    EXPECT_EQ(cap.count_err(c.err), 2u);
    EXPECT_EQ(server.requests().size(), 2u);  // a failed body is not asked again
  }
}

// With no Content-Length and a close after, both the string and the stream reads last until the
// peer closes.
TEST_F(UpstreamShapes, BodyWithoutLengthEndsWithTheConnection) {
  const std::string body = random_bytes(300000, 14);
  Reply open_ended = body_reply(body);
  open_ended.send_content_length = false;
  open_ended.close_after = true;
  up.set("/index.m3u8", open_ended);
  up.set("/s/1.ts", open_ended);
  up.set("/s/2.ts", open_ended);
  UCurl u;
  std::string out;
  EXPECT_TRUE(u.get(up.url("/index.m3u8"), &out));
  EXPECT_TRUE(out == body);
  CBuffer cb;
  for (const char* seg : {"/s/1.ts", "/s/2.ts"}) {
    SCOPED_TRACE(seg);
    EXPECT_EQ(u.get_stream(up.url(seg), &cb, false, speed, "", nullptr, 0),
              static_cast<int64_t>(body.size()));
    EXPECT_TRUE(drain(cb) == body);
    EXPECT_EQ(u.fd, -1);  // nothing marks the end but the close
  }
  // No connection can be kept, so three fetches take three connections.
  EXPECT_EQ(up.connections(), 3);
  EXPECT_FALSE(cap.has_out("reusing existing connection"));
  EXPECT_TRUE(cap.err().empty()) << cap.err().at(0);
}

TEST_F(UpstreamShapes, NoContentHasNoBodyToWaitFor) {
  Reply none;
  // A 204 without Content-Length has an empty body with no need to wait for a close.
  none.raw = "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n";
  up.set("/s/1.ts", none);
  up.set("/s/2.ts", body_reply("after"));
  UCurl u;
  CBuffer cb;
  // Zero bytes arrive and the socket stays open.
  EXPECT_EQ(u.get_stream(up.url("/s/1.ts"), &cb, false, speed, "", nullptr, 0), 0);
  EXPECT_GE(u.fd, 0);
  EXPECT_EQ(u.get_stream(up.url("/s/2.ts"), &cb, false, speed, "", nullptr, 0), 5);
  EXPECT_EQ(drain(cb), "after");
  // The second segment reuses the 204's socket, so there is one connection in all.
  EXPECT_EQ(up.connections(), 1);
}

}  // namespace
