/*
 * Checks that Response writes its head as exactly one record matching expected_head, and that
 * sending to a closed peer or to descriptor -1 returns quietly.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include "expected_head.h"
#include "record_pair.h"

namespace {

using Records = std::vector<std::string>;

TEST(ResponseTest, HeadIsExactAndWrittenOnce) {
  struct Case {
    int code;
    const char* reason;
    const char* type;
    const char* status;
  } cases[] = {
      {200, "OK", "application/json", "200 OK"},
      {200, "Streaming...", "application/octet-stream", "200 Streaming..."},
      {200, "Will try to stream...", "application/octet-stream", "200 Will try to stream..."},
      {404, "/abc Not Found", "plain/text", "404 /abc Not Found"},
      {404, " Not Found", "plain/text", "404  Not Found"},
      {406, "Invalid Request", "plain/text", "406 Invalid Request"},
      {-1, "", "", "-1 "},
  };
  // The status line is the code, one space and the reason as given, even for code -1 with an empty
  // reason.
  for (const auto& c : cases) {
    RecordPair pair;
    ASSERT_TRUE(pair.ok());
    Response r(pair.server(), c.code, c.reason, c.type);
    r.send();
    // Streaming the reason labels which case failed.
    EXPECT_EQ(pair.records(), (Records{expected_head(c.status, c.type)})) << c.reason;
  }
}

TEST(ResponseTest, VanishedClientIsHarmless) {
  RecordPair pair;
  ASSERT_TRUE(pair.ok());
  pair.close_client();
  Response(pair.server(), 200, "OK", "application/json").send();
  Response(-1, 200, "OK", "application/json").send();
}

}  // namespace
