// /streams.json and /metrics of the real binary while streams play through the
// fake upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_client.h"
#include "observe/promtool_check.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using Json = nlohmann::json;

// The body starts after the first CRLF CRLF; a reply without one yields an empty body, which
// Json::parse in streams_json rejects by throwing.
std::string body_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Each call fetches a new snapshot, so the polling loops below see the registry change between
// calls.
Json streams_json() { return Json::parse(body_of(http_exchange("GET /streams.json HTTP/1.0\r\n\r\n"))); }

// Samples by name with labels ("x_total{a=\"b\"}"); comments dropped.
std::map<std::string, double> scrape(std::string* text = nullptr) {
  const std::string body = body_of(http_exchange("GET /metrics HTTP/1.0\r\n\r\n"));
  if (text) *text = body;
  std::map<std::string, double> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps spaces inside label values in the key; e.g. `a{x="p q"} 3`
    // maps `a{x="p q"}` to 3.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// A player of one stream on a thread of its own.
class Player {
 public:
  // Connecting first lets getsockname report the local port; that address is what the server
  // records as the stream's player.
  explicit Player(const std::string& master_url) : fd_(http_connect()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    send_all(fd_.get(), stream_request(master_url));
    // The reply is read on its own thread until the server closes or 30000 ms pass, so the test
    // can poll /streams.json while the stream plays.
    reader_ = std::thread([this] { reply_ = split_reply(read_until_close(fd_.get(), 30000)); });
  }
  ~Player() {
    // Joining here keeps a test that returns early from destroying a joinable std::thread, which
    // would call std::terminate.
    if (reader_.joinable()) reader_.join();
  }
  // Blocks until the whole reply is read; a second call would join a thread that is no longer
  // joinable, which throws std::system_error.
  const StreamReply& finish() {
    reader_.join();
    return reply_;
  }
  const std::string& address() const { return address_; }

 private:
  ScopedFd fd_;
  std::string address_;
  std::thread reader_;
  StreamReply reply_;
};

class ObserveE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

  // A VOD of `sizes.size()` segments under /<dir>/; returns the bytes a player gets.
  std::string vod(const std::string& dir, const std::vector<size_t>& sizes) {
    std::string all;
    std::vector<std::string> urls;
    for (size_t i = 0; i < sizes.size(); ++i) {
      FakeUpstream::Reply r;
      // The seed mixes the directory's first letter with the segment number, so segments of "a"
      // and "b" differ and a mix-up between streams shows in the body comparison.
      r.body = hls_bytes(sizes[i], static_cast<unsigned>(dir[0] * 7 + i));
      up.set(seg(dir, i), r);
      all += r.body;
      urls.push_back(up.url(seg(dir, i)));
    }
    // One variant at 500000 bps, which the ended record reports as selected_bandwidth_bps.
    text("/" + dir + "/master.m3u8", master_playlist({{500000, up.url("/" + dir + "/v.m3u8")}}));
    text("/" + dir + "/v.m3u8", media_playlist(2, 0, urls, true));
    return all;
  }
  static std::string seg(const std::string& dir, size_t i) { return "/" + dir + "/s" + std::to_string(i) + ".ts"; }
  void text(const std::string& target, const std::string& body) {
    FakeUpstream::Reply r;
    r.body = body;
    up.set(target, r);
  }
  // The ended record of that URL, once the registry has it.
  Json ended(const std::string& url) {
    // wait_for polls for up to 10000 ms; if the URL never appears among ended records, found stays
    // null and callers assert on that. With several matches the last one wins.
    Json found;
    wait_for(
        [&] {
          const Json all = streams_json();
          for (const Json& s : all["ended"])
            if (s["url"] == url) found = s;
          return !found.is_null();
        },
        10000);
    return found;
  }

  FakeUpstream up;
  // The log checks of the first test depend on --quiet.
  ServerProcess server{SP_BINARY, {"100M", "--quiet"}};
};

TEST_F(ObserveE2E, TheRecordOfAFinishedStreamAndTheCountersMatchWhatHappened) {
  const std::string want = vod("a", {150000, 400000, 90000});
  // The segment in the middle breaks off once and is resumed with a range.
  FakeUpstream::Reply broken;
  // The broken reply carries segment 1 whole (bytes 150000 to 549999 of want) but stops and closes
  // after 250000 of them, so the proxy needs a second request for the rest.
  broken.body = want.substr(150000, 400000);
  broken.stall_at_body_byte = 250000;
  broken.close_after_stall = true;
  up.push(seg("a", 1), broken);
  up.set("/start.m3u8", FakeUpstream::redirect(302, up.url("/a/master.m3u8")));
  const std::string url = up.url("/start.m3u8");

  // Counters belong to the server process, so the test compares the change from before to after,
  // not absolute values.
  const auto before = scrape();
  Player player(url);
  const StreamReply got = player.finish();
  ASSERT_EQ(got.head, kStreamHead);
  EXPECT_TRUE(got.body == want);

  const Json r = ended(url);
  ASSERT_FALSE(r.is_null()) << streams_json().dump();
  EXPECT_EQ(r["player"], player.address());
  EXPECT_EQ(r["bytes_sent"], got.body.size());
  EXPECT_EQ(r["segments_delivered"], 3);
  EXPECT_EQ(r["segments_resumed"], 1);
  EXPECT_EQ(r["segments_dropped"], 0);
  EXPECT_EQ(r["redirects"], 1);
  EXPECT_EQ(r["selected_bandwidth_bps"], 500000);
  EXPECT_GT(r["last_speed_bps"], 0);
  EXPECT_GT(r["avg_speed_bps"], 0);
  EXPECT_EQ(r["buffered_bytes"], 0);
  EXPECT_EQ(r["end_reason"], "completed");
  // The error of the cut fetch is kept even though the stream ended completed, and its time lies
  // between start and end.
  EXPECT_EQ(r["last_error"], "chunk get from " + up.url(seg("a", 1)) + " FAILED");
  EXPECT_LE(r["started_ms"], r["last_error_ms"]);
  EXPECT_LE(r["last_error_ms"], r["ended_ms"]);
  // Two requests for the broken segment: the cut one and one resume.
  EXPECT_EQ(up.requests_for(seg("a", 1)).size(), 2u);

  // A quiet server keeps the lines that tell of events and drops the traces.
  size_t events = 0;
  for (const std::string& line : server.out_lines()) {
    EXPECT_NE(line, "loop");
    EXPECT_NE(line, "Request::process");
    EXPECT_EQ(line.rfind("not yet refresh time", 0), std::string::npos) << line;
    events += line.rfind("got chunk (seq ", 0) == 0 ? 1 : 0;
  }
  // One "got chunk" event line per delivered segment, three in all.
  EXPECT_EQ(events, 3u);

  std::string text;
  const auto after = scrape(&text);
  // A name absent before counts as 0, so samples that first appear after the stream still give a
  // change; at throws if a name is missing afterwards.
  auto moved = [&](const std::string& name) { return after.at(name) - (before.count(name) ? before.at(name) : 0); };
  EXPECT_EQ(moved("streamproxy_streams_started_total"), 1);
  EXPECT_EQ(moved("streamproxy_segments_total{outcome=\"delivered\"}"), 3);
  EXPECT_EQ(moved("streamproxy_segments_total{outcome=\"dropped\"}"), 0);
  // Four attempts: one per segment plus the resume of segment 1.
  EXPECT_EQ(moved("streamproxy_segment_attempts_total"), 4);
  EXPECT_EQ(moved("streamproxy_segment_resumes_total"), 1);
  // The cut and the resumed parts of segment 1 add up to its size, so the upstream bytes equal
  // want.size() exactly.
  EXPECT_EQ(moved("streamproxy_upstream_segment_bytes_total"), want.size());
  EXPECT_EQ(moved("streamproxy_player_bytes_total"), got.body.size());
  EXPECT_EQ(moved("streamproxy_upstream_redirects_total"), 1);
  EXPECT_EQ(moved("streamproxy_requests_total{path=\"/stream\",status=\"200\"}"), 1);
  EXPECT_EQ(moved("streamproxy_segment_download_seconds_count"), 3);
  EXPECT_EQ(moved("streamproxy_first_byte_seconds_count"), 1);
  EXPECT_EQ(after.at("streamproxy_active_streams"), 0);
  EXPECT_EQ(after.at("streamproxy_buffered_bytes"), 0);
  EXPECT_GE(after.at("streamproxy_threads"), 1);

  EXPECT_EQ(promtool_problems(text), "") << text;
}

TEST_F(ObserveE2E, TwoStreamsAtOnceEachShowTheirOwnRecord) {
  const std::string want_a = vod("a", {120000, 300000, 80000});
  const std::string want_b = vod("b", {70000, 50000, 110000});
  // Stream a pauses in its middle segment; stream b loses its middle segment
  // (every attempt answered 404), so both play at the same time.
  FakeUpstream::Reply slow;
  slow.body = want_a.substr(120000, 300000);
  // A 1500 ms stall after 1000 bytes keeps stream a open long enough for both streams to be active
  // at once.
  slow.stall_at_body_byte = 1000;
  slow.stall_ms = 1500;
  up.push(seg("a", 1), slow);
  FakeUpstream::Reply missing;
  missing.status = 404;
  missing.reason = "Not Found";
  // set, not push, makes every request for b's middle segment answer 404, so b drops that segment
  // and goes on.
  up.set(seg("b", 1), missing);
  const std::string url_a = up.url("/a/master.m3u8"), url_b = up.url("/b/master.m3u8");

  Player a(url_a);
  Player b(url_b);
  Json both;
  EXPECT_TRUE(wait_for(
      [&] {
        both = streams_json()["streams"];
        return both.size() == 2;
      },
      10000))
      << both.dump();
  if (both.size() == 2) {
    // The order of the active list is not relied on; records are matched by URL.
    const Json& first = both[0]["url"] == url_a ? both[0] : both[1];
    const Json& second = both[0]["url"] == url_a ? both[1] : both[0];
    EXPECT_EQ(first["url"], url_a);
    EXPECT_EQ(first["player"], a.address());
    EXPECT_EQ(second["url"], url_b);
    EXPECT_EQ(second["player"], b.address());
    EXPECT_NE(first["id"], second["id"]);
  }
  const StreamReply got_a = a.finish();
  const StreamReply got_b = b.finish();
  EXPECT_TRUE(got_a.body == want_a);
  // b's body is segment 0 (bytes 0 to 69999) and segment 2 (from 120000), skipping the 50000-byte
  // segment 1.
  EXPECT_TRUE(got_b.body == want_b.substr(0, 70000) + want_b.substr(120000));

  const Json ra = ended(url_a), rb = ended(url_b);
  ASSERT_FALSE(ra.is_null());
  ASSERT_FALSE(rb.is_null());
  EXPECT_EQ(ra["bytes_sent"], got_a.body.size());
  EXPECT_EQ(rb["bytes_sent"], got_b.body.size());
  EXPECT_EQ(ra["segments_delivered"], 3);
  EXPECT_EQ(ra["segments_dropped"], 0);
  // a's only trouble was a stall, not a failure, so last_error stays null.
  EXPECT_TRUE(ra["last_error"].is_null()) << ra.dump();
  EXPECT_EQ(rb["segments_delivered"], 2);
  EXPECT_EQ(rb["segments_dropped"], 1);
  EXPECT_EQ(rb["last_error"], "chunk get from " + up.url(seg("b", 1)) + " FAILED");
  EXPECT_EQ(ra["end_reason"], "completed");
  EXPECT_EQ(rb["end_reason"], "completed");
}

}  // namespace
