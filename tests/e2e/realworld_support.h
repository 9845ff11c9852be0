#pragma once
// Streams that ffmpeg encodes at test time, served by nginx from a fresh
// directory and played through the real binary.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_client.h"
#include "support/http_client.h"
#include "support/nginx_server.h"
#include "support/server_process.h"
#include "support/ts_check.h"

extern char** environ;

namespace realworld {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const char kFfmpeg[] = "/usr/bin/ffmpeg";

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/sp-realworld-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// The reply of one request, with the time to the first body byte and to the end.
struct Timed {
  std::string reply;
  double first_body_ms = -1;
  double total_ms = 0;
};

inline Timed timed_exchange(const std::string& request, int timeout_ms) {
  Timed t;
  ScopedFd s = http_connect();
  if (!s.valid()) return t;
  const auto t0 = Clock::now();
  if (!send_all(s.get(), request)) return t;
  const auto until = t0 + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    t.reply.append(buf, static_cast<size_t>(n));
    if (t.first_body_ms < 0 && t.reply.size() > kStreamHead.size())
      t.first_body_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return t;
}

// One stream of `master_url` through a fresh server, which is stopped
// afterwards with its log kept.
inline Timed play(ServerProcess& server, const std::string& master_url,
                  const std::string& query = "") {
  if (!server.start()) return Timed();
  const Timed t = timed_exchange(
      "GET /stream?url=" + query_escape(master_url) + query + " HTTP/1.1\r\nHost: x\r\n\r\n", 60000);
  server.stop();
  return t;
}

// The segments back to back, but for what the server mends where the stream
// moves to another variant: continuity counters and discontinuity flags.
inline void expect_joined(const std::string& got, const std::string& want) {
  EXPECT_TRUE(equal_but_counters_and_flags(got, want)) << got.size() << " bytes of " << want.size();
  const TsReport r = check_ts(reinterpret_cast<const uint8_t*>(got.data()), got.size());
  EXPECT_EQ(r.cc_errors, 0u) << r.summary();
}

inline void expect_decodes(const std::string& dir, const std::string& stream) {
  const std::string out_file = dir + "/stream.ts";
  write_file(out_file, stream);
  const ProcessResult decode = ServerProcess::run(
      kFfmpeg, {"-v", "error", "-nostdin", "-i", out_file, "-f", "null", "-"}, 60000);
  EXPECT_TRUE(decode.exited);
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
}

// An ffmpeg of our own running beside the test; killed by its PID.
struct Background {
  explicit Background(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(kFfmpeg)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kFfmpeg, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Background() { kill_now(); }
  // Ends it as a crash would: no end-of-list tag written.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Waits (bounded) for it to end by itself.
  bool wait(int timeout_ms) {
    for (int i = 0; i < timeout_ms / 50 && pid > 0; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid <= 0;
  }
  pid_t pid = -1;
};

// A web server on loopback that serves a fresh directory, for a stream that
// ffmpeg encodes.
class RealWorldHls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed (" << kFfmpeg << ")";
    if (!NginxServer::available())
      GTEST_SKIP() << "nginx is not installed (" << NginxServer::kBinary << ")";
    ASSERT_FALSE(dir.path.empty());
    if (start_web) {
      ASSERT_TRUE(web.start()) << web.error();
    }
  }

  TempDir dir;
  NginxServer web{dir.path};
  // False: the test configures and starts `web` itself.
  bool start_web = true;
};

}  // namespace realworld
