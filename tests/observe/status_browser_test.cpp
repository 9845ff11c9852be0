// The /status page in a real browser (headless Chromium) while a stream plays:
// the stream shows and its charts have points. With SP_STATUS_SCREENSHOT set to
// a path, a screenshot of the page is saved there as well (docs/status.png).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_client.h"
#include "support/fake_upstream.h"
#include "support/hls_fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kStatusUrl = "http://127.0.0.1:7744/status";

// Headless, on loopback only, nothing fetched but the page, a profile of its own.
ProcessResult run_chromium(std::vector<std::string> args) {
  char dir[] = "/tmp/sp-chromium-XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--no-proxy-server", std::string("--user-data-dir=") + dir};
  all.insert(all.end(), args.begin(), args.end());
  ProcessResult r = ServerProcess::run(kChromium, all, 60000);
  ServerProcess::run("/bin/rm", {"-rf", dir});
  return r;
}

// The data-points attribute of the chart box that carries `cls`.
int chart_points(const std::string& dom, const std::string& cls) {
  const std::regex box("<div class=\"chart " + cls + "\" data-points=\"([0-9]+)\"");
  std::smatch m;
  return std::regex_search(dom, m, box) ? std::stoi(m[1]) : -1;
}

// A player that reads about `rate` bytes a second until stopped.
class SlowPlayer {
 public:
  SlowPlayer(const std::string& master_url, size_t rate) : fd_(http_connect()) {
    connected_ = fd_.valid() && send_all(fd_.get(), stream_request(master_url));
    reader_ = std::thread([this, rate] {
      std::vector<char> buf(rate / 10);
      // Bounded: at most ten minutes of reading.
      for (int i = 0; i < 6000 && !stop_; ++i) {
        if (::read(fd_.get(), buf.data(), buf.size()) <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlowPlayer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    reader_.join();
  }
  bool connected() const { return connected_; }

 private:
  ScopedFd fd_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST(StatusPageTest, APlayingStreamShowsWithPointsOnItsCharts) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (scripts/deps.sh installs it)";
  // Segments that take a while each, fetched faster than the player reads, so
  // speed and buffer move; the stream lasts for minutes.
  FakeUpstream up;
  std::vector<std::string> urls;
  for (int i = 0; i < 400; ++i) {
    FakeUpstream::Reply r;
    r.body = hls_bytes(150000 + 1000 * (i % 7), static_cast<unsigned>(i));
    r.stall_at_body_byte = 50000;
    r.stall_ms = 100 + 40 * (i % 5);
    up.set("/s" + std::to_string(i) + ".ts", r);
    urls.push_back(up.url("/s" + std::to_string(i) + ".ts"));
  }
  FakeUpstream::Reply text;
  text.body = master_playlist({{2500000, up.url("/hi.m3u8")}, {800000, up.url("/lo.m3u8")}});
  up.set("/master.m3u8", text);
  text.body = media_playlist(4, 0, urls, true);
  up.set("/hi.m3u8", text);
  up.set("/lo.m3u8", text);

  ServerProcess server(SP_BINARY, {"3M", "--quiet"});
  ASSERT_TRUE(server.start()) << server.error();
  SlowPlayer player(up.url("/master.m3u8"), 250000);
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(up.wait_requests(3, 10000));

  // Virtual time runs the page's one-second updates without waiting for them.
  const ProcessResult dom = run_chromium({"--dump-dom", "--virtual-time-budget=6000", kStatusUrl});
  ASSERT_TRUE(dom.exited) << dom.err;
  EXPECT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("1 playing"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(up.url("/master.m3u8")), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<div class=\"stream\" data-id=\"1\">"), std::string::npos) << dom.out;
  EXPECT_GE(chart_points(dom.out, "speed"), 2) << dom.out;
  EXPECT_GE(chart_points(dom.out, "buffered"), 2) << dom.out;
  EXPECT_NE(dom.out.find("<canvas"), std::string::npos);  // drawn by the chart library
  EXPECT_NE(dom.out.find("<div id=\"error\"></div>"), std::string::npos);  // every update answered

  if (const char* shot = getenv("SP_STATUS_SCREENSHOT")) {
    const ProcessResult r = ServerProcess::run(
        "/usr/bin/python3", {std::string(SP_SOURCE_DIR) + "/tests/observe/cdp_screenshot.py", kStatusUrl, shot, "40"},
        120000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
