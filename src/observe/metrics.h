#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace observe {

// Process-wide counters and histograms behind /metrics. Every update is one or
// two relaxed atomic additions, so the threads that stream never wait on a
// scrape and a scrape never waits on them.

class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Fixed buckets (upper bounds in seconds, ascending); the counts are kept per
// bucket and summed up when read, so _count always equals the +Inf bucket.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 16;
  explicit Histogram(std::vector<double> bounds);
  void observe(double seconds);

  const std::vector<double>& bounds() const { return bounds_; }
  // Cumulative counts, one per bound and a last one for +Inf.
  std::vector<uint64_t> cumulative() const;
  double sum() const;

 private:
  std::vector<double> bounds_;
  std::atomic<uint64_t> counts_[kMaxBuckets + 1] = {};
  std::atomic<uint64_t> sum_us_{0};
};

// Requests by path and reply status. Paths outside the served set share one
// label so that nobody can grow the exposition by asking for random paths.
class RequestCounts {
 public:
  static constexpr int kMinStatus = 100, kMaxStatus = 599;
  static const std::vector<std::string>& path_labels();
  // The label of a decoded request path: the path itself when served, "other"
  // otherwise. Requests whose line could not be read count as "invalid".
  static size_t path_index(const std::string& path);
  static size_t invalid_index();
  void add(size_t path, int status);
  uint64_t get(size_t path, int status) const;

 private:
  static constexpr size_t kPaths = 11;
  std::atomic<uint64_t> counts_[kPaths][kMaxStatus - kMinStatus + 1] = {};
};

struct Metrics {
  Counter upstream_segment_bytes;
  Counter player_bytes;
  Counter segments_delivered;
  Counter segments_dropped;
  Counter segment_attempts;
  Counter segment_resumes;
  Counter redirects;
  Counter cache_invalidations;
  Counter tls_closes_without_notify;
  Counter streams_started;
  Counter player_skips;
  Histogram segment_seconds{{0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32}};
  Histogram first_byte_seconds{{0.05, 0.1, 0.25, 0.5, 1, 2, 4, 8, 16}};
  RequestCounts requests;
};

// The one process-wide set; never destroyed.
Metrics& metrics();

// Hooks of the upstream client and the cache map: counted for the process and
// for the stream whose thread runs them.
void count_redirect();
void count_cache_invalidation();
void count_tls_close_without_notify();

// The request thread names its path once it is known; the reply head counts the
// request under that path with its status.
void set_request_path(const std::string& path);
void count_reply(int status);

// Threads of the process right now (from /proc); 0 when unknown.
uint64_t process_threads();

}  // namespace observe
