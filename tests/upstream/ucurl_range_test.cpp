// Segments that are byte ranges of a larger resource: the Range asked for,
// the answer checked, bytes outside the range cut from a whole answer, a
// broken range resumed.
#include "fetch_fixture.h"

namespace {

class UCurlRange : public UCurlFetch {};

struct RangeCase {
  const char* name;
  bool honour_range;
  bool chunked;
  bool http10;
};

// Whatever framing the server chooses, exactly the asked bytes arrive, once.
TEST_F(UCurlRange, ARangeYieldsExactlyItsBytesWhateverTheServerAnswers) {
  const std::string file = random_bytes(300000, 11);
  const std::vector<RangeCase> cases = {
      {"206 partial content", true, false, false},
      {"200 with the whole resource", false, false, false},
      {"200 whole and chunked", false, true, false},
      {"200 whole, HTTP/1.0 read to the close", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    Reply r = body_reply(file);
    r.honour_range = c.honour_range;
    r.chunked = c.chunked;
    r.chunk_size = 7001;
    r.http10 = c.http10;
    server.set("/all.ts", r);
    UCurl u;
    CBuffer cb;
    ByteWindow w;
    for (const auto& range : {std::make_pair(150000, 100000), std::make_pair(0, 1000),
                              std::make_pair(299990, 10)}) {
      w.first = static_cast<uint64_t>(range.first);
      w.end = w.first + static_cast<uint64_t>(range.second);
      const int64_t got =
          u.get_stream(server.url("/all.ts"), &cb, false, speed, "", nullptr, w.first, "", w);
      EXPECT_NE(got, -1);
      EXPECT_TRUE(drain(cb) == file.substr(w.first, static_cast<size_t>(range.second)))
          << range.first;
      EXPECT_GE(u.body_position, w.end);  // reads of a whole answer may overshoot the range
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].raw, request_to(server.port(), "/all.ts", "keep-alive",
                                      "Range: bytes=150000-249999\r\n"));
    EXPECT_EQ(reqs[2].raw, request_to(server.port(), "/all.ts", "keep-alive",
                                      "Range: bytes=299990-299999\r\n"));
    // Only an answer that held no more than the range leaves the connection for the next.
    EXPECT_EQ(server.connections(), c.honour_range ? 1 : 3);
    EXPECT_TRUE(cap.err().empty() || c.http10) << cap.err().size();
  }
}

struct BadRangeCase {
  const char* name;
  std::string raw;  // the answer to a request for bytes 100-199
  std::string line;
};

TEST_F(UCurlRange, AnswersThatDoNotHoldTheRangeFailIt) {
  const std::string body(100, 'x');
  const std::vector<BadRangeCase> cases = {
      {"206 ending early",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-149/1000\r\nContent-Length: 50\r\n\r\n" +
           body.substr(0, 50),
       "Content-Range bytes 100-149/1000 ends before byte 199"},
      {"206 starting late",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 120-199/1000\r\nContent-Length: 80\r\n\r\n" +
           body.substr(0, 80),
       "Content-Range starts at 120, asked for 100"},
      {"whole resource shorter than the range",
       "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n" + body + body.substr(0, 50),
       "Body ended at byte 150 before the end of the range 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server;
    server.set("/a.ts", raw_reply(c.raw));
    cap.clear();
    UCurl u;
    CBuffer cb;
    ByteWindow w;
    w.first = 100;
    w.end = 200;
    EXPECT_EQ(u.get_stream(server.url("/a.ts"), &cb, false, speed, kKey, nullptr, 100, "", w), -1);
    EXPECT_TRUE(cap.has_err(c.line));
  }
}

TEST_F(UCurlRange, AnOpenWindowTakesAShorterResourceAndCapsALongerOne) {
  const std::string file = random_bytes(5000, 12);
  FakeUpstream server;
  server.set("/init.mp4", body_reply(file));
  for (uint64_t cap_at : {8000u, 3000u}) {
    UCurl u;
    CBuffer cb;
    ByteWindow w;
    w.end = cap_at;
    w.exact = false;
    EXPECT_NE(u.get_stream(server.url("/init.mp4"), &cb, false, speed, "", nullptr, 0, "", w), -1);
    EXPECT_TRUE(drain(cb) == file.substr(0, std::min<size_t>(cap_at, file.size())));
  }
}

struct BrokenRangeCase {
  Cut cut;
  bool honour_range;
  bool encrypted;
};

// A range cut off part way is asked for again from where it broke, to the
// same end; a server ignoring ranges then sends everything, and only the
// missing part of the range is kept.
TEST_F(UCurlRange, ABrokenRangeIsResumedWhereItBroke) {
  const std::string before = random_bytes(50000, 13);
  const std::string plain = random_bytes(200000, 14);
  const std::string after = random_bytes(30000, 15);
  for (const BrokenRangeCase& c :
       {BrokenRangeCase{Cut::Close, true, false}, BrokenRangeCase{Cut::Stall, false, false},
        BrokenRangeCase{Cut::Close, true, true}, BrokenRangeCase{Cut::Close, false, true}}) {
    SCOPED_TRACE(std::to_string(c.honour_range) + " " + std::to_string(c.encrypted));
    const std::string seg = c.encrypted ? encrypt(plain, kKey, kIv) : plain;
    const std::string file = before + seg + after;
    FakeUpstream server;
    Reply rest = body_reply(file);
    rest.honour_range = c.honour_range;
    server.set("/f.ts", rest);
    // Broken 70000 bytes into the answer (into the range itself when it is honoured).
    Reply first = interrupted(file, 70000, c.cut);
    first.honour_range = c.honour_range;
    server.push("/f.ts", first);
    cap.clear();
    UCurl u;
    CBuffer cb;
    ByteWindow w;
    w.first = before.size();
    w.end = before.size() + seg.size();
    const std::string key = c.encrypted ? kKey : "";
    const std::string iv = c.encrypted ? kIv : "";
    EXPECT_EQ(u.get_stream(server.url("/f.ts"), &cb, false, speed, key, nullptr, w.first, iv, w),
              -1);
    const uint64_t broke = c.honour_range ? w.first + 70000 : 70000;
    ASSERT_EQ(u.body_position, broke);
    EXPECT_NE(u.get_stream(server.url("/f.ts"), &cb, false, speed, key, nullptr, broke, iv, w), -1);
    EXPECT_TRUE(drain(cb) == plain);
    EXPECT_NE(server.requests().at(1).raw.find("Range: bytes=" + std::to_string(broke) + "-" +
                                               std::to_string(w.end - 1) + "\r\n"),
              std::string::npos);
  }
}

}  // namespace
