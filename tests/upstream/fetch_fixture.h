#pragma once
// Shared by the tests that run UCurl against a fake upstream on loopback,
// with shortened waits.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_upstream.h"
#include "support/log_capture.h"
#include "ucurl_fixture.h"

namespace {

using Reply = FakeUpstream::Reply;

const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

inline Reply body_reply(const std::string& body) {
  Reply r;
  r.body = body;
  return r;
}

inline Reply raw_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  r.close_after = true;
  return r;
}

// How the first response of a segment is cut off.
enum class Cut { Stall, Close };

inline Reply interrupted(const std::string& body, size_t at, Cut cut) {
  Reply r = body_reply(body);
  r.stall_at_body_byte = at;
  r.stall_ms = cut == Cut::Stall ? -1 : 0;
  r.close_after_stall = cut == Cut::Close;
  return r;
}

// The request head UCurl sends to 127.0.0.1:`port`.
inline std::string request_to(int port, const std::string& target, const std::string& connection,
                              const std::string& range = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: " + connection + "\r\n" + range + "\r\n";
}

class UCurlFetch : public ::testing::Test {
 protected:
  std::string request(const std::string& target, const std::string& connection,
                      const std::string& range = "") const {
    return request_to(up.port(), target, connection, range);
  }

  ShortUCurlWaits waits{300};
  FakeUpstream up;
  LogCapture cap;
  double speed = -1;
};

// A forced stop keeps a prefix of the body, reports its length and closes.
inline void expect_forced_break(const UCurl& u, CBuffer& cb, int64_t got, const std::string& body,
                                const LogCapture& cap) {
  EXPECT_LT(got, static_cast<int64_t>(body.size()));
  EXPECT_EQ(u.fd, -1);
  EXPECT_TRUE(cap.has_out("forced stream break. should finish"));
  std::string delivered = drain(cb);
  EXPECT_EQ(delivered.size(), static_cast<size_t>(got));
  EXPECT_TRUE(delivered == body.substr(0, delivered.size()));
}

}  // namespace
