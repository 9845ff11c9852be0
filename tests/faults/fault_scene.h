#pragma once
// What the fault-matrix rows share: the scene a row arranges, the player's
// side of a stream, and the server's descriptors and threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace faults {

using Reply = FakeUpstream::Reply;

constexpr uint64_t kMaxBuffer = 1 << 20;  // the slow player fills it
inline const std::string kKey = "0123456789abcdef";

inline size_t entries_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

struct ProcCounts {
  size_t fds, threads;
  bool operator==(const ProcCounts& o) const { return fds == o.fds && threads == o.threads; }
};
// The thread that unloads the media libraries a grace period after their
// last stream runs while they are loaded; it is no stream's, and not counted.
inline ProcCounts counts_of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  size_t threads = entries_in(base + "/task");
  if (threads > 0 && maps_library(pid, "libavformat")) --threads;
  return {entries_in(base + "/fd"), threads};
}
// Waits (bounded) until the counts equal `want`; the last counts seen.
inline ProcCounts settle_to(pid_t pid, const ProcCounts& want) {
  ProcCounts now = counts_of(pid);
  for (int i = 0; i < 200 && !(now == want); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = counts_of(pid);
  }
  return now;
}


// What a row sets up and what it expects.
struct Scene {
  FakeUpstream up;
  size_t out_from = 0, err_from = 0;  // this row's log lines start here
  std::string master_url;
  std::string query;        // appended to the stream request's query
  std::string want;         // exact body the player must receive
  std::vector<std::string> err_lines, out_lines;  // exact lines this row must log
  // Lines that must appear exactly this many times.
  std::vector<std::pair<std::string, size_t>> err_counts;
  // The player; the default reads the whole stream and compares it with `want`.
  std::function<void(Scene&, ServerProcess&)> play;
  std::shared_ptr<void> keep;  // extra origins living as long as the row
  // When set, the stream's threads and descriptors must be gone within
  // `release_within_ms` of `left_at` (the player left or the stream ended),
  // measured while the row's upstreams still misbehave.
  long release_within_ms = 0;
  std::chrono::steady_clock::time_point left_at{};
  ProcCounts idle{0, 0};  // the idle server's counts, for the row's own checks

  // Serves segment `name` with deterministic bytes and returns them.
  std::string segment(const std::string& name, size_t size, unsigned seed) {
    const std::string plain = hls_bytes(size, seed);
    Reply r;
    r.body = plain;
    up.set("/" + name, r);
    return plain;
  }
  void text(const std::string& target, const std::string& body, int status = 200,
            const std::string& reason = "OK") {
    Reply r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    up.set(target, r);
  }
  // A one-variant stream whose media playlist has these entries and ends.
  void vod(const std::vector<std::string>& entries, uint32_t first_seq = 0) {
    text("/v.m3u8", media_playlist(1, first_seq, entries, true));
    text("/master.m3u8", master_playlist({{500000, up.url("/v.m3u8")}}));
    master_url = up.url("/master.m3u8");
  }
  // n plain segments "s<i>.ts" of `size` bytes; returns their URLs and adds
  // their bytes to `want` (except those listed in `skip`).
  std::vector<std::string> plain_segments(int n, size_t size, std::vector<int> skip = {}) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      const std::string name = "s" + std::to_string(i) + ".ts";
      const std::string bytes = segment(name, size + 7 * i, 100u + i);
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) want += bytes;
      urls.push_back(up.url("/" + name));
    }
    return urls;
  }
};

// True when a line from `from` on equals `line`, or starts with it when `line`
// ends in a space (the rest is a measured value).
inline bool logged(const std::vector<std::string>& lines, size_t from, const std::string& line) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == line || (line.back() == ' ' && lines[i].compare(0, line.size(), line) == 0))
      return true;
  return false;
}

// Waits (bounded) for a line of this row on standard output or error.
inline bool wait_logged(const ServerProcess& server, const Scene& s, bool err, const std::string& line,
                 int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (err ? logged(server.err_lines(), s.err_from, line) : logged(server.out_lines(), s.out_from, line))
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::string stream_url_request(const Scene& s) {
  std::string req = stream_request(s.master_url);
  if (!s.query.empty()) req.insert(req.find(" HTTP/1.1"), s.query);
  return req;
}


// Opens a stream and reads its head; the socket is returned open.
inline ScopedFd open_stream(const Scene& s, int rcvbuf = 0) {
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvbuf) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(send_all(fd.get(), stream_url_request(s)));
  std::string head(kStreamHead.size(), '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = read(fd.get(), &head[got], head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(head, kStreamHead);
  return fd;
}

// Reads the stream to its end; its body must be exactly the row's bytes.
inline void expect_rest_of_stream(int fd, const Scene& s) {
  const std::string body = read_until_close(fd, 60000);
  EXPECT_EQ(body.size(), s.want.size());
  EXPECT_TRUE(body == s.want) << "stream bytes differ";
}

inline size_t segment_requests(const FakeUpstream& up) {
  size_t n = 0;
  for (const auto& r : up.requests()) n += r.target.find(".ts") != std::string::npos;
  return n;
}

// Downloading comes to rest (no segment asked for during 1.5 s; bounded
// wait: socket buffers may still take bytes for a while) before all of
// `total` were asked for.
inline void expect_downloading_stopped(const FakeUpstream& up, size_t total, const char* why) {
  size_t asked = segment_requests(up);
  bool resting = false;
  for (int i = 0; i < 10 && !resting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t now = segment_requests(up);
    resting = now == asked;
    asked = now;
  }
  EXPECT_TRUE(resting) << why;
  EXPECT_LT(asked, total) << why;
}

inline std::string stats_field(const std::string& body, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\": ([0-9]+)");
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

// What a stalled player's stream holds, as /streams.json (its active
// stream's `buffered_bytes`) and the gauge in /metrics tell it.
inline uint64_t active_buffered(const std::string& streams_json) {
  const size_t at = streams_json.find("\"streams\":[");
  const std::string active = at == std::string::npos ? "" : streams_json.substr(at);
  std::smatch m;
  return std::regex_search(active, m, std::regex("\"buffered_bytes\":([0-9]+)")) ? std::stoull(m[1].str()) : 0;
}
inline uint64_t buffered_gauge(const std::string& metrics) {
  std::smatch m;
  return std::regex_search(metrics, m, std::regex("\nstreamproxy_buffered_bytes ([0-9]+)")) ? std::stoull(m[1].str())
                                                                                            : 0;
}

// The player reads the head, stays `stay_ms`, then closes its connection;
// the stream's threads and descriptors must be gone within `release_ms`.
inline void leave_after(Scene& s, long stay_ms, long release_ms = 3000) {
  s.release_within_ms = release_ms;
  s.play = [stay_ms](Scene& sc, ServerProcess&) {
    ScopedFd fd = open_stream(sc);
    std::this_thread::sleep_for(std::chrono::milliseconds(stay_ms));
    fd.reset();
    sc.left_at = std::chrono::steady_clock::now();
  };
}

struct Row {
  const char* name;
  void (*arrange)(Scene&);
};

// The rows against upstreams and players that break the rules on purpose.
const std::vector<Row>& hostile_rows();
// The same for streams whose sound is an audio rendition of its own.
const std::vector<Row>& rendition_rows();

}  // namespace faults
