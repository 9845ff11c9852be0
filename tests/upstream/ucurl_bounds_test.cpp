// Upstreams that break the rules or never end: bounded heads and string
// bodies, bodies that are whole though not cleanly ended, the block buffer's
// bound held during a download, and stop requests that reach every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fetch_fixture.h"
#include "support/black_hole.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class UpstreamBounds : public UCurlFetch {};

struct WholeBody {
  std::string name;
  std::string raw;  // the reply; the peer then closes, or keeps the connection open
  bool close_after;
};

// Every byte of these bodies has arrived, though the peer did not end them
// cleanly: each counts as whole, at once, with no retry. The waits are long,
// so that a client waiting one out cannot pass for a slow machine.
TEST_F(UpstreamBounds, CompleteBodiesThatAreNotCleanlyEndedCountAsWhole) {
  ShortUCurlWaits long_waits(10000);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  const std::vector<WholeBody> cases = {
      {"chunked, closed after the last chunk", chunked + "0\r\n", true},
      {"chunked, closed inside the trailer", chunked + "0\r\nX: 1\r\n", true},
      {"chunked, closed before the final LF", chunked + "0\r\n\r", true},
      {"HTTP/1.0 with a length, left open", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    Reply r = raw_reply(c.raw);
    r.close_after = c.close_after;
    server.set("/doc", r);
    server.set("/seg.ts", r);
    cap.clear();
    UCurl u;
    std::string out;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(u.get(server.url("/doc"), &out));
    EXPECT_EQ(out, "hello");
    CBuffer cb;
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, "", nullptr, 0), 5);
    EXPECT_EQ(drain(cb), "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_TRUE(cap.err().empty()) << cap.err().at(0);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A body that lied about its length was all there: the resume at its end is
// answered 416, and the segment, final cipher block included, is whole.
TEST_F(UpstreamBounds, ResumeAtTheFullLengthAnswered416IsAWholeSegment) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string plain = random_bytes(50000, 21);
    const std::string body = encrypted ? encrypt(plain, kKey, kIv) : plain;
    FakeUpstream server;
    server.push("/seg.ts", raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " +
                                      std::to_string(body.size() + 100) + "\r\n\r\n" + body));
    server.set("/seg.ts", body_reply(body));
    cap.clear();
    UCurl u;
    CBuffer cb;
    const std::string key = encrypted ? kKey : "";
    const std::string iv = encrypted ? kIv : "";
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, key, nullptr, 0, iv), -1);
    ASSERT_EQ(u.body_position, body.size());
    EXPECT_EQ(u.get_stream(server.url("/seg.ts"), &cb, false, speed, key, nullptr, u.body_position, iv), 0);
    EXPECT_TRUE(drain(cb) == plain);
    EXPECT_EQ(server.requests().size(), 2u);  // no retry of the 416
    EXPECT_EQ(cap.count_err("resume at " + std::to_string(body.size()) + " answered 416: the body was whole"), 1u);
  }
}

// A key body has a far smaller bound than a playlist; the bound itself is fine.
TEST_F(UpstreamBounds, KeyBodiesHaveTheirOwnBound) {
  FakeUpstream server;
  server.set("/key", body_reply(std::string(UCURL_MAX_KEY_BODY + 1, 'k')));
  server.set("/ok", body_reply(std::string(UCURL_MAX_STRING_BODY, 'p')));
  UCurl u;
  std::string out;
  EXPECT_FALSE(u.get(server.url("/key"), &out, UCURL_MAX_KEY_BODY));
  EXPECT_TRUE(u.get(server.url("/ok"), &out));
  EXPECT_EQ(out.size(), UCURL_MAX_STRING_BODY);
}

// A segment far larger than the bound, while nobody drains the buffer for
// longer than the body's receive wait: the buffer stays within the bound plus
// one read, the pause is no time-out, and once drained the segment is exact.
TEST_F(UpstreamBounds, ASegmentStopsReadingWhileTheBufferIsFull) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string plain = random_bytes(6 << 20, 5);
    const std::string body = encrypted ? encrypt(plain, kKey) : plain;
    up.set("/big.ts", body_reply(body));
    cap.clear();
    UCurl u;
    u.buffer_limit = 1 << 20;
    CBuffer cb;
    std::atomic<int64_t> got{-2};
    std::thread fetch([&] {
      got = u.get_stream(up.url("/big.ts"), &cb, false, speed, encrypted ? kKey : "", nullptr, 0);
    });
    uint64_t peak = 0;
    // Full however busy the machine is, then left alone for three body waits.
    const auto give_up = Clock::now() + milliseconds(10000);
    while (cb.size.load() < u.buffer_limit && Clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(5));
    const auto until = Clock::now() + milliseconds(900);
    while (Clock::now() < until) {
      peak = std::max<uint64_t>(peak, cb.size.load());
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(peak, u.buffer_limit);
    EXPECT_LE(peak, u.buffer_limit + UCURL_READ_UNIT + 32);
    std::string out;
    for (int i = 0; i < 20000 && (got.load() == -2 || cb.size.load() > 0); ++i) {
      out += drain(cb);
      std::this_thread::sleep_for(milliseconds(1));
    }
    fetch.join();
    EXPECT_EQ(got.load(), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(out == plain);
    EXPECT_FALSE(cap.has_err("Excep: recv timeout2"));
  }
}

struct StopCase {
  std::string name;
  std::string target;  // on the fake upstream; empty: the black hole
  Reply reply;
  bool segment;
  long within_ms;  // from the stop request to the return
};

Reply stalled_before_status() {
  Reply r = body_reply("never");
  r.stall_before_status_ms = -1;
  return r;
}

Reply trickled_head() {
  Reply r = body_reply("slow");
  r.head_pieces.assign(40, 1);  // one byte every 5 s: a read that ignores the stop waits for it
  r.piece_gap_ms = 5000;
  return r;
}

// Every wait of a fetch looks at the stop request: connecting, the pauses
// between attempts, the status line, a trickled head, a stalled body. Each
// wait is far longer than the bound, and the bound (slices of 100 ms) allows
// for a busy machine.
TEST_F(UpstreamBounds, AStopRequestEndsEveryWaitOfAFetch) {
  ShortUCurlWaits long_waits(20000, 8000);
  ucurl_timeouts.connect_ms = 2000;
  BlackHole hole;
  const std::vector<StopCase> cases = {
      // The connect waits out its own 2 s (1.7 s after the stop); a second attempt would be 2 s more.
      {"connect never answered", "", Reply(), false, 3200},
      {"refused, between attempts", "refused", Reply(), false, 2500},
      {"no status line", "/s", stalled_before_status(), false, 2500},
      {"head trickled", "/t", trickled_head(), false, 2500},
      {"string body stalled", "/b", interrupted(std::string(100000, 'b'), 1000, Cut::Stall), false, 2500},
      {"segment body stalled", "/b.ts", interrupted(std::string(100000, 'b'), 1000, Cut::Stall), true, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    if (c.target.empty())
      url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/m.m3u8";
    else if (c.target == "refused")
      url = "http://127.0.0.1:" + std::to_string(FakeUpstream::refused_port()) + "/m.m3u8";
    else {
      up.set(c.target, c.reply);
      url = up.url(c.target);
    }
    std::atomic<bool> stop{false};
    UCurl u;
    u.stop_requested = [&stop] { return stop.load(); };
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(300));
      stopped_at = Clock::now();
      stop = true;
    });
    std::string out;
    CBuffer cb;
    const bool ok = c.segment ? u.get_stream(url, &cb, false, speed, "", nullptr, 0) >= 0 : u.get(url, &out);
    const auto returned = Clock::now();
    stopper.join();
    // A forced break keeps what a segment had; a string fetch fails.
    if (!c.segment) {
      EXPECT_FALSE(ok);
    }
    EXPECT_LT(returned - stopped_at, milliseconds(c.within_ms));
    EXPECT_EQ(u.fd, -1);
  }
  up.release();
}

}  // namespace
