#include "main/webserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "resources/expected_head.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

const Lines kServedPass = {"loop",         "after select",  "read fds select ok", "accepted",
                           "set sock opt", "set sock opt2", "processing request", "Request::process",
                           "Request::process end", "done processing request"};

// The lines the accept loop itself writes, in their order (the request thread's
// lines interleave with them).
[[maybe_unused]] Lines loop_lines(const Lines& all) {
  Lines out;
  for (const std::string& l : all)
    if (std::find(kServedPass.begin(), kServedPass.end(), l) != kServedPass.end()) out.push_back(l);
  return out;
}

// A listener on an ephemeral loopback port, driven one pass at a time.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.do_bind();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(server.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    server.create_shared();
    server.accept_wait = {0, 50000};
  }
  // A client whose request waits in the listen queue.
  ScopedFd queue_request(const std::string& request) {
    ScopedFd client = http_connect(port);
    EXPECT_TRUE(client.valid());
    EXPECT_TRUE(send_all(client.get(), request));
    return client;
  }
  // The request thread logs a little after closing the socket.
  void wait_request_thread_done(const LogCapture& cap) {
#if !defined(SP_MACOS)
    for (int i = 0; i < 1000 && !cap.has_out("after start"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
    (void)cap;
#endif
  }

  Webserver server{INADDR_LOOPBACK, 0, 5, 1000};
  int port = 0;
};

TEST_F(ListenerTest, IdlePassChecksAndWaits) {
  LogCapture cap;
  server.serve_once();
#if defined(SP_MACOS)
  EXPECT_EQ(cap.out(), Lines{});
#else
  EXPECT_EQ(cap.out(), (Lines{"loop", "after select"}));
#endif
}

TEST_F(ListenerTest, AcceptedConnectionIsServedOnItsOwnThread) {
  LogCapture cap;
  ScopedFd client = queue_request("HEAD /stats.json HTTP/1.0\r\n\r\n");
  server.serve_once();
  EXPECT_EQ(read_until_close(client.get()), expected_head("200 OK", "application/json"));
  wait_request_thread_done(cap);
#if defined(SP_MACOS)
  EXPECT_EQ(cap.out(), Lines{});
#else
  EXPECT_EQ(loop_lines(cap.out()), kServedPass);
  EXPECT_TRUE(cap.has_out("after start"));
#endif
}

// With the descriptor table full, accept() fails; the loop logs it and goes on,
// and the waiting client is served once a descriptor is free again.
TEST_F(ListenerTest, ExhaustedDescriptorsDoNotEndTheLoop) {
  LogCapture cap;
  ScopedFd client = queue_request("HEAD /stream HTTP/1.0\r\n\r\n");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 256; ++i) {
    int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  EXPECT_NO_THROW(server.serve_once());
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(cap.err(), Lines{"accept() failed, going on: Too many open files"});
#if !defined(SP_MACOS)
  EXPECT_EQ(cap.out(), (Lines{"loop", "after select", "read fds select ok"}));
#endif
  cap.clear();
  server.serve_once();
  EXPECT_EQ(read_until_close(client.get()),
            expected_head("200 Will try to stream...", "application/octet-stream"));
  wait_request_thread_done(cap);
}

TEST(Listener, AcceptOnABrokenSocketEndsTheLoop) {
  Webserver server{INADDR_LOOPBACK, 0, 5, 1000};
  server.create_shared();
  server.accept_wait = {0, 50000};
  server.listen_fd = socket(AF_INET, SOCK_STREAM, 0);  // never listened: readable, accept fails
  ASSERT_GE(server.listen_fd, 0);
  try {
    server.serve_once();
    ADD_FAILURE() << "no throw";
  } catch (const char* message) {
    EXPECT_STREQ(message, "Error calling accept()");
  }
}

}  // namespace
