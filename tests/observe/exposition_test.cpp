// The /metrics text: checked by Prometheus' own linter, and the samples that
// must be there.
#include <gtest/gtest.h>

#include <string>

#include "observe/metrics.h"
#include "observe/registry.h"
#include "observe/render.h"
#include "observe/promtool_check.h"

namespace {

// True only when `line` stands as a whole line: framed by newlines somewhere inside the text, or
// at offset 0 followed by a newline (rfind from position 0 can match nowhere else). A final line
// with no newline after it is not found, so the text's ending is checked on its own below.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(HistogramTest, EachObservationLandsInTheFirstBucketThatHoldsIt) {
  // Each case feeds one value into a histogram with bounds 0.1 and 1, so the three cumulative
  // counts show which bucket took it; e.g. 0.10001 misses 0.1 but fits 1, giving {0, 1, 1}, and
  // 1e300 only reaches +Inf.
  struct Case {
    double seconds;
    std::vector<uint64_t> cumulative;  // le 0.1, 1, +Inf
  } cases[] = {
      {0.0, {1, 1, 1}},    {0.1, {1, 1, 1}},  // bounds are inclusive
      {0.10001, {0, 1, 1}}, {1.0, {0, 1, 1}}, {1.5, {0, 0, 1}}, {1e300, {0, 0, 1}},
      {-3, {1, 1, 1}},  // a clock that stepped back counts as no time
  };
  for (const Case& c : cases) {
    // A fresh histogram per case keeps one case's count out of the next case's expectation.
    observe::Histogram h({0.1, 1});
    h.observe(c.seconds);
    EXPECT_EQ(h.cumulative(), c.cumulative) << c.seconds;
  }
  // The sum adds the raw values: 0.25 + 0.5 = 0.75.
  observe::Histogram h({0.1, 1});
  h.observe(0.25);
  h.observe(0.5);
  EXPECT_DOUBLE_EQ(h.sum(), 0.75);
}

TEST(RequestCountsTest, UnservedPathsShareOneLabel) {
  using observe::RequestCounts;
  // Exactly matched paths keep their own label; a path differing only in case, or carrying a quote
  // and a newline, falls to "other", so request text cannot reach the label value.
  const auto& labels = RequestCounts::path_labels();
  EXPECT_EQ(labels[RequestCounts::path_index("/metrics")], "/metrics");
  EXPECT_EQ(labels[RequestCounts::path_index("/stream.ts")], "/stream.ts");
  EXPECT_EQ(labels[RequestCounts::path_index("/Metrics")], "other");
  EXPECT_EQ(labels[RequestCounts::path_index("/metrics\"} 1\nx")], "other");
  EXPECT_EQ(labels[RequestCounts::invalid_index()], "invalid");
  RequestCounts counts;
  counts.add(0, 200);
  counts.add(0, 200);
  counts.add(0, 99);  // out of range: ignored, not stored elsewhere
  counts.add(0, 600);
  // The two adds of 200 give 2; get for 99 reads 0 because add dropped it.
  EXPECT_EQ(counts.get(0, 200), 2u);
  EXPECT_EQ(counts.get(0, 99), 0u);
}

// Every counter gets a distinct count so each expected sample traces back to one add or observe;
// render_metrics gets 9 as the thread count.
TEST(ExpositionTest, PromtoolAcceptsTheTextAndTheSamplesAreThere) {
  observe::Metrics m;
  m.upstream_segment_bytes.add(123456);
  m.player_bytes.add(120000);
  m.segments_delivered.add(3);
  m.segments_dropped.add(1);
  m.segment_attempts.add(6);
  m.segment_resumes.add(2);
  m.redirects.add(1);
  m.cache_invalidations.add(4);
  m.streams_started.add(2);
  m.segment_seconds.observe(0.3);
  m.segment_seconds.observe(40);
  m.first_byte_seconds.observe(0.02);
  m.requests.add(observe::RequestCounts::path_index("/stream"), 200);
  m.requests.add(observe::RequestCounts::path_index("/nowhere"), 404);
  m.requests.add(observe::RequestCounts::invalid_index(), 406);
  observe::StreamRegistry reg;
  auto a = reg.open("u", "p"), b = reg.open("u", "p");
  // The two streams' buffered bytes, 1000 + 24, give the 1024 expected for
  // streamproxy_buffered_bytes, and the two open streams give active_streams 2.
  a->buffered(1000);
  b->buffered(24);

  // segment_seconds got 0.3 and 40: bucket 0.25 holds 0, buckets 0.5 up to 32 hold 1, +Inf holds
  // 2, and the sum 40.3 prints with six decimals.
  const std::string text = observe::render_metrics(m, reg.snapshot(), 9);
  for (const char* line : {
           "streamproxy_upstream_segment_bytes_total 123456",
           "streamproxy_player_bytes_total 120000",
           "streamproxy_segments_total{outcome=\"delivered\"} 3",
           "streamproxy_segments_total{outcome=\"dropped\"} 1",
           "streamproxy_segment_attempts_total 6",
           "streamproxy_segment_resumes_total 2",
           "streamproxy_upstream_redirects_total 1",
           "streamproxy_cache_server_invalidations_total 4",
           "streamproxy_streams_started_total 2",
           "streamproxy_requests_total{path=\"/stream\",status=\"200\"} 1",
           "streamproxy_requests_total{path=\"other\",status=\"404\"} 1",
           "streamproxy_requests_total{path=\"invalid\",status=\"406\"} 1",
           "streamproxy_active_streams 2",
           "streamproxy_buffered_bytes 1024",
           "streamproxy_threads 9",
           "streamproxy_segment_download_seconds_bucket{le=\"0.25\"} 0",
           "streamproxy_segment_download_seconds_bucket{le=\"0.5\"} 1",
           "streamproxy_segment_download_seconds_bucket{le=\"32\"} 1",
           "streamproxy_segment_download_seconds_bucket{le=\"+Inf\"} 2",
           "streamproxy_segment_download_seconds_sum 40.300000",
           "streamproxy_segment_download_seconds_count 2",
           "streamproxy_first_byte_seconds_bucket{le=\"0.05\"} 1",
           "# TYPE streamproxy_segment_download_seconds histogram",
       })
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // The text must end with a newline, which also lets has_line find its last sample.
  EXPECT_EQ(text.back(), '\n');

  // Empty only when promtool exits 0 with nothing on stderr, so lint complaints fail the test as
  // well.
  EXPECT_EQ(promtool_problems(text), "") << text;
}

}  // namespace
