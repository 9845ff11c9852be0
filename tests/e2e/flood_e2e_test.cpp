// A flood of clients that never finish their request head, beside a playing
// stream and a watchdog pinger, against the real binary: every ping and
// statistics request is answered, every byte of the stream arrives, and once
// the flood is gone the server is back to its idle threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kClients = 2000;

size_t threads_of(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once it has not changed for half a second (bounded).
size_t settled_threads(pid_t pid) {
  size_t last = threads_of(pid);
  for (int steady = 0, i = 0; steady < 10 && i < 400; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    const size_t now = threads_of(pid);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Descriptors for the flood on both ends (the server inherits the limit).
bool raise_descriptor_limit(rlim_t want) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur >= want) return true;
  if (l.rlim_max < want) l.rlim_max = want;  // allowed to root only
  l.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Opens `n` connections in batches below the listen backlog, each finished
// before the next batch starts.
std::vector<ScopedFd> connect_many(int n) {
  std::vector<ScopedFd> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int done = 0; done < n;) {
    std::vector<ScopedFd> batch;
    for (int i = 0; i < 32 && done + i < n; ++i) {
      ScopedFd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      batch.push_back(std::move(c));
    }
    for (auto& c : batch) {
      pollfd p{c.get(), POLLOUT, 0};
      if (poll(&p, 1, 5000) == 1) fds.push_back(std::move(c));
    }
    done += static_cast<int>(batch.size());
  }
  return fds;
}

struct Pings {
  std::atomic<int> sent{0}, answered{0};
  std::atomic<long> worst_ms{0};
};

// One request after another, each answered whole within its bound or counted as missed.
void ping_until(std::atomic<bool>& stop, Pings& pings, const std::string& request,
                const std::string& expect) {
  while (!stop) {
    const auto begin = Clock::now();
    const std::string reply = http_exchange(request, 3000);
    const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
    ++pings.sent;
    if (reply.find(expect) == 0) ++pings.answered;
    pings.worst_ms = std::max(pings.worst_ms.load(), ms);
    std::this_thread::sleep_for(milliseconds(100));
  }
}

TEST(ClientFlood, SlowAndIdleClientsStopNeitherPingsNorStatsNorTheStream) {
  ASSERT_TRUE(raise_descriptor_limit(3 * kClients + 1000)) << "too few descriptors for the flood";
  FakeUpstream up;
  std::vector<std::string> urls;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    FakeUpstream::Reply r;
    r.body = hls_bytes(150000 + static_cast<size_t>(i), 200u + static_cast<unsigned>(i));
    // A segment every 250 ms: the stream lasts through the flood.
    r.stall_at_body_byte = 1000;
    r.stall_ms = 250;
    want += r.body;
    const std::string target = "/f" + std::to_string(i) + ".ts";
    up.set(target, r);
    urls.push_back(up.url(target));
  }
  FakeUpstream::Reply text;
  text.body = media_playlist(1, 0, urls, true);
  up.set("/v.m3u8", text);
  text.body = master_playlist({{500000, up.url("/v.m3u8")}});
  up.set("/master.m3u8", text);

  ServerProcess server(SP_BINARY, {"--quiet", "4000000"});
  ASSERT_TRUE(server.start()) << server.error();
  http_exchange("GET /stats.json HTTP/1.1\r\n\r\n");
  const size_t idle_threads = settled_threads(server.pid());

  std::string got;
  std::thread player([&] {
    ScopedFd fd = http_connect();
    send_all(fd.get(), stream_request(up.url("/master.m3u8")));
    got = read_until_close(fd.get(), 60000);
  });
  std::atomic<bool> stop{false};
  Pings watchdog, stats;
  std::thread pinger([&] { ping_until(stop, watchdog, "GET /watchdog HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n"); });
  std::thread asker([&] { ping_until(stop, stats, "GET /stats.json HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n"); });

  // Half of the flood sends its head a byte at a time and never ends it; the
  // other half sends nothing at all (and is answered after the server's 10 s
  // receive wait: on a busy machine the first of them may be gone before the
  // last has connected).
  std::vector<ScopedFd> flood = connect_many(kClients);
  EXPECT_EQ(flood.size(), static_cast<size_t>(kClients));
  size_t peak_threads = 0;
  const std::string head = "GET /stats.json HTTP/1.1\r\nX-Slow: ";
  for (size_t round = 0; round < 8; ++round) {
    for (size_t i = 0; i < flood.size(); i += 2)
      send(flood[i].get(), head.data() + std::min(round, head.size() - 1), 1, MSG_NOSIGNAL);
    peak_threads = std::max(peak_threads, threads_of(server.pid()));
    std::this_thread::sleep_for(milliseconds(500));
  }
  // A thread for every trickling client at once, and still for the pinger's and the asker's.
  EXPECT_GE(peak_threads, idle_threads + static_cast<size_t>(kClients) / 2);
  flood.clear();

  player.join();
  stop = true;
  pinger.join();
  asker.join();
  EXPECT_EQ(got.size(), kStreamHead.size() + want.size());
  EXPECT_TRUE(got == kStreamHead + want) << "stream bytes differ";
  EXPECT_GT(watchdog.sent.load(), 10);
  EXPECT_EQ(watchdog.answered.load(), watchdog.sent.load()) << "watchdog pings missed";
  EXPECT_EQ(stats.answered.load(), stats.sent.load()) << "statistics requests missed";
  std::printf("[ flood    ] %d clients, peak %zu threads; %d pings worst %ld ms, %d stats worst %ld ms\n",
              kClients, peak_threads, watchdog.sent.load(), watchdog.worst_ms.load(), stats.sent.load(),
              stats.worst_ms.load());

  // The flood's threads end with their connections.
  EXPECT_EQ(settled_threads(server.pid()), idle_threads);
  EXPECT_TRUE(server.running());
}

}  // namespace
